// The whole window with a long history in jsdom: 1,000 finished tasks with an
// answer of about 3 KB each. "first draw" draws the window into an empty page
// until every history row is there; "history click" presses a row of a task
// not opened before and waits until its task view is drawn, then until its
// history, notes and files have arrived and been drawn. Beside the timings
// the longest stretch the page's event loop was held after the view was
// drawn is printed (the longest main-thread task after the click). Goals as in the window: first draw
// under 1 s, a click drawn under 100 ms, no task over 50 ms after it.
// The draw time counts from the press to the DOM showing the view, without
// the frame that paints it.
import { afterAll, bench, describe } from 'vitest';
import { configureBridge } from '../src/bridge';
import { renderShell } from '../src/main';
import { setTasks, state } from '../src/tasks';
import type { TaskEvent, TaskSnapshot } from '../src/types';

const taskCount = 1000;
const start = Date.now() - taskCount * 60_000;

function answerOf(index: number): string {
  const lines = [`# Coffee grinders under 100 euros, comparison ${index}`, ''];
  for (let part = 1; lines.join('\n').length < 2600; part += 1) {
    lines.push(
      `## Finding ${part}`,
      '',
      `The **${part}th** grinder keeps a steady grind at the finer settings; owners on [the forum](https://example.com/${index}/${part}) report burrs lasting two years of daily use and a \`60 g\` hopper.`,
      '',
      `- grind range: ${10 + part} steps`,
      `- price: ${60 + part} euros`,
      '',
    );
  }
  lines.push('| model | price | steps |', '|---|---|---|', `| A${index} | 79 | 40 |`, `| B${index} | 95 | 31 |`);
  return lines.join('\n');
}

const snapshots: TaskSnapshot[] = Array.from({ length: taskCount }, (_, index) => {
  const created = start + index * 60_000;
  return {
    task_id: `task-${created}-${index + 1}`,
    task: `compare coffee grinders under 100 euros #${index + 1}`,
    sites: ['xhs'],
    provider: 'kimi',
    model: 'kimi-k3',
    status: index % 9 === 0 ? 'failed' : 'completed',
    created_at: created,
    started_at: created,
    finished_at: created + 81_234,
    run_id: `run-${index}`,
    run_dir: `/runs/run-${index}`,
    final_text: answerOf(index),
    steps: 12,
    input_tokens: 12_000,
    output_tokens: 800,
  };
});

// A finished task's stored history, as the back end reads it from its run.
function historyOf(taskId: string): TaskEvent[] {
  const snapshot = snapshots.find((candidate) => candidate.task_id === taskId)!;
  const at = snapshot.created_at;
  const event = (sequence: number, kind: string, text: string, fields: Record<string, unknown> = {}): TaskEvent => ({
    task_id: taskId,
    kind,
    text,
    sequence,
    created_at: at + sequence,
    ...fields,
  });
  return [
    event(1, 'queued', 'task queued'),
    event(2, 'started', 'started', { task: snapshot.task, model: 'kimi-k3' }),
    event(3, 'tab', 'chrome tab marked as controlled by norva'),
    event(4, 'tool_call', 'search_notes {"query":"coffee grinder"}'),
    event(5, 'tool_result', 'search_notes: 20 notes'),
    event(6, 'done', 'done', { steps: 12, duration_ms: 81_234 }),
    event(7, 'completed', 'task completed'),
  ];
}

const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
  agent_task_events: (args) => historyOf(String(args.taskId)),
  agent_task_notes: () => [],
  agent_task_artifacts: () => [],
};
configureBridge({
  fetch: (async (input: RequestInfo | URL, init?: RequestInit) => {
    const name = decodeURIComponent(String(input).replace(/^.*\/ipc\//, ''));
    const args = JSON.parse(String(init?.body ?? '{}'));
    const answer = answers[name];
    return new Response(JSON.stringify(answer ? answer(args) : null), { headers: { 'Content-Type': 'application/json' } });
  }) as typeof fetch,
});
console.error = () => {};
document.body.innerHTML = '<div id="app"></div>';
const app = document.getElementById('app')!;
setTasks(snapshots);

const turn = () => new Promise<void>((done) => setTimeout(done, 0));

async function until(check: () => boolean): Promise<void> {
  while (!check()) await turn();
}

// The longest stretch between two turns of the event loop while `work` runs.
async function watchLoop(work: () => Promise<void>): Promise<number> {
  let longest = 0;
  let last = performance.now();
  let running = true;
  const beat = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (running) setTimeout(beat, 0);
  };
  setTimeout(beat, 0);
  try {
    await work();
  } finally {
    running = false;
  }
  return longest;
}

let nextRow = 1;
const clickDraws: number[] = [];
const clickHeld: number[] = [];

afterAll(() => {
  if (!clickDraws.length) return;
  const sorted = (values: number[]) => [...values].sort((a, b) => a - b);
  const median = (values: number[]) => sorted(values)[Math.floor(values.length / 2)];
  console.log(`history click draws (ms): ${clickDraws.map((value) => value.toFixed(0)).join(' ')}`);
  const verdict = (kept: boolean) => (kept ? 'kept' : 'missed');
  console.log(
    `history click: drawn after median ${median(clickDraws).toFixed(1)} ms, worst ${Math.max(...clickDraws).toFixed(1)} ms (goal: median under 100 ms, ${verdict(median(clickDraws) < 100)})`,
  );
  console.log(
    `longest hold of the event loop after a click's draw: median ${median(clickHeld).toFixed(1)} ms, worst ${Math.max(...clickHeld).toFixed(1)} ms (goal: none over 50 ms, ${verdict(Math.max(...clickHeld) <= 50)})`,
  );
});

describe('window with 1,000 tasks of 3 KB answers', () => {
  bench(
    'first draw',
    async () => {
      app.innerHTML = '';
      renderShell();
      await until(() => app.getElementsByClassName('task-row').length === taskCount);
    },
    { iterations: 5, warmupIterations: 1, time: 0, warmupTime: 0 },
  );

  bench(
    'history click',
    async () => {
      if (!app.getElementsByClassName('task-row').length) {
        renderShell();
        await until(() => app.getElementsByClassName('task-row').length === taskCount);
      }
      const row = app.querySelectorAll<HTMLElement>('[data-task-id]')[nextRow];
      nextRow = (nextRow + 37) % taskCount;
      const taskId = row.dataset.taskId!;
      const shown = () =>
        [...app.getElementsByClassName('thread')].some((thread) => (thread as HTMLElement).dataset.agentEvents === taskId);
      const pressed = performance.now();
      row.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, button: 0 }));
      await until(shown);
      const drawn = performance.now() - pressed;
      // What follows: the task's history, notes and files arrive and are drawn.
      const held = await watchLoop(async () => {
        await until(() => (state.tasks.find((task) => task.task_id === taskId)?.events.length ?? 0) > 0);
        for (let frame = 0; frame < 3; frame += 1) await new Promise((done) => requestAnimationFrame(() => done(null)));
        await turn();
      });
      clickDraws.push(drawn);
      clickHeld.push(held);
    },
    { iterations: 10, warmupIterations: 1, time: 0, warmupTime: 0 },
  );
});
