// @vitest-environment node
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const sourceDir = resolve(dirname(fileURLToPath(import.meta.url)), '../../src');

// Every module's imports of its siblings, type-only imports included.
function importGraph(): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const file of readdirSync(sourceDir).filter((name) => name.endsWith('.ts'))) {
    const text = readFileSync(join(sourceDir, file), 'utf8');
    const targets = [...text.matchAll(/(?:^|\n)\s*(?:import|export)\b[^;]*?\bfrom\s+'\.\/([\w-]+)'/g)].map(
      (match) => `${match[1]}.ts`,
    );
    graph.set(file, [...new Set(targets)]);
  }
  return graph;
}

function firstCycle(graph: Map<string, string[]>): string[] | null {
  const done = new Set<string>();
  const path: string[] = [];
  const visit = (node: string): string[] | null => {
    const at = path.indexOf(node);
    if (at >= 0) return [...path.slice(at), node];
    if (done.has(node)) return null;
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    path.pop();
    done.add(node);
    return null;
  };
  for (const node of graph.keys()) {
    const cycle = visit(node);
    if (cycle) return cycle;
  }
  return null;
}

describe('front-end modules', () => {
  it('import one another without a circle, the task store importing no view', () => {
    const graph = importGraph();
    expect(graph.get('main.ts')).toContain('tasks.ts');
    expect(firstCycle(graph)).toBeNull();
    const views = ['conversation.ts', 'task_history.ts', 'workspace.ts', 'model_picker.ts', 'connect_guide.ts', 'feishu.ts'];
    expect(graph.get('task_store.ts')?.filter((target) => views.includes(target) || target === 'tasks.ts')).toEqual([]);
  });
});
