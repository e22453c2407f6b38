// @vitest-environment node
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  backendState,
  callAborted,
  configureBridge,
  convertFileSrc,
  createEventParser,
  invoke,
  listen,
  onBackendStateChange,
  onReconnect,
  resetBridgeForTests,
} from '../../src/bridge';
import { translate } from '../../src/i18n';

type Seen = { path: string; key: string | undefined; body: string };

let server: Server;
let port: number;
let seen: Seen[];
let streams: ServerResponse[];
let streamOpens: number;

function reply(res: ServerResponse, status: number, type: string, body: string | Buffer) {
  res.writeHead(status, { 'Content-Type': type });
  res.end(body);
}

beforeEach(async () => {
  seen = [];
  streams = [];
  streamOpens = 0;
  server = createServer((req: IncomingMessage, res: ServerResponse) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      const path = decodeURIComponent(req.url ?? '');
      seen.push({ path, key: req.headers['x-norva-key'] as string | undefined, body });
      if (req.headers['x-norva-key'] !== 'secret') return reply(res, 403, 'text/plain', 'session ended');
      if (path === '/ipc/events') {
        streamOpens += 1;
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        res.write(': hello\n\n');
        streams.push(res);
        return;
      }
      switch (path) {
        case '/ipc/agent_task_list':
          return reply(res, 200, 'application/json', '[]');
        case '/ipc/agent_task_start':
          return reply(res, 422, 'application/json', JSON.stringify('{"code":"preflight_auth","detail":"sign in"}'));
        case '/ipc/agent_task_get':
          return reply(res, 422, 'application/json', JSON.stringify('unknown task: x'));
        case '/ipc/agent_task_artifact_preview':
          return reply(res, 200, 'application/octet-stream', Buffer.from([0, 1, 2, 255]));
        case '/ipc/refused_elsewhere':
          return reply(res, 403, 'text/plain', 'forbidden');
        case '/ipc/plugin:app|version':
          return reply(res, 200, 'application/json', '"0.6.6"');
        default:
          return reply(res, 404, 'application/json', JSON.stringify(`unknown command`));
      }
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  port = (server.address() as AddressInfo).port;
  configureBridge({ base: `http://127.0.0.1:${port}`, key: 'secret', fetch: globalThis.fetch, reconnectDelaysMs: [20, 40] });
});

afterEach(async () => {
  resetBridgeForTests();
  for (const stream of streams) stream.destroy();
  await new Promise((resolve) => server.close(resolve));
});

function sendEvent(name: string, payload: unknown) {
  for (const stream of streams) if (!stream.destroyed) stream.write(`event: ${name}\ndata: ${JSON.stringify(payload)}\n\n`);
}

async function until(check: () => boolean) {
  for (let i = 0; i < 500 && !check(); i += 1) await new Promise((resolve) => setTimeout(resolve, 10));
  expect(check()).toBe(true);
}

describe('commands', () => {
  it('send the key and an empty record, and answer JSON or bytes', async () => {
    expect(await invoke('agent_task_list')).toEqual([]);
    expect(seen[0]).toEqual({ path: '/ipc/agent_task_list', key: 'secret', body: '{}' });
    const bytes = await invoke<ArrayBuffer>('agent_task_artifact_preview', { taskId: 't', path: '/p' });
    expect(bytes).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(bytes)]).toEqual([0, 1, 2, 255]);
    expect(await invoke('plugin:app|version')).toBe('0.6.6');
  });

  it('reject with the back end text unchanged', async () => {
    await expect(invoke('agent_task_get', { taskId: 'x' })).rejects.toBe('unknown task: x');
    await expect(invoke('agent_task_start', { task: 'q', sites: ['auto'], provider: null, model: null })).rejects.toBe(
      '{"code":"preflight_auth","detail":"sign in"}',
    );
    expect(JSON.parse(seen[1].body)).toEqual({ task: 'q', sites: ['auto'], provider: null, model: null });
    // A refusal that is not the session's is passed on as well.
    await expect(invoke('refused_elsewhere')).rejects.toBe('forbidden');
    expect(backendState()).toBe('reachable');
  });

  it('tell that a command refused for the session ended it, and mark the session ended', async () => {
    const states: string[] = [];
    onBackendStateChange((state) => states.push(state));
    configureBridge({ key: 'stale' });
    await expect(invoke('config_set', { key: 'runs.dir', value: '/x' })).rejects.toBe(translate('app.sessionEndedCommand'));
    expect(states).toEqual(['session_ended']);
    configureBridge({ key: 'secret' });
  });

  it('encode asset paths', () => {
    expect(convertFileSrc('/home/u/.norva/runs/a b/#1.png')).toMatch(/\/asset\/%2Fhome%2Fu%2F\.norva%2Fruns%2Fa%20b%2F%231\.png$/);
  });
});

describe('deadlines', () => {
  // A back end that takes every command and never answers; the page's fetch
  // ends only when the call aborts it.
  function silentBackend() {
    const requests: { url: string; signal: AbortSignal }[] = [];
    const fetch = ((input: RequestInfo | URL, init?: RequestInit) =>
      new Promise<Response>((_, reject) => {
        const signal = init!.signal!;
        requests.push({ url: String(input), signal });
        signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      })) as typeof globalThis.fetch;
    return { requests, fetch };
  }

  it.each([
    ['agent_task_notes', 5 * 60_000],
    ['auth_google_login', 6 * 60_000],
    ['feishu_send_task_to_chat', 30 * 60_000],
  ])('%s that never answers is given up on after %i ms: its request is aborted, the call rejects with the catalogue text', async (command, limit) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const backend = silentBackend();
    configureBridge({ fetch: backend.fetch });
    try {
      let outcome: unknown = 'waiting';
      invoke(command, { taskId: 't' }).then(
        (value) => (outcome = { value }),
        (error) => (outcome = { error }),
      );
      await vi.advanceTimersByTimeAsync(limit - 1);
      expect(outcome).toBe('waiting');
      expect(backend.requests.map((request) => [request.url.replace(/^.*\/ipc\//, ''), request.signal.aborted])).toEqual([[command, false]]);
      await vi.advanceTimersByTimeAsync(1);
      expect(outcome).toEqual({ error: translate('app.commandTimedOut') });
      expect(backend.requests[0].signal.aborted).toBe(true);
      expect(backendState()).toBe('reachable');
    } finally {
      vi.useRealTimers();
      configureBridge({ fetch: globalThis.fetch });
    }
  });

  it('a call given up by its caller aborts its request and rejects as aborted, not as timed out', async () => {
    const backend = silentBackend();
    configureBridge({ fetch: backend.fetch });
    try {
      const caller = new AbortController();
      const call = invoke('agent_task_artifact_preview', { taskId: 't', path: '/p' }, { signal: caller.signal });
      await Promise.resolve();
      expect(backend.requests[0].signal.aborted).toBe(false);
      caller.abort();
      await expect(call).rejects.toBe(callAborted);
      expect(backend.requests[0].signal.aborted).toBe(true);
      await expect(invoke('agent_task_list', {}, { signal: caller.signal })).rejects.toBe(callAborted);
      expect(backend.requests).toHaveLength(1);
    } finally {
      configureBridge({ fetch: globalThis.fetch });
    }
  });
});

describe('events', () => {
  it('deliver payloads per name until unsubscribed, and come back after a drop', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const received: unknown[] = [];
    let reconnects = 0;
    onReconnect(() => (reconnects += 1));
    const unlisten = await listen('agent_task:event', ({ payload }) => received.push(payload));
    await listen('cdp:status_changed', ({ payload }) => received.push(payload));
    expect(streamOpens).toBe(1);
    expect(seen.find((s) => s.path === '/ipc/events')?.key).toBe('secret');
    sendEvent('agent_task:event', { kind: 'step', text: 'a\nb' });
    sendEvent('cdp:status_changed', { state: 'connected' });
    await until(() => received.length === 2);
    expect(received).toEqual([{ kind: 'step', text: 'a\nb' }, { state: 'connected' }]);

    streams[0].destroy();
    await until(() => reconnects === 1 && streamOpens === 2);
    sendEvent('agent_task:event', { kind: 'done', text: 'after' });
    await until(() => received.length === 3);
    unlisten();
    sendEvent('agent_task:event', { kind: 'done', text: 'ignored' });
    sendEvent('cdp:status_changed', { state: 'disconnected' });
    await until(() => received.length === 4);
    expect(received[3]).toEqual({ state: 'disconnected' });
  });

  it('mark norva unreachable when the stream cannot be reopened, and recover on the same port', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let attempts = 0;
    const counting: typeof fetch = (...args) => {
      attempts += 1;
      return globalThis.fetch(...args);
    };
    configureBridge({ fetch: counting, unreachableText: () => 'norva is not running', reconnectDelaysMs: [20, 300] });
    const states: string[] = [];
    onBackendStateChange((state) => states.push(state));
    let reconnects = 0;
    onReconnect(() => (reconnects += 1));
    await listen('agent_task:event', () => {});
    const stopped = new Promise((resolve) => server.close(resolve));
    for (const stream of streams) stream.destroy();
    await stopped;
    await until(() => backendState() === 'unreachable');
    // A command now fails with the page's own text, not the browser's.
    await expect(invoke('agent_task_list')).rejects.toBe('norva is not running');
    // Growing pauses: no retry storm while norva is gone.
    const before = attempts;
    await new Promise((resolve) => setTimeout(resolve, 250));
    expect(attempts - before).toBeLessThanOrEqual(1);

    await new Promise<void>((resolve) => server.listen(port, '127.0.0.1', resolve));
    await until(() => backendState() === 'reachable' && reconnects === 1);
    expect(states).toEqual(['unreachable', 'reachable']);
    expect(await invoke('agent_task_list')).toEqual([]);
    configureBridge({ fetch: globalThis.fetch });
  });

  it('mark the session ended when norva answers but refuses the key', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await listen('agent_task:event', () => {});
    configureBridge({ key: 'stale' });
    for (const stream of streams) stream.destroy();
    await until(() => backendState() === 'session_ended');
    configureBridge({ key: 'secret' });
  });

  it('drop a stream that stays silent past the idle limit and open a new one', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    configureBridge({ idleTimeoutMs: 100 });
    await listen('agent_task:event', () => {});
    await until(() => streamOpens >= 2);
    configureBridge({ idleTimeoutMs: 45000 });
  });

  it('parse blocks split across chunks, multi-line data and heartbeats', () => {
    const out: [string, string][] = [];
    const parse = createEventParser((event, data) => out.push([event, data]));
    parse(': ping\n\nevent: a\r\nda');
    parse('ta: 1\ndata: 2\n\nevent: b\ndata:3\n');
    parse('\n');
    expect(out).toEqual([
      ['a', '1\n2'],
      ['b', '3'],
    ]);
  });
});
