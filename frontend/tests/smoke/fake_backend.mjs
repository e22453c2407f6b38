// A stand-in for the desktop shell on loopback: serves the built front end and
// answers /ipc commands and the event stream the way the shell does, from an
// in-memory task list the test can steer.
import { randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { dirname, extname, isAbsolute, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.jpg': 'image/jpeg',
  '.mp4': 'video/mp4',
};

const here = dirname(fileURLToPath(import.meta.url));

// Collects the page's Content-Security-Policy violations into `list`, for
// every page of the browser context.
export async function recordPolicyViolations(context, list) {
  await context.exposeBinding('__norvaPolicyViolation', (_source, text) => list.push(text));
  await context.addInitScript(() =>
    document.addEventListener('securitypolicyviolation', (event) =>
      window.__norvaPolicyViolation(`${event.violatedDirective} ${event.blockedURI} ${event.sourceFile}:${event.lineNumber}:${event.columnNumber} ${event.sample}`),
    ),
  );
}

// A command answer sent as raw bytes rather than JSON.
export class Bytes {
  constructor(data) {
    this.data = Buffer.from(data);
  }
}

export async function startFakeBackend({ dist, key = randomBytes(32).toString('hex'), assetRoot = null }) {
  const backend = {
    key,
    calls: [],
    streams: new Set(),
    tasks: new Map(),
    events: new Map(),
    browserStatus: { state: 'disconnected', reason: null },
    config: { chrome_source: 'existing', output_dir: '', output_dir_default: '/tmp/runs' },
    debuggingStatus: 'waiting',
    requests: [],
    notes: new Map(),
    artifacts: new Map(),
    // path -> { bytes } or { error }: what the preview command answers.
    previews: new Map(),
    revealFailure: null,
    saveAnswer: { path: '/home/tester/Downloads/copy' },
    session: { logged_in: false, user_id: '', phone: '', email: '', device_id: '' },
    logoutFailure: null,
    smsRetryAfter: 60,
    update: null,
    installDelayMs: 300,
    homeDir: '/home/tester',
    configFailure: null,
    startFailure: null,
    counter: 0,
    models: [
      {
        provider: 'openai',
        provider_display_name: 'OpenAI',
        display_name: 'GPT test',
        model_id: 'gpt-test',
        default_model: 'gpt-test',
        selected_model: 'gpt-test',
        has_key: true,
        credential_kind: 'api_key',
        credential_preview: 'sk-test-…',
        is_default: true,
        recommended: true,
        source: 'catalogue',
      },
    ],
    emit(name, payload) {
      const frame = `event: ${name}\ndata: ${JSON.stringify(payload)}\n\n`;
      for (const stream of this.streams) stream.write(frame);
    },
    dropStreams() {
      for (const stream of this.streams) stream.destroy();
      this.streams.clear();
    },
    callsOf(name) {
      return this.calls.filter((call) => call.name === name);
    },
    setStatus(status) {
      this.browserStatus = status;
      this.emit('cdp:status_changed', status);
    },
    addTask(fields) {
      this.counter += 1;
      const now = Date.now();
      const task = {
        task_id: `task-${now}-${this.counter}`,
        task: 'question',
        sites: ['auto'],
        provider: 'openai',
        model: 'gpt-test',
        status: 'queued',
        created_at: now,
        started_at: null,
        finished_at: null,
        run_id: `run-${this.counter}`,
        run_dir: `/tmp/runs/run-${this.counter}`,
        target_id: null,
        final_text: null,
        error: null,
        steps: null,
        input_tokens: null,
        output_tokens: null,
        cached_input_tokens: null,
        cache_creation_input_tokens: null,
        estimated_cost: null,
        cost_currency: null,
        partial: false,
        degraded_reason: null,
        ...fields,
      };
      this.tasks.set(task.task_id, task);
      this.events.set(task.task_id, []);
      return task;
    },
    // Records and emits one task event; fields of `snapshot` update the task first.
    taskEvent(taskId, kind, text, fields = {}, snapshotFields = null) {
      const list = this.events.get(taskId);
      const event = { task_id: taskId, kind, text, sequence: list.length + 1, created_at: Date.now(), ...fields };
      if (snapshotFields) {
        Object.assign(this.tasks.get(taskId), snapshotFields);
        event.snapshot = { ...this.tasks.get(taskId) };
      }
      list.push(event);
      this.emit('agent_task:event', event);
      return event;
    },
  };

  const commands = {
    voice_input_status: () => ({
      ready: true,
      route: 'local',
      state: 'login_required',
      local_state: 'model_missing',
      downloaded_bytes: 0,
      total_bytes: 376129181,
      error: null,
    }),
    agent_task_list: () => [...backend.tasks.values()],
    agent_task_events: ({ taskId }) => backend.events.get(taskId) ?? [],
    agent_task_get: ({ taskId }) => {
      const task = backend.tasks.get(taskId);
      if (!task) throw `unknown task: ${taskId}`;
      return task;
    },
    agent_task_notes: ({ taskId }) => backend.notes.get(taskId) ?? [],
    agent_task_artifacts: ({ taskId }) => backend.artifacts.get(taskId) ?? [],
    agent_task_artifact_preview: async ({ taskId, path }) => {
      if (!(backend.artifacts.get(taskId) ?? []).some((entry) => entry.path === path)) throw 'artifact is not part of this task';
      const answer = backend.previews.get(path);
      if (!answer) throw `could not open ${path}: not found`;
      if (answer.delayMs) await new Promise((done) => setTimeout(done, answer.delayMs));
      if (answer.error) throw answer.error;
      return new Bytes(answer.bytes);
    },
    agent_task_artifact_reveal: ({ path }) => {
      if (backend.revealFailure) throw backend.revealFailure;
      return null;
    },
    agent_task_artifact_save_as: async () => {
      const answer = backend.saveAnswer;
      if (answer.delayMs) await new Promise((done) => setTimeout(done, answer.delayMs));
      if (answer.error) throw answer.error;
      return answer.path ?? null;
    },
    agent_task_artifact_download_exists: () => true,
    agent_set_default_model: () => null,
    cdp_disconnect: () => {
      setTimeout(() => backend.setStatus({ state: 'disconnected', reason: null }), 20);
      return null;
    },
    app_relaunch: () => null,
    auth_sms_send: ({ phone }) => {
      let bare = phone.replace(/[\s()-]/g, '');
      if (bare.startsWith('+86')) bare = bare.slice(3);
      else if (bare.length === 13 && bare.startsWith('86')) bare = bare.slice(2);
      if (!/^1[3-9]\d{9}$/.test(bare)) throw 'invalid mainland China phone number';
      backend.smsPhone = bare;
      return { challenge_id: 'challenge-1', expires_in_seconds: 300, retry_after_seconds: backend.smsRetryAfter };
    },
    auth_sms_verify: ({ challengeId, code }) => {
      if (challengeId !== 'challenge-1' || code !== '246810') {
        throw 'failed to verify the SMS code (SMS verification): status 400: {"error":"invalid sms code"}';
      }
      backend.session = { logged_in: true, user_id: 'u-1', phone: backend.smsPhone, email: '', device_id: 'd-1' };
      return backend.session;
    },
    auth_logout: () => {
      backend.session = { logged_in: false, user_id: '', phone: '', email: '', device_id: '' };
      if (backend.logoutFailure) throw backend.logoutFailure;
      return null;
    },
    agent_list_models: () => backend.models,
    config_get: () => {
      if (backend.configFailure) throw backend.configFailure;
      return backend.config;
    },
    config_set: ({ key, value }) => {
      if (key === 'chrome.profile') backend.config.chrome_source = value;
      else if (key === 'runs.dir') backend.config.output_dir = isAbsolute(value) ? value : resolve(backend.homeDir, value);
      else throw `unknown config key: ${key}`;
      return null;
    },
    config_unset: ({ key }) => {
      if (key === 'runs.dir') backend.config.output_dir = '';
      return null;
    },
    auth_session: () => backend.session,
    'plugin:app|version': () => '0.6.6',
    // The updater is faked by routing: a test sets `update` to a found version.
    'plugin:updater|check': () => backend.update,
    'plugin:updater|download_and_install': () => new Promise((done) => setTimeout(() => done(null), backend.installDelayMs)),
    cdp_status: () => backend.browserStatus,
    cdp_refresh: () => null,
    cdp_remote_debugging_status: () => backend.debuggingStatus,
    cdp_connect: () => {
      setTimeout(() => backend.setStatus({ state: 'connecting', attempt: 1 }), 50);
      setTimeout(() => backend.setStatus({ state: 'connected', managed: false }), 400);
      return null;
    },
    agent_task_start: ({ task, sites, provider, model }) => {
      if (backend.startFailure) throw backend.startFailure;
      const record = backend.addTask({ task, sites, provider, model, status: 'queued' });
      backend.taskEvent(record.task_id, 'queued', 'task queued', {}, {});
      return { ...record };
    },
    agent_task_reply: ({ taskId, message, sites }) => {
      const record = backend.tasks.get(taskId);
      if (!record) throw `unknown task: ${taskId}`;
      backend.counter += 1;
      Object.assign(record, {
        status: 'queued',
        run_id: `run-${backend.counter}`,
        run_dir: `/tmp/runs/run-${backend.counter}`,
        final_text: null,
        error: null,
        started_at: null,
        finished_at: null,
        sites,
      });
      backend.taskEvent(taskId, 'queued', 'reply queued', {}, {});
      void message;
      return { ...record };
    },
    agent_task_cancel: ({ taskId }) => {
      const record = backend.tasks.get(taskId);
      Object.assign(record, { status: 'cancelled', finished_at: Date.now(), target_id: null });
      backend.taskEvent(taskId, 'cancelled', 'task cancelled', {}, {});
      return { ...record };
    },
    agent_task_delete: ({ taskId }) => {
      backend.tasks.delete(taskId);
      return null;
    },
    open_external: ({ url }) => {
      if (!url.startsWith('https://') && !url.startsWith('http://')) throw `refusing to open non-web url: ${url}`;
      return null;
    },
  };

  const policy = (await readFile(resolve(here, '../../content-security-policy.txt'), 'utf8')).trim();
  const server = createServer((req, res) => {
    // The headers the desktop shell sends, the page's policy included.
    res.setHeader('X-Content-Type-Options', 'nosniff');
    res.setHeader('Referrer-Policy', 'no-referrer');
    res.setHeader('Content-Security-Policy', req.url.startsWith('/asset/') ? 'sandbox' : policy);
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', async () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      backend.requests.push(url.pathname);
      if (url.pathname.startsWith('/ipc/')) {
        if (req.headers['x-norva-key'] !== backend.key) {
          // As norva answers a command or stream refused for its session.
          res.writeHead(403, { 'Content-Type': 'text/plain; charset=utf-8' }).end('session ended');
          return;
        }
        const name = decodeURIComponent(url.pathname.slice(5));
        if (name === 'events') {
          res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
          res.write(': open\n\n');
          backend.streams.add(res);
          res.on('close', () => backend.streams.delete(res));
          return;
        }
        let args = {};
        try {
          args = body ? JSON.parse(body) : {};
        } catch {
          res.writeHead(400).end();
          return;
        }
        backend.calls.push({ name, args, at: Date.now() });
        const handler = commands[name];
        if (!handler) {
          res.writeHead(404, { 'Content-Type': 'application/json' }).end(JSON.stringify(`command not available yet: ${name}`));
          return;
        }
        try {
          const result = await handler(args);
          if (result instanceof Bytes) {
            res.writeHead(200, { 'Content-Type': 'application/octet-stream' }).end(result.data);
            return;
          }
          res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(result ?? null));
        } catch (error) {
          res.writeHead(422, { 'Content-Type': 'application/json' }).end(JSON.stringify(String(error)));
        }
        return;
      }
      // Run files load through /asset/<encoded path>, only from below the assets root.
      if (url.pathname.startsWith('/asset/')) {
        const file = normalize(decodeURIComponent(url.pathname.slice(7)));
        backend.calls.push({ name: 'asset', args: { path: file }, at: Date.now() });
        if (!assetRoot || !file.startsWith(assetRoot)) {
          res.writeHead(403).end();
          return;
        }
        try {
          const data = await readFile(file);
          res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' }).end(data);
        } catch {
          res.writeHead(404).end();
        }
        return;
      }
      const path = url.pathname === '/' ? '/index.html' : url.pathname;
      const file = normalize(join(dist, path));
      if (!file.startsWith(dist)) {
        res.writeHead(403).end();
        return;
      }
      try {
        const data = await readFile(file);
        res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' }).end(data);
      } catch {
        res.writeHead(404).end();
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  backend.url = `http://127.0.0.1:${server.address().port}`;
  backend.close = () =>
    new Promise((resolve) => {
      backend.dropStreams();
      server.closeAllConnections?.();
      server.close(resolve);
    });
  return backend;
}
