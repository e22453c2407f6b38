import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  bindArtifactMenus,
  formatFileSize,
  formatTextPreview,
  loadPreviewWidth,
  prepareArtifactDownloads,
  previewBounds,
  renderArtifactSection,
  renderCsvPreview,
  renderPreviewBody,
  renderWorkbookPreview,
  resetArtifactsForTests,
} from '../../src/artifacts';
import { configureBridge } from '../../src/bridge';
import type { ArtifactEntry } from '../../src/types';

function view(html: string): HTMLElement {
  const holder = document.createElement('div');
  holder.innerHTML = html;
  return holder;
}

function entry(fields: Partial<ArtifactEntry>): ArtifactEntry {
  return {
    turn_index: 0,
    name: 'report.md',
    path: '/runs/r/outputs/report.md',
    relative_path: 'outputs/report.md',
    kind: 'MD',
    size_bytes: 2048,
    version: 'v1',
    preview_kind: 'markdown',
    ...fields,
  };
}

beforeEach(() => {
  window.localStorage.clear();
  resetArtifactsForTests();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('cards', () => {
  it('folds intermediate files of the turn, and a file without a preview is a static card', () => {
    const files = [
      entry({}),
      entry({ name: 'memo.docx', path: '/runs/r/outputs/memo.docx', relative_path: 'outputs/memo.docx', kind: 'DOCX', preview_kind: null }),
      entry({ name: 'a.json', path: '/runs/r/artifacts/a.json', relative_path: 'artifacts/a.json', preview_kind: 'text' }),
      entry({ name: 'b.csv', path: '/runs/r/artifacts/b.csv', relative_path: 'artifacts\\b.csv', preview_kind: 'csv' }),
      entry({ name: 'later.md', path: '/runs/r/outputs/later.md', turn_index: 1 }),
    ];
    const root = view(renderArtifactSection('t1', files, 0, false));
    const top = root.querySelector(':scope > .artifact-cards')!;
    expect([...top.querySelectorAll('.artifact-card__name')].map((node) => node.textContent)).toEqual(['report.md', 'memo.docx']);
    const folded = root.querySelector<HTMLDetailsElement>('details.artifact-intermediates')!;
    expect(folded.open).toBe(false);
    expect(folded.querySelector('summary')?.textContent).toBe('中间文件（2）');
    expect(folded.querySelectorAll('.artifact-card')).toHaveLength(2);
    const docx = [...root.querySelectorAll('.artifact-card')][1];
    expect(docx.querySelector('.artifact-card__main--static')).not.toBeNull();
    expect(docx.querySelector('[data-artifact-preview]')).toBeNull();
    expect(docx.querySelector('[data-artifact-reveal]')?.textContent).toBe('在文件夹中显示');
    expect(docx.querySelector('.artifact-card__icon text')?.textContent).toBe('DOC');
    expect(renderArtifactSection('t1', files, 5, false)).toBe('');
  });

  it.each([
    [Number.NaN, '—'],
    [-1, '—'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [20 * 1024, '20 KB'],
    [5 * 1024 ** 2, '5.0 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
  ])('size %s reads %s', (bytes, wanted) => {
    expect(formatFileSize(bytes)).toBe(wanted);
  });
});

describe('table previews', () => {
  it('shows 500 of 600 rows with the limit note, numbering rows from 1 with a header row', () => {
    const text = Array.from({ length: 600 }, (_, row) => `r${row},x`).join('\n');
    const root = view(renderCsvPreview(text, ','));
    const rows = root.querySelectorAll('tbody tr');
    expect(rows).toHaveLength(500);
    expect(rows[0].querySelector('th[scope="col"]')?.textContent).toBe('r0');
    expect(rows[1].querySelector('.artifact-preview__row-number')?.textContent).toBe('2');
    expect(root.querySelector('.artifact-preview__limit')?.textContent).toBe('预览最多显示 500 行、80 列');
  });

  it.each([
    { name: 'wide row', text: Array.from({ length: 100 }, (_, i) => `c${i}`).join(','), columns: 80, note: true },
    { name: 'long cell', text: `a,${'y'.repeat(10_000)}`, columns: 2, note: true, cell: 8_193 },
    { name: 'short file', text: 'a,b\n1,2', columns: 2, note: false },
    { name: 'ragged rows fill empty cells', text: 'a,b,c\n1', columns: 3, note: false },
  ])('$name', ({ text, columns, note, cell }) => {
    const root = view(renderCsvPreview(text, ','));
    expect(root.querySelector('tr')!.children).toHaveLength(columns + 1);
    for (const row of root.querySelectorAll('tr')) expect(row.children).toHaveLength(columns + 1);
    expect(root.querySelector('.artifact-preview__limit') !== null).toBe(note);
    if (cell) expect(root.querySelectorAll('tr')[0].children[2].textContent).toHaveLength(cell);
  });

  it.each([
    { ending: 'LF', text: 'a,b\n1,2\n', rows: 2 },
    { ending: 'CRLF', text: 'a,b\r\n1,2\r\n', rows: 2 },
    { ending: 'an empty line before the last line feed', text: 'a,b\n1,2\n\n', rows: 3 },
    { ending: 'no line feed', text: 'a,b\n1,2', rows: 2 },
  ])('draws no phantom row for a file ending with $ending', ({ text, rows }) => {
    expect(view(renderCsvPreview(text, ',')).querySelectorAll('tbody tr')).toHaveLength(rows);
  });

  it('shows exactly 500 rows of a 500-line file with a final line feed, without the limit note', () => {
    const text = `${Array.from({ length: 500 }, (_, row) => `r${row},x`).join('\n')}\n`;
    const root = view(renderCsvPreview(text, ','));
    expect(root.querySelectorAll('tbody tr')).toHaveLength(500);
    expect(root.querySelector('.artifact-preview__limit')).toBeNull();
  });

  it('splits TSV on tabs', () => {
    const root = view(renderCsvPreview('a\tb,c\n1\t2', '\t'));
    expect([...root.querySelectorAll('tr')[0].querySelectorAll('th[scope="col"]')].map((cell) => cell.textContent)).toEqual(['a', 'b,c']);
  });

  it('pretty-prints .json only, and leaves jsonl and broken JSON as stored', () => {
    expect(formatTextPreview('data.JSON', '{"a":[1]}')).toBe('{\n  "a": [\n    1\n  ]\n}');
    expect(formatTextPreview('rows.jsonl', '{"a":1}\n{"a":2}')).toBe('{"a":1}\n{"a":2}');
    expect(formatTextPreview('bad.json', '{oops')).toBe('{oops');
  });

  it('shows a workbook with tabs, the sheet and the truncation notes, and refuses a wrong shape', () => {
    const workbook = {
      sheets: ['One', 'Two', 'Three'].map((name, index) => ({ name, truncated: index === 1, rows: [['h'], [name]] })),
      sheet_count: 5,
      truncated: true,
    };
    const root = view(renderWorkbookPreview(JSON.stringify(workbook), 1));
    const tabs = root.querySelectorAll('[role="tab"]');
    expect(tabs).toHaveLength(3);
    expect(tabs[1].getAttribute('aria-selected')).toBe('true');
    expect(root.querySelector('[role="tabpanel"]')?.getAttribute('aria-labelledby')).toBe('artifact-preview-sheet-tab-1');
    expect(root.querySelector('tbody tr:nth-child(2) td')?.textContent).toBe('Two');
    expect(root.querySelector('.artifact-preview__limit')?.textContent).toContain('工作表预览内容已截断');
    expect(root.querySelector('.artifact-preview__workbook-limit')?.textContent).toContain('显示 3/5 个工作表');
    expect(view(renderWorkbookPreview('{"sheets":[{"name":1}]}', 0)).textContent).toBe('无法预览');
    expect(view(renderWorkbookPreview('{"sheets":[],"sheet_count":0,"truncated":false}', 0)).textContent).toBe('工作簿中没有可显示的数据');
  });
});

describe('workbooks too large to preview', () => {
  const preview = (error: string) =>
    renderPreviewBody({
      taskId: 't1',
      path: '/runs/r/outputs/big.xlsx',
      name: 'big.xlsx',
      kind: 'XLSX',
      sizeBytes: 6_300_000,
      version: 'v1',
      previewKind: 'spreadsheet',
      status: 'error',
      sheetIndex: 0,
      error,
    });

  it('names the bound and offers the file itself, which a click shows in its folder', async () => {
    const root = view(preview('too large to preview: more than 64 MB expanded'));
    expect(root.querySelector('.artifact-preview__state--large span')?.textContent).toBe('文件过大，无法预览');
    expect(root.querySelector('.artifact-preview__state--large small')?.textContent).toBe('more than 64 MB expanded');
    const reveal = root.querySelector<HTMLButtonElement>('[data-artifact-reveal]')!;
    expect(reveal.dataset.artifactReveal).toBe('t1');
    expect(reveal.dataset.artifactPath).toBe('/runs/r/outputs/big.xlsx');
    expect(root.querySelector<HTMLElement>('[data-artifact-save]')?.dataset.artifactPath).toBe('/runs/r/outputs/big.xlsx');

    const asked: unknown[] = [];
    configureBridge({
      key: 'k',
      fetch: (async (input: RequestInfo | URL, init?: RequestInit) => {
        asked.push([String(input), JSON.parse(String(init?.body))]);
        return new Response('null', { headers: { 'Content-Type': 'application/json' } });
      }) as typeof fetch,
    });
    bindArtifactMenus({ rerender: () => {} } as unknown as Parameters<typeof bindArtifactMenus>[0], root);
    reveal.click();
    await vi.waitFor(() => expect(asked).toHaveLength(1));
    expect(String((asked[0] as unknown[])[0])).toContain('agent_task_artifact_reveal');
    expect((asked[0] as unknown[])[1]).toEqual({ taskId: 't1', path: '/runs/r/outputs/big.xlsx' });
  });

  it('shows any other failure as one', () => {
    const root = view(preview('could not open Excel workbook: missing part xl/workbook.xml'));
    expect(root.querySelector('.artifact-preview__state--error small')?.textContent).toBe(
      'could not open Excel workbook: missing part xl/workbook.xml',
    );
    expect(root.querySelector('[data-artifact-reveal]')).toBeNull();
  });
});

describe('panel width', () => {
  it.each([
    ['2000', 1200],
    ['700', 700],
    ['100', 560],
    ['wide', 560],
    [null, 560],
  ])('stored %s loads as %s', (stored, wanted) => {
    if (stored !== null) window.localStorage.setItem('norva.artifact-preview-width.v1', stored);
    expect(loadPreviewWidth()).toBe(wanted);
  });

  it.each([
    [1000, { min: 320, max: 640 }],
    [700, { min: 320, max: 700 }],
    [300, { min: 300, max: 300 }],
    [3000, { min: 320, max: 1200 }],
  ])('a workspace of %s px bounds the panel to %o', (width, wanted) => {
    expect(previewBounds(width)).toEqual(wanted);
  });
});

describe('download record', () => {
  it('keeps well-formed entries, drops those whose copy is gone, and keeps them when the check fails', async () => {
    const stored = [
      { taskId: 't1', sourcePath: '/a', destination: '/home/u/Downloads/a', identity: 'i1' },
      { taskId: 't1', sourcePath: '/b', destination: '/home/u/Downloads/b', identity: 'i2' },
      { taskId: 't2', sourcePath: '/c', destination: '/home/u/Downloads/c', identity: 'i3' },
      { taskId: '', sourcePath: '/d', destination: '/x', identity: 'i4' },
      'junk',
    ];
    window.localStorage.setItem('norva.artifact-downloads.v2', JSON.stringify(stored));
    const asked: unknown[] = [];
    configureBridge({
      key: 'k',
      fetch: (async (_input: RequestInfo | URL, init?: RequestInit) => {
        const args = JSON.parse(String(init?.body));
        asked.push(args);
        if (args.path === '/c') return new Response(JSON.stringify('check failed'), { status: 422 });
        return new Response(JSON.stringify(args.path === '/a'), { headers: { 'Content-Type': 'application/json' } });
      }) as typeof fetch,
    });
    await prepareArtifactDownloads();
    expect(asked).toHaveLength(3);
    expect(asked[0]).toEqual({ taskId: 't1', path: '/a', downloadPath: '/home/u/Downloads/a', downloadIdentity: 'i1' });
    const kept = JSON.parse(window.localStorage.getItem('norva.artifact-downloads.v2') ?? '[]');
    expect(kept.map((item: { sourcePath: string }) => item.sourcePath)).toEqual(['/a', '/c']);
  });
});
