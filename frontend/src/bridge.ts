// The only module that knows how the page reaches the back end: commands are
// POSTed to /ipc/<name>, events arrive as one server-sent stream, run files
// load from /asset/<encoded path>. Every request carries the session key,
// which the shell hands over in the URL fragment and the page keeps in the
// tab's session storage, so a reload keeps working.
//
// The event stream also tells whether norva is there at all: when it drops
// and can't be reopened the page is told norva is not running, retries with
// growing pauses, and recovers by itself once norva answers again.

import { translate } from './i18n';

export type EventMessage<T = unknown> = { event: string; id: number; payload: T };
export type EventHandler<T = unknown> = (message: EventMessage<T>) => void;
export type Unlisten = () => void;

export const dragRegionAttribute = 'data-drag-region';

// "reachable" while the event stream is open (or not yet known otherwise);
// "unreachable" when norva does not answer; "session_ended" when it answers
// but no longer knows this page's key.
export type BackendState = 'reachable' | 'unreachable' | 'session_ended';

type BridgeOptions = {
  base?: string;
  key?: string;
  fetch?: typeof fetch;
  reconnectDelaysMs?: number[];
  idleTimeoutMs?: number;
  unreachableText?: () => string;
};

let base = '';
let key = '';
let fetchImpl: typeof fetch = (...args) => fetch(...args);
// The pauses before each reopening of a dropped stream; the last one repeats.
let reconnectDelays = [500, 1000, 2000, 4000, 8000, 15000];
// The server sends a heartbeat every 15 seconds: a stream silent for longer
// than this is dead even when its connection never closed.
let idleTimeoutMs = 45000;
let unreachableText = () => 'norva is not running';

export const sessionKeyStorageKey = 'norva-session-key';
// The body of a command the server refuses for a missing or stale session.
export const sessionRefusedBody = 'session ended';

// Takes the key out of the fragment and removes it from the address, so it
// never reaches history, storage, logs or markup.
function takeKeyFromFragment(): string {
  if (typeof window === 'undefined') return '';
  const match = /(?:^#|&)k=([^&]*)/.exec(window.location.hash);
  if (!match) return '';
  const rest = window.location.hash
    .slice(1)
    .split('&')
    .filter((part) => !part.startsWith('k='))
    .join('&');
  const url = window.location.pathname + window.location.search + (rest ? `#${rest}` : '');
  try {
    window.history.replaceState(window.history.state, '', url);
  } catch {
    // An address that cannot be rewritten keeps the fragment; the key still works.
  }
  return decodeURIComponent(match[1]);
}

// The key of this tab: a fresh one from the launch fragment is kept in the
// tab's session storage (never local storage: it must not outlive the tab or
// reach other tabs); after a reload it is read back from there.
function loadSessionKey(): string {
  const fresh = takeKeyFromFragment();
  if (typeof window === 'undefined') return fresh;
  try {
    if (fresh) {
      window.sessionStorage.setItem(sessionKeyStorageKey, fresh);
      return fresh;
    }
    return window.sessionStorage.getItem(sessionKeyStorageKey) ?? '';
  } catch {
    return fresh;
  }
}

key = loadSessionKey();

export function configureBridge(options: BridgeOptions): void {
  if (options.base !== undefined) base = options.base;
  if (options.key !== undefined) key = options.key;
  if (options.fetch) fetchImpl = options.fetch;
  if (options.reconnectDelaysMs) reconnectDelays = options.reconnectDelaysMs;
  if (options.idleTimeoutMs) idleTimeoutMs = options.idleTimeoutMs;
  if (options.unreachableText) unreachableText = options.unreachableText;
}

// ---- whether norva answers ----

let backend: BackendState = 'reachable';
const backendHooks = new Set<(state: BackendState) => void>();

export function backendState(): BackendState {
  return backend;
}

// Pollers skip their round while norva does not answer: the event stream's
// own back-off is the only retry then.
export function backendReachable(): boolean {
  return backend === 'reachable';
}

export function onBackendStateChange(hook: (state: BackendState) => void): () => void {
  backendHooks.add(hook);
  return () => backendHooks.delete(hook);
}

function setBackendState(next: BackendState): void {
  if (next === backend) return;
  backend = next;
  for (const hook of [...backendHooks]) {
    try {
      hook(next);
    } catch (error) {
      console.error('backend state hook failed:', error);
    }
  }
}

function commandUrl(command: string): string {
  return `${base}/ipc/${encodeURIComponent(command)}`;
}

// A failure body is the back end's error value as JSON (a display string, or
// the JSON text of a {code, detail} record); it is handed on unchanged.
async function errorValue(response: Response): Promise<unknown> {
  const text = await response.text();
  try {
    return JSON.parse(text);
  } catch {
    return text || `${response.status} ${response.statusText}`;
  }
}

// Every command has a deadline, so a command that never answers cannot keep
// its caller waiting, and a busy control disabled, for ever. The default lies
// above the back end's own limits for ordinary commands (a Feishu step may run
// the Feishu CLI several times, up to 60 seconds each). The commands that wait
// for a person (a browser sign-in or approval, the save dialog, Chrome's
// permission prompt) get more than the back end's own wait for that person,
// where it has one, and so do those with a longer budget of their own.
const minute = 60_000;
export const commandDeadlines = {
  defaultMs: 5 * minute,
  longerMs: {
    feishu_connect: 30 * minute,
    feishu_send_task_to_chat: 30 * minute,
    agent_task_artifact_save_as: 30 * minute,
    choose_folder: 30 * minute,
    cdp_connect: 30 * minute,
    // the sign-in itself ends after 300 seconds
    auth_google_login: 6 * minute,
    // a local recognition may first install its model, within 1,800 seconds
    voice_input_transcribe: 32 * minute,
    'plugin:updater|download_and_install': 30 * minute,
  } as Record<string, number>,
};

export function commandDeadlineMs(command: string): number {
  return commandDeadlines.longerMs[command] ?? commandDeadlines.defaultMs;
}

// Past its deadline the request is aborted and the call rejected with the
// catalogue's text; what the back end still does is its own affair. A call
// given a `signal` is aborted with it too (the back end sees the request
// closed): it then rejects with `callAborted`.
export const callAborted = 'call aborted';

export async function invoke<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
  options: { signal?: AbortSignal } = {},
): Promise<T> {
  const abort = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  let given = false;
  const follow = () => {
    given = true;
    abort.abort();
  };
  if (options.signal?.aborted) throw callAborted;
  options.signal?.addEventListener('abort', follow, { once: true });
  const expired = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      abort.abort();
      reject(translate('app.commandTimedOut'));
    }, commandDeadlineMs(command));
  });
  try {
    return await Promise.race([send<T>(command, args, abort.signal), expired]);
  } catch (error) {
    if (given) throw callAborted;
    throw error;
  } finally {
    clearTimeout(timer);
    options.signal?.removeEventListener('abort', follow);
  }
}

async function send<T>(command: string, args: Record<string, unknown>, signal: AbortSignal): Promise<T> {
  let response: Response;
  try {
    response = await fetchImpl(commandUrl(command), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Norva-Key': key },
      body: JSON.stringify(args ?? {}),
      credentials: 'same-origin',
      signal,
    });
  } catch (error) {
    // Given up on at its deadline: norva may well be there.
    if (signal.aborted) throw translate('app.commandTimedOut');
    // No answer at all: norva is gone (the stream, once it notices, says so
    // too and starts its retries). The page shows a translated text, never
    // the browser's "Failed to fetch".
    if (streamState !== 'open') setBackendState('unreachable');
    wakeReconnect();
    if (backend !== 'reachable') throw unreachableText();
    throw error instanceof Error ? error.message : String(error);
  }
  if (!response.ok) {
    const value = await errorValue(response);
    // Refused for its session (norva restarted with another key, or this
    // tab's cookie is gone): nothing this window sends will work again.
    if ((response.status === 401 || response.status === 403) && value === sessionRefusedBody) {
      setBackendState('session_ended');
      throw translate('app.sessionEndedCommand');
    }
    throw value;
  }
  const type = response.headers.get('Content-Type') ?? '';
  if (type.includes('application/json')) {
    const text = await response.text();
    return (text ? JSON.parse(text) : null) as T;
  }
  return (await response.arrayBuffer()) as T;
}

export function convertFileSrc(path: string): string {
  return `${base}/asset/${encodeURIComponent(path)}`;
}

export async function getVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

export type UpdateHandle = { version: string; [field: string]: unknown };

// The shell's updater: the check answers null when there is no newer
// version (always, on a platform without an updater); download and install
// resolves once the signed update is installed for the next start.
export async function checkForUpdate(): Promise<UpdateHandle | null> {
  const found = await invoke<UpdateHandle | null>('plugin:updater|check');
  return found && typeof found === 'object' && typeof found.version === 'string' ? found : null;
}

export async function downloadAndInstall(update: UpdateHandle): Promise<void> {
  await invoke('plugin:updater|download_and_install', { version: update.version, rid: update.rid ?? null });
}

// ---- event stream ----

const handlers = new Map<string, Map<number, EventHandler>>();
const reconnectHooks = new Set<() => void>();
let nextListenerId = 1;
let streamState: 'idle' | 'connecting' | 'open' = 'idle';
let firstOpen: Promise<void> | null = null;
let streamAbort: AbortController | null = null;

export function onReconnect(hook: () => void): () => void {
  reconnectHooks.add(hook);
  return () => reconnectHooks.delete(hook);
}

function dispatch(event: string, data: string): void {
  const listeners = handlers.get(event);
  if (!listeners || listeners.size === 0) return;
  let payload: unknown;
  try {
    payload = JSON.parse(data);
  } catch {
    console.error('event payload unreadable:', event);
    return;
  }
  for (const [id, handler] of [...listeners]) {
    try {
      handler({ event, id, payload });
    } catch (error) {
      console.error(`${event} handler failed:`, error);
    }
  }
}

// Parses the stream block by block: "event:" names it, "data:" lines carry the
// payload, lines starting with ":" are heartbeats.
export function createEventParser(onEvent: (event: string, data: string) => void): (chunk: string) => void {
  let buffer = '';
  return (chunk: string) => {
    buffer += chunk.replace(/\r\n?/g, '\n');
    let end: number;
    while ((end = buffer.indexOf('\n\n')) >= 0) {
      const block = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      let event = 'message';
      const data: string[] = [];
      for (const line of block.split('\n')) {
        if (!line || line.startsWith(':')) continue;
        const colon = line.indexOf(':');
        const field = colon < 0 ? line : line.slice(0, colon);
        let value = colon < 0 ? '' : line.slice(colon + 1);
        if (value.startsWith(' ')) value = value.slice(1);
        if (field === 'event') event = value;
        else if (field === 'data') data.push(value);
      }
      if (data.length) onEvent(event, data.join('\n'));
    }
  };
}

class StreamRefused extends Error {
  constructor(readonly status: number) {
    super(`event stream refused: ${status}`);
  }
}

type Stream = { reader: ReadableStreamDefaultReader<Uint8Array>; close: () => void };

// One connection of the stream, ended by its own close or by `signal`.
async function openStream(signal: AbortSignal): Promise<Stream> {
  const connection = new AbortController();
  const follow = () => connection.abort();
  signal.addEventListener('abort', follow, { once: true });
  try {
    const response = await fetchImpl(`${base}/ipc/events`, {
      headers: { Accept: 'text/event-stream', 'X-Norva-Key': key },
      credentials: 'same-origin',
      cache: 'no-store',
      signal: connection.signal,
    });
    if (!response.ok || !response.body) throw new StreamRefused(response.status);
    const close = () => {
      signal.removeEventListener('abort', follow);
      connection.abort();
    };
    return { reader: response.body.getReader(), close };
  } catch (error) {
    signal.removeEventListener('abort', follow);
    throw error;
  }
}

// Reads until the stream ends, fails, or stays silent past the idle limit.
async function pump({ reader, close }: Stream): Promise<void> {
  const decoder = new TextDecoder();
  const parse = createEventParser(dispatch);
  for (;;) {
    let idle: ReturnType<typeof setTimeout> | undefined;
    const silent = new Promise<'silent'>((resolve) => {
      idle = setTimeout(() => resolve('silent'), idleTimeoutMs);
    });
    const next = await Promise.race([reader.read(), silent]).finally(() => clearTimeout(idle));
    if (next === 'silent') {
      close();
      return;
    }
    if (next.done) {
      close();
      return;
    }
    parse(decoder.decode(next.value, { stream: true }));
  }
}

// A pause that reconnectNow (or a failed command) can cut short.
let wakePause: (() => void) | null = null;
function pause(ms: number): Promise<void> {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      if (wakePause === done) wakePause = null;
      resolve();
    };
    const timer = setTimeout(done, ms);
    wakePause = done;
  });
}
function wakeReconnect(): void {
  wakePause?.();
}

// Tries to reopen the event stream now instead of after the current pause
// (the window came back to the front, say).
export function reconnectNow(): void {
  wakeReconnect();
}

// Keeps the stream open for the page's life. A dropped loopback stream is
// reopened with growing pauses; a reopening that gets no answer marks norva
// unreachable, one refused for the key marks the session ended. After each
// reopening the reconnect hooks run so the page can reload what it may have
// missed.
function startStream(): Promise<void> {
  if (firstOpen) return firstOpen;
  streamAbort = new AbortController();
  const signal = streamAbort.signal;
  streamState = 'connecting';
  firstOpen = (async () => {
    const stream = await openStream(signal);
    streamState = 'open';
    void (async () => {
      let current: Stream | null = stream;
      let attempt = 0;
      while (!signal.aborted) {
        if (current) {
          try {
            await pump(current);
          } catch {
            // fall through to reconnect
          } finally {
            current.close();
          }
          if (signal.aborted) return;
          console.error('event stream dropped; reconnecting');
          streamState = 'connecting';
          current = null;
        }
        await pause(reconnectDelays[Math.min(attempt, reconnectDelays.length - 1)]);
        if (signal.aborted) return;
        attempt += 1;
        try {
          current = await openStream(signal);
        } catch (error) {
          if (signal.aborted) return;
          setBackendState(
            error instanceof StreamRefused && (error.status === 401 || error.status === 403) ? 'session_ended' : 'unreachable',
          );
          continue;
        }
        attempt = 0;
        streamState = 'open';
        setBackendState('reachable');
        for (const hook of [...reconnectHooks]) {
          try {
            hook();
          } catch (error) {
            console.error('reconnect refresh failed:', error);
          }
        }
      }
    })();
  })();
  firstOpen.catch(() => {
    firstOpen = null;
    streamState = 'idle';
  });
  return firstOpen;
}

export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  const id = nextListenerId++;
  let listeners = handlers.get(event);
  if (!listeners) {
    listeners = new Map();
    handlers.set(event, listeners);
  }
  listeners.set(id, handler as EventHandler);
  try {
    await startStream();
  } catch (error) {
    listeners.delete(id);
    throw error instanceof Error ? error.message : String(error);
  }
  return () => {
    handlers.get(event)?.delete(id);
  };
}

export function eventStreamState(): string {
  return streamState;
}

// Closes the stream and forgets every listener (tests use it between cases).
export function resetBridgeForTests(): void {
  streamAbort?.abort();
  wakeReconnect();
  streamAbort = null;
  firstOpen = null;
  streamState = 'idle';
  handlers.clear();
  reconnectHooks.clear();
  backendHooks.clear();
  backend = 'reachable';
}
