import { beforeEach, describe, expect, it, vi } from 'vitest';
import { configureBridge, resetBridgeForTests } from '../../src/bridge';
import { setLanguage } from '../../src/i18n';
import { drawShell, renderShell, setBrowserStatus } from '../../src/main';
import { attachDraw, flushRedraw } from '../../src/redraw';
import { resetWorkspaceForTests, setTaskEvents, setTasks, state, upsertTaskSnapshot } from '../../src/tasks';
import type { TaskEvent, TaskSnapshot } from '../../src/types';

// The window with a history of a few finished tasks; the back end answers
// every read with an empty list.
function snapshot(index: number, fields: Partial<TaskSnapshot> = {}): TaskSnapshot {
  return {
    task_id: `task-${index}`,
    task: `question ${index}`,
    sites: ['xhs'],
    provider: 'kimi',
    model: 'kimi-k3',
    status: 'completed',
    created_at: 1_700_000_000_000 + index * 60_000,
    started_at: 1_700_000_000_000 + index * 60_000,
    finished_at: 1_700_000_000_000 + index * 60_000 + 5_000,
    run_dir: `/runs/run-${index}`,
    final_text: `## answer ${index}\n\nsee [the source](https://example.com/${index}).`,
    ...fields,
  };
}

const app = () => document.getElementById('app')!;
const row = (index: number) => app().querySelector<HTMLElement>(`[data-task-id="task-${index}"]`)!;
const rows = () => [...app().querySelectorAll('.task-row')];
const shownTask = () => app().querySelector<HTMLElement>('.thread')?.dataset.agentEvents;
const turn = () => new Promise((done) => setTimeout(done, 0));

// The page as one whole draw of the same state would make it.
function wholeDraw(): string {
  const now = app().innerHTML;
  drawShell({ whole: true });
  const whole = app().innerHTML;
  expect(whole.length).toBeGreaterThan(0);
  return now === whole ? whole : `${now}\n---differs from a whole draw---\n${whole}`;
}

async function settle(): Promise<void> {
  for (let round = 0; round < 5; round += 1) {
    await turn();
    flushRedraw();
  }
}

beforeEach(async () => {
  resetBridgeForTests();
  resetWorkspaceForTests();
  setLanguage('en');
  vi.spyOn(console, 'error').mockImplementation(() => {});
  configureBridge({
    fetch: (async () => new Response('[]', { headers: { 'Content-Type': 'application/json' } })) as typeof fetch,
  });
  document.body.innerHTML = '<div id="app"></div>';
  setTasks(Array.from({ length: 12 }, (_, index) => snapshot(index)));
  state.selectedTaskId = 'task-11';
  state.workspaceMode = 'detail';
  drawShell();
  await settle();
});

describe('drawing the window again', () => {
  it('a selection moves the current mark and draws the new task, keeping every row and the composer', async () => {
    const before = rows();
    const composer = document.getElementById('composer-input');
    expect(row(11).parentElement!.classList.contains('task-row-active')).toBe(true);
    row(4).dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, button: 0 }));
    flushRedraw();
    expect(shownTask()).toBe('task-4');
    expect(rows().every((element, index) => element === before[index])).toBe(true);
    expect(app().querySelectorAll('.task-row-active')).toHaveLength(1);
    expect(row(4).parentElement!.classList.contains('task-row-active')).toBe(true);
    expect(document.getElementById('composer-input')).toBe(composer);
    await settle();
    expect(app().innerHTML).toBe(wholeDraw());
  });

  it('a history arriving for the shown task draws its thread again, nothing else', async () => {
    const before = rows();
    const head = app().querySelector('.conversation-head');
    const composer = document.getElementById('composer-input');
    const events: TaskEvent[] = [
      { task_id: 'task-11', kind: 'queued', text: 'task queued', sequence: 1, created_at: 1 },
      { task_id: 'task-11', kind: 'started', text: 'started', task: 'question 11', sequence: 2, created_at: 2 },
      { task_id: 'task-11', kind: 'tool_call', text: 'search', sequence: 3, created_at: 3 },
    ];
    expect(setTaskEvents('task-11', events)).toBe(true);
    renderShell();
    flushRedraw();
    expect(app().querySelector('.activity-toggle')).not.toBeNull();
    expect(app().querySelector('.conversation-head')).toBe(head);
    expect(document.getElementById('composer-input')).toBe(composer);
    expect(rows().every((element, index) => element === before[index])).toBe(true);
    expect(app().innerHTML).toBe(wholeDraw());
  });

  it.each([
    ['a status that changes', () => upsertTaskSnapshot(snapshot(3, { status: 'failed', final_text: null, error: 'boom' }))],
    ['a new task', () => upsertTaskSnapshot(snapshot(20, { status: 'queued', final_text: null }))],
    ['a changed language', () => setLanguage('zh')],
  ])('%s draws the history again, as a whole draw would', (_name, change) => {
    const before = rows();
    change();
    renderShell();
    flushRedraw();
    expect(rows()[0]).not.toBe(before[0]);
    expect(app().innerHTML).toBe(wholeDraw());
  });

  it('a new-task box drawn again while someone types in it keeps the draft, the focus and the selection', async () => {
    state.workspaceMode = 'compose';
    drawShell();
    const typed = document.getElementById('composer-input') as HTMLTextAreaElement;
    typed.focus();
    typed.value = 'coffee in Kyoto';
    typed.dispatchEvent(new Event('input', { bubbles: true }));
    typed.setSelectionRange(7, 9);
    // The browser's status changes under it: the compose pane's markup (its
    // hint) changes and the pane is drawn again.
    for (const status of [{ state: 'connecting' }, { state: 'connected' }] as const) {
      setBrowserStatus(status);
      renderShell();
      flushRedraw();
    }
    const box = document.getElementById('composer-input') as HTMLTextAreaElement;
    expect(box).not.toBe(typed);
    expect(document.activeElement).toBe(box);
    expect([box.value, box.selectionStart, box.selectionEnd]).toEqual(['coffee in Kyoto', 7, 9]);
  });

  it('draws once for all the redraws asked for before the next frame', async () => {
    let draws = 0;
    attachDraw(() => {
      draws += 1;
      drawShell();
    });
    try {
      for (const index of [2, 5, 7]) row(index).dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, button: 0 }));
      renderShell();
      expect(shownTask()).toBe('task-11');
      await new Promise((done) => requestAnimationFrame(() => done(null)));
      expect(draws).toBe(1);
      expect(shownTask()).toBe('task-7');
    } finally {
      attachDraw(() => drawShell());
    }
  });

  it('serves rows and delete controls drawn after it through the one listener on the page root', async () => {
    upsertTaskSnapshot(snapshot(30));
    renderShell();
    flushRedraw();
    row(30).dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 0 }));
    flushRedraw();
    expect(shownTask()).toBe('task-30');
    app().querySelector<HTMLElement>('.conversation-head [data-delete-task]')!.click();
    flushRedraw();
    expect(app().querySelector('.confirm-dialog-task')?.textContent).toBe('“question 30”');
    expect(app().innerHTML).toBe(wholeDraw());
  });
});
