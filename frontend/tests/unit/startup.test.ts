import { beforeEach, describe, expect, it, vi } from 'vitest';
import { resetBridgeForTests } from '../../src/bridge';

type Call = { name: string; body: unknown };

// A back end reached through fetch: commands answer from the table, the event
// stream stays open and can be fed from the test.
function fakeBackend(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: Call[] = [];
  let push: ((chunk: string) => void) | null = null;
  const fetchImpl = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const name = decodeURIComponent(String(input).replace(/^.*\/ipc\//, ''));
    if (name === 'events') {
      const stream = new ReadableStream<Uint8Array>({
        start(controller) {
          push = (chunk) => controller.enqueue(new TextEncoder().encode(chunk));
        },
      });
      return new Response(stream, { headers: { 'Content-Type': 'text/event-stream' } });
    }
    const body = JSON.parse(String(init?.body ?? '{}'));
    calls.push({ name, body });
    const answer = answers[name];
    try {
      const result = answer ? await answer(body) : null;
      return new Response(JSON.stringify(result), { headers: { 'Content-Type': 'application/json' } });
    } catch (error) {
      return new Response(JSON.stringify(String(error)), { status: 422, headers: { 'Content-Type': 'application/json' } });
    }
  });
  return {
    calls,
    fetch: fetchImpl as unknown as typeof fetch,
    emit: (event: string, payload: unknown) => push?.(`event: ${event}\ndata: ${JSON.stringify(payload)}\n\n`),
  };
}

beforeEach(() => {
  resetBridgeForTests();
  vi.resetModules();
  document.body.innerHTML = '<div id="app"></div>';
  window.localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('start-up', () => {
  it('carries on past a failing task list, loads no histories, and draws a status event at once', async () => {
    let releaseModels: () => void = () => {};
    const backend = fakeBackend({
      agent_task_list: () => {
        throw 'registry unreadable';
      },
      agent_list_models: () => new Promise((resolve) => (releaseModels = () => resolve([]))),
      cdp_status: () => ({ state: 'disconnected' }),
      config_get: () => ({ chrome_source: 'managed' }),
      auth_session: () => ({ logged_in: false }),
      'plugin:app|version': () => '0.6.6',
    });
    const bridge = await import('../../src/bridge');
    bridge.configureBridge({ fetch: backend.fetch, key: 'k' });
    const main = await import('../../src/main');
    const started = main.startApp();
    await vi.waitFor(() => expect(backend.calls.some((c) => c.name === 'agent_list_models')).toBe(true), { timeout: 20_000 });
    expect(document.getElementById('app')!.innerHTML).toBe('');
    backend.emit('cdp:status_changed', { state: 'connected' });
    await vi.waitFor(() => expect(document.querySelector('.shell')).not.toBeNull(), { timeout: 20_000 });
    releaseModels();
    await started;
    expect(document.documentElement.lang).toBe('zh-CN');
    expect(document.querySelector('.sidebar')?.textContent).toContain('0 个任务');
    expect(backend.calls.map((c) => c.name)).toEqual(
      expect.arrayContaining(['config_get', 'auth_session', 'cdp_status', 'agent_list_models', 'agent_task_list', 'plugin:app|version']),
    );
    expect(backend.calls.some((c) => c.name === 'agent_task_events')).toBe(false);
    expect(backend.calls.every((c) => c.body !== undefined && typeof c.body === 'object')).toBe(true);
  }, 60_000);

  it('reads only the shown task\'s history at start and another task\'s when it is opened', async () => {
    const snapshot = (n: number) => ({
      task_id: `task-${n}`,
      task: `question ${n}`,
      sites: ['auto'],
      status: 'completed',
      created_at: 1_700_000_000_000 + n,
      provider: null,
      model: null,
    });
    const backend = fakeBackend({
      agent_task_list: () => [1, 2, 3].map(snapshot),
      agent_task_events: ({ taskId }) => [
        { task_id: taskId, kind: 'done', text: `answer of ${taskId}`, sequence: 1, created_at: 1_700_000_000_100 },
      ],
      agent_list_models: () => [],
      cdp_status: () => ({ state: 'disconnected' }),
      config_get: () => ({ chrome_source: 'managed' }),
      auth_session: () => ({ logged_in: false }),
      'plugin:app|version': () => '0.6.6',
    });
    const bridge = await import('../../src/bridge');
    bridge.configureBridge({ fetch: backend.fetch, key: 'k' });
    const main = await import('../../src/main');
    await main.startApp();
    const historyReads = () => backend.calls.filter((c) => c.name === 'agent_task_events').map((c) => c.body);
    await vi.waitFor(() => expect(historyReads()).toEqual([{ taskId: 'task-3' }]), { timeout: 20_000 });
    const row = document.querySelector<HTMLElement>('[data-task-id="task-1"]');
    expect(row).not.toBeNull();
    row!.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 0 }));
    await vi.waitFor(() => expect(historyReads()).toEqual([{ taskId: 'task-3' }, { taskId: 'task-1' }]), {
      timeout: 20_000,
    });
    const tasks = await import('../../src/tasks');
    await vi.waitFor(
      () => expect(tasks.state.tasks.find((task) => task.task_id === 'task-1')?.events.map((e) => e.text)).toEqual(['answer of task-1']),
      { timeout: 20_000 },
    );
    expect(tasks.state.tasks.find((task) => task.task_id === 'task-2')?.events).toEqual([]);
  }, 60_000);
});
