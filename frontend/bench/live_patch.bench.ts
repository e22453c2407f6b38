// A running task's event stream patches its activity log in place instead of
// redrawing the page. With 1,000 live events on screen, one patched row should
// cost at most a twentieth of one full redraw.
import { bench, describe } from 'vitest';
import { configureBridge } from '../src/bridge';
import { drawShell } from '../src/main';
import { appendTaskEvent, setTaskEvents, state, upsertTaskSnapshot } from '../src/tasks';
import type { TaskEvent } from '../src/types';

document.body.innerHTML = '<div id="app"></div>';
// The running task's 2 s poll has no back end here; its failures are not the subject.
configureBridge({ fetch: (async () => new Response('"no back end"', { status: 422 })) as typeof fetch });
console.error = () => {};
const taskId = 'task-bench';
upsertTaskSnapshot({
  task_id: taskId,
  task: 'bench',
  sites: ['auto'],
  status: 'running',
  created_at: 1,
  started_at: Date.now(),
  run_dir: '/runs/bench',
});
let sequence = 0;
const next = (): TaskEvent => {
  sequence += 1;
  const kind = sequence % 3 === 0 ? 'tool_result' : sequence % 3 === 1 ? 'tool_call' : 'step';
  return { task_id: taskId, kind: kind === 'tool_result' ? 'reasoning' : kind, text: `event ${sequence} with some text`, sequence, created_at: sequence };
};
setTaskEvents(taskId, [{ task_id: taskId, kind: 'started', text: 'started', task: 'bench', sequence: 0, created_at: 0 }, ...Array.from({ length: 1000 }, next)]);
state.selectedTaskId = taskId;
state.workspaceMode = 'detail';
drawShell({ whole: true });

describe('1,000 live events on screen', () => {
  bench('patch one live row in place', () => {
    appendTaskEvent(next());
  });
  bench('full redraw', () => {
    drawShell({ whole: true });
  });
});
