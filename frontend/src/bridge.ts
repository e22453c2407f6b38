// The only module that knows how the page reaches the back end: commands are
// POSTed to /ipc/<name>, events arrive as one server-sent stream, run files
// load from /asset/<encoded path>. Every request carries the per-launch key,
// which the shell hands over in the URL fragment.

export type EventMessage<T = unknown> = { event: string; id: number; payload: T };
export type EventHandler<T = unknown> = (message: EventMessage<T>) => void;
export type Unlisten = () => void;

export const dragRegionAttribute = 'data-drag-region';

type BridgeOptions = {
  base?: string;
  key?: string;
  fetch?: typeof fetch;
  reconnectDelaysMs?: number[];
};

let base = '';
let key = '';
let fetchImpl: typeof fetch = (...args) => fetch(...args);
let reconnectDelays = [500, 1000, 2000, 4000, 8000];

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

key = takeKeyFromFragment();

export function configureBridge(options: BridgeOptions): void {
  if (options.base !== undefined) base = options.base;
  if (options.key !== undefined) key = options.key;
  if (options.fetch) fetchImpl = options.fetch;
  if (options.reconnectDelaysMs) reconnectDelays = options.reconnectDelaysMs;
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

export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  let response: Response;
  try {
    response = await fetchImpl(commandUrl(command), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Norva-Key': key },
      body: JSON.stringify(args ?? {}),
      credentials: 'same-origin',
    });
  } catch (error) {
    throw error instanceof Error ? error.message : String(error);
  }
  if (!response.ok) throw await errorValue(response);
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

async function openStream(signal: AbortSignal): Promise<ReadableStreamDefaultReader<Uint8Array>> {
  const response = await fetchImpl(`${base}/ipc/events`, {
    headers: { Accept: 'text/event-stream', 'X-Norva-Key': key },
    credentials: 'same-origin',
    cache: 'no-store',
    signal,
  });
  if (!response.ok || !response.body) throw new Error(`event stream refused: ${response.status}`);
  return response.body.getReader();
}

async function pump(reader: ReadableStreamDefaultReader<Uint8Array>): Promise<void> {
  const decoder = new TextDecoder();
  const parse = createEventParser(dispatch);
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    parse(decoder.decode(value, { stream: true }));
  }
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// Keeps the stream open for the page's life. A dropped loopback stream is
// reopened with growing pauses; after each reopening the reconnect hooks run so
// the page can reload what it may have missed.
function startStream(): Promise<void> {
  if (firstOpen) return firstOpen;
  streamAbort = new AbortController();
  const signal = streamAbort.signal;
  streamState = 'connecting';
  firstOpen = (async () => {
    const reader = await openStream(signal);
    streamState = 'open';
    void (async () => {
      let current: ReadableStreamDefaultReader<Uint8Array> | null = reader;
      let attempt = 0;
      while (!signal.aborted) {
        if (current) {
          try {
            await pump(current);
          } catch {
            // fall through to reconnect
          }
          if (signal.aborted) return;
          console.error('event stream dropped; reconnecting');
          streamState = 'connecting';
          current = null;
        }
        await sleep(reconnectDelays[Math.min(attempt, reconnectDelays.length - 1)]);
        attempt += 1;
        try {
          current = await openStream(signal);
        } catch {
          continue;
        }
        attempt = 0;
        streamState = 'open';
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
  streamAbort = null;
  firstOpen = null;
  streamState = 'idle';
  handlers.clear();
  reconnectHooks.clear();
}
