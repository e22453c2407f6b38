// The CSV preview parses at most 128 KiB and draws at most 500 rows, so a
// 4 MiB file should preview within 1.5 times the cost of a 128 KiB one.
import { bench, describe } from 'vitest';
import { renderCsvPreview } from '../src/artifacts';

function csvOf(bytes: number): string {
  const lines: string[] = ['city,shop,score,address,notes'];
  let size = lines[0].length;
  for (let row = 0; size < bytes; row += 1) {
    const line = `Shanghai,Shop ${row},${(row % 5) + 1},"No. ${row} Some Road, Jing'an",quiet corner with window seats`;
    lines.push(line);
    size += line.length + 1;
  }
  return lines.join('\n');
}

const small = csvOf(128 * 1024);
const large = csvOf(4 * 1024 * 1024);

describe('CSV preview', () => {
  bench('128 KiB', () => {
    renderCsvPreview(small, ',');
  });
  bench('4 MiB', () => {
    renderCsvPreview(large, ',');
  });
});
