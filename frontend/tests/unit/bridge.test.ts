// @vitest-environment node
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { configureBridge, convertFileSrc, createEventParser, invoke, listen, onReconnect, resetBridgeForTests } from '../../src/bridge';

type Seen = { path: string; key: string | undefined; body: string };

let server: Server;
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
      if (req.headers['x-norva-key'] !== 'secret') return reply(res, 403, 'text/plain', 'forbidden');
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
        case '/ipc/plugin:app|version':
          return reply(res, 200, 'application/json', '"0.6.6"');
        default:
          return reply(res, 404, 'application/json', JSON.stringify(`unknown command`));
      }
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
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
    configureBridge({ key: 'wrong' });
    await expect(invoke('agent_task_list')).rejects.toBe('forbidden');
    configureBridge({ key: 'secret' });
  });

  it('encode asset paths', () => {
    expect(convertFileSrc('/home/u/.norva/runs/a b/#1.png')).toMatch(/\/asset\/%2Fhome%2Fu%2F\.norva%2Fruns%2Fa%20b%2F%231\.png$/);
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
