import { beforeEach, describe, expect, it, vi } from 'vitest';
import { configureBridge } from '../../src/bridge';
import { renderComposer } from '../../src/conversation';
import { setLanguage } from '../../src/i18n';
import {
  appendTaskEvent,
  dismissComposerError,
  eventMergeKey,
  loadStoredSources,
  mergeTaskEvents,
  newTaskComposerModel,
  removeTask,
  replySites,
  resetWorkspaceForTests,
  setModels,
  setTaskEvents,
  setTasks,
  startTask,
  state,
  upsertTaskSnapshot,
} from '../../src/tasks';
import type { ShellContext, TaskEvent, TaskSnapshot } from '../../src/types';

function snapshot(fields: Partial<TaskSnapshot> = {}): TaskSnapshot {
  return {
    task_id: 'task-1',
    task: 'find cafés',
    sites: ['xhs'],
    provider: null,
    model: null,
    status: 'running',
    created_at: 1000,
    started_at: 1100,
    finished_at: null,
    run_id: 'run-1',
    run_dir: '/runs/run-1',
    target_id: 'tab-1',
    final_text: null,
    error: null,
    partial: false,
    ...fields,
  };
}

function event(fields: Partial<TaskEvent>): TaskEvent {
  return { task_id: 'task-1', kind: 'step', text: 'step', sequence: 0, created_at: 0, ...fields };
}

const context: ShellContext = {
  status: { state: 'connected' },
  rerender: () => {},
  notifyTaskCommandError: () => false,
  hasActiveTask: () => false,
};

beforeEach(() => {
  window.localStorage.clear();
  resetWorkspaceForTests();
});

describe('event merging', () => {
  it('keeps one entry per sequence or request id and orders by sequence', () => {
    const merged = mergeTaskEvents(
      [event({ sequence: 2, text: 'old two' }), event({ sequence: 1, text: 'one' })],
      [
        event({ sequence: 2, text: 'new two' }),
        event({ sequence: 0, text: 'no key', created_at: 5 }),
        event({ sequence: 0, text: 'no key', created_at: 5 }),
        event({ sequence: 3, text: '   ' }),
        event({ kind: 'api_error', sequence: 7, created_at: 10, text: 'OpenAI API error | request_id=req_9 | status=500' }),
        event({ kind: 'api_error', sequence: 8, created_at: 11, text: 'API error: x | request_id=req_9' }),
      ],
    );
    expect(merged.map((e) => e.text)).toEqual([
      'one',
      'new two',
      'no key',
      'no key',
      'API error: x | request_id=req_9',
    ]);
  });

  it.each([
    [event({ kind: 'api_error', text: 'request_id=abc status=1', sequence: 4 }), 'task-1:api_error:abc'],
    [event({ kind: 'api_error', text: 'x |  request_id=r-2|y', sequence: 4 }), 'task-1:api_error:r-2'],
    [event({ kind: 'api_error', text: 'xrequest_id=zz', sequence: 4 }), 'task-1:sequence:4'],
    [event({ kind: 'step', text: 'request_id=abc', sequence: 4 }), 'task-1:sequence:4'],
    [event({ sequence: 0 }), null],
  ])('merge key of %j is %s', (input, expected) => {
    expect(eventMergeKey(input)).toBe(expected);
  });

  it('replaces a tool_progress row in place and appends another phase', () => {
    upsertTaskSnapshot(snapshot());
    appendTaskEvent(event({ kind: 'tool_call', sequence: 1, text: 'search' }));
    appendTaskEvent(event({ kind: 'tool_progress', id: 'c1', phase: 'read', current: 1, sequence: 2, text: 'p' }));
    appendTaskEvent(event({ kind: 'step', sequence: 3, text: 'step 2' }));
    appendTaskEvent(event({ kind: 'tool_progress', id: 'c1', phase: 'read', current: 2, sequence: 4, text: 'p' }));
    appendTaskEvent(event({ kind: 'tool_progress', id: 'c1', phase: 'ocr', current: 1, sequence: 5, text: 'p' }));
    const events = state.tasks[0].events;
    expect(events.map((e) => [e.kind, e.phase ?? '', e.current ?? ''])).toEqual([
      ['tool_call', '', ''],
      ['tool_progress', 'read', 2],
      ['step', '', ''],
      ['tool_progress', 'ocr', 1],
    ]);
  });

  it('holds events of an unknown task until its snapshot arrives', () => {
    expect(appendTaskEvent(event({ task_id: 'task-2', sequence: 1, text: 'early' }))).toBe(false);
    expect(setTaskEvents('task-2', [event({ task_id: 'task-2', sequence: 2, text: 'history' })])).toBe(false);
    setTasks([snapshot({ task_id: 'task-2' })]);
    expect(state.tasks[0].events.map((e) => e.text)).toEqual(['early', 'history']);
    expect(state.selectedTaskId).toBe('task-2');
  });

  it('asks for a redraw on snapshots, queued, started and a local api failure only', () => {
    upsertTaskSnapshot(snapshot());
    expect(appendTaskEvent(event({ kind: 'step', sequence: 1, text: 's' }))).toBe(false);
    expect(appendTaskEvent(event({ kind: 'started', sequence: 2, text: 's' }))).toBe(true);
    const coded = { code: 'model.context_length_exceeded', params: { provider: 'kimi', status: 400 } };
    expect(appendTaskEvent(event({ kind: 'api_error', sequence: 3, text: 'API error: boom', created_at: 77, coded }))).toBe(true);
    // The card says the failure's code at once, before the failed event's snapshot.
    expect(state.tasks[0]).toMatchObject({ status: 'failed', error: 'API error: boom', error_coded: coded, finished_at: 77, target_id: null });
    // a later snapshot of the same run cannot bring it back to running, and
    // keeps the code with the error it keeps
    upsertTaskSnapshot(snapshot({ status: 'running' }));
    expect(state.tasks[0]).toMatchObject({ status: 'failed', error: 'API error: boom', error_coded: coded });
    // A new error comes with its own code, or none.
    upsertTaskSnapshot(snapshot({ status: 'failed', error: 'another failure' }));
    expect(state.tasks[0]).toMatchObject({ error: 'another failure', error_coded: null });
  });
});

describe('a sign-in request', () => {
  const request = (fields: Partial<TaskEvent> = {}) =>
    event({ kind: 'sign_in', id: 'call_wait', site: 'tiktok', text: 'tiktok_login_required', ...fields });

  it('is one event with its end, in its place, and redraws when it comes, ends or its call answers', () => {
    upsertTaskSnapshot(snapshot());
    appendTaskEvent(event({ kind: 'tool_call', id: 'call_wait', sequence: 1, text: 'wait' }));
    expect(appendTaskEvent(request({ sequence: 2 }))).toBe(true);
    expect(appendTaskEvent(event({ kind: 'tool_progress', id: 'call_wait', phase: 'reading', sequence: 3, text: 'p' }))).toBe(false);
    expect(appendTaskEvent(request({ sequence: 4, ended_at: 9000 }))).toBe(true);
    expect(appendTaskEvent(request({ sequence: 5, ended_at: 9500 }))).toBe(false);  // already ended
    expect(state.tasks[0].events.map((e) => [e.kind, e.sequence, e.ended_at ?? null])).toEqual([
      ['tool_call', 1, null],
      ['sign_in', 2, 9000],
      ['tool_progress', 3, null],
    ]);
    expect(appendTaskEvent(event({ kind: 'tool_result', id: 'call_wait', sequence: 6, text: 'wait' }))).toBe(true);
    expect(appendTaskEvent(event({ kind: 'tool_result', id: 'other', sequence: 7, text: 'x' }))).toBe(false);
  });

  it('merges a stored open request with the live end, and a stored end with a live request', () => {
    const stored = mergeTaskEvents([request({ sequence: 4 })], [request({ sequence: 40, ended_at: 9000 })]);
    expect(stored.map((e) => [e.sequence, e.ended_at])).toEqual([[4, 9000]]);
    const live = mergeTaskEvents([request({ sequence: 30, ended_at: 9000 })], [request({ sequence: 4 })]);
    expect(live.map((e) => [e.sequence, e.ended_at])).toEqual([[30, 9000]]);
  });
});

describe('snapshot merging', () => {
  it('never lets a late running undo an end status, and a new run replaces the record', () => {
    upsertTaskSnapshot(snapshot({ status: 'completed', final_text: 'answer', finished_at: 5000, target_id: null }));
    upsertTaskSnapshot(snapshot({ status: 'running', final_text: null, target_id: 'tab-9' }));
    expect(state.tasks[0]).toMatchObject({ status: 'completed', final_text: 'answer', finished_at: 5000, target_id: 'tab-9' });

    upsertTaskSnapshot(snapshot({ status: 'queued', run_dir: '/runs/run-2', run_id: 'run-2', final_text: null }));
    expect(state.tasks[0]).toMatchObject({ status: 'queued', run_id: 'run-2', final_text: null });
  });

  it('takes target and partial as sent once the status ends', () => {
    upsertTaskSnapshot(snapshot({ partial: true }));
    upsertTaskSnapshot(snapshot({ status: 'cancelled', partial: false, target_id: null }));
    expect(state.tasks[0]).toMatchObject({ partial: false, target_id: null });
  });

  it('clears a finished turn\'s open state and the cancel error', () => {
    upsertTaskSnapshot(snapshot());
    state.activityOpenState.set('task-1#0', true);
    state.cancelErrors.set('task-1', 'nope');
    upsertTaskSnapshot(snapshot({ status: 'completed' }));
    expect(state.activityOpenState.size).toBe(0);
    expect(state.cancelErrors.size).toBe(0);
  });
});

describe('research sources', () => {
  it.each([
    ['["x","auto"]', ['auto']],
    ['["x","xhs"]', ['xhs', 'x']],
    ['[]', null],
    ['"xhs"', null],
    ['not json', null],
    [null, null],
  ])('stored %s loads as %j', (stored, expected) => {
    if (stored !== null) window.localStorage.setItem('norva-research-sources', stored);
    expect(loadStoredSources()).toEqual(expected);
  });

  it('falls back to auto and reply sites to xhs', () => {
    expect(state.newTaskSources).toEqual(['auto']);
    expect(state.sourcesChosen).toBe(false);
    const record = upsertTaskSnapshot(snapshot({ sites: null }));
    expect(replySites(record)).toEqual(['xhs']);
  });
});

describe('removing a task', () => {
  it.each([
    ['the newest selected task selects the next older', 'b', 'a'],
    ['the oldest selected task selects the next newer', 'a', 'b'],
    ['a task that is not selected keeps the selection', 'c', 'b'],
  ])('%s', (_name, removed, expected) => {
    for (const [id, at] of [['a', 1], ['b', 2], ['c', 3]] as const) {
      upsertTaskSnapshot(snapshot({ task_id: id, created_at: at, status: 'completed' }));
    }
    state.selectedTaskId = removed === 'c' ? 'b' : removed;
    state.workspaceMode = 'detail';
    removeTask(removed);
    expect(state.selectedTaskId).toBe(expected);
    expect(state.workspaceMode).toBe('detail');
  });

  it('returns to the compose pane when the only task goes', () => {
    upsertTaskSnapshot(snapshot({ status: 'completed' }));
    state.workspaceMode = 'detail';
    removeTask('task-1');
    expect([state.selectedTaskId, state.workspaceMode]).toEqual([null, 'compose']);
  });
});

describe('starting a task', () => {
  it('sends null provider and model without a choice, and shows the error when no notice takes it', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const calls: { url: string; body: unknown }[] = [];
    configureBridge({
      fetch: vi.fn(async (url: RequestInfo | URL, init?: RequestInit) => {
        calls.push({ url: String(url), body: JSON.parse(String(init?.body)) });
        return new Response(JSON.stringify('select at least one platform'), {
          status: 422,
          headers: { 'Content-Type': 'application/json' },
        });
      }) as typeof fetch,
    });
    setModels([]);
    state.newTaskDraft = '  find cafés  ';
    await startTask(context);
    expect(calls).toEqual([
      { url: '/ipc/agent_task_start', body: { task: 'find cafés', sites: ['auto'], provider: null, model: null } },
    ]);
    expect(state.startError).toBe('select at least one platform');
    expect(state.newTaskDraft).toBe('  find cafés  ');
    expect(state.startingTask).toBe(false);
  });

  // A refusal is said under the composer, in the window's language, and
  // stays until the person closes it or sends again: no timer takes it.
  it('keeps a coded refusal under the composer until it is dismissed or the task is sent again', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const refusal = '{"code":"preflight_disk_full","detail":"/home/u/.norva/runs"}';
    let answer = () => new Response(JSON.stringify(refusal), { status: 422, headers: { 'Content-Type': 'application/json' } });
    configureBridge({ fetch: vi.fn(async () => answer()) as typeof fetch });
    const notices: unknown[] = [];
    const shown = { ...context, notifyTaskCommandError: (error: unknown) => notices.push(error) > 0 };
    setModels([]);
    setLanguage('zh');
    state.newTaskDraft = 'find cafés';
    await startTask(shown);
    vi.advanceTimersByTime(60_000);
    const line = () => {
      const host = document.createElement('div');
      host.innerHTML = renderComposer(newTaskComposerModel(shown));
      return host.querySelector('.composer__refusal')?.textContent ?? null;
    };
    expect(line()).toBe('存放运行目录（/home/u/.norva/runs）的磁盘已满。请释放该磁盘的空间，或在设置 → 输出目录 中换一个文件夹，然后重新发送任务。错误码：preflight_disk_full×');
    expect(notices).toEqual([]);
    dismissComposerError(shown);
    expect(line()).toBeNull();
    await startTask(shown);
    expect(line()).not.toBeNull();
    answer = () => new Response(JSON.stringify(snapshot({ status: 'queued' })), { status: 200, headers: { 'Content-Type': 'application/json' } });
    await startTask(shown);
    expect(line()).toBeNull();
    setLanguage('en');
    vi.useRealTimers();
  });
});
