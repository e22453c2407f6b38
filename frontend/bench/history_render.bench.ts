// The history sidebar is drawn with the first draw and with every redraw of
// the page: each task's row names its status and its date and time. With
// 1,000 tasks it should cost a small part of the 1 s first-draw goal.
import { bench, describe } from 'vitest';
import { renderSidebarMarkup } from '../src/task_history';
import type { TaskRecord } from '../src/types';

const tasks: TaskRecord[] = Array.from({ length: 1000 }, (_, index) => ({
  task_id: `task-1700000000000-${index + 1}`,
  task: `compare coffee grinders under 100 euros #${index + 1}`,
  sites: ['xhs'],
  status: index % 7 === 0 ? 'failed' : 'completed',
  created_at: 1_700_000_000_000 + index * 60_000,
  events: [],
}));

describe('history of 1,000 tasks', () => {
  bench('sidebar markup', () => {
    renderSidebarMarkup(tasks, tasks[0].task_id, false);
  });
});
