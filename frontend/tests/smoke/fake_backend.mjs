// A stand-in for the desktop shell on loopback: serves the built front end and
// answers /ipc commands and the event stream the way the shell does, from an
// in-memory task list the test can steer.
import { randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

export async function startFakeBackend({ dist, key = randomBytes(32).toString('hex') }) {
  const backend = {
    key,
    calls: [],
    streams: new Set(),
    tasks: new Map(),
    events: new Map(),
    browserStatus: { state: 'disconnected', reason: null },
    config: { chrome_source: 'existing', output_dir: '', output_dir_default: '/tmp/runs' },
    debuggingStatus: 'waiting',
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
    agent_task_notes: () => [],
    agent_task_artifacts: () => [],
    agent_list_models: () => backend.models,
    config_get: () => backend.config,
    auth_session: () => ({ logged_in: false, user_id: '', phone: '', email: '', device_id: '' }),
    'plugin:app|version': () => '0.6.6',
    'plugin:updater|check': () => null,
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

  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', async () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      if (url.pathname.startsWith('/ipc/')) {
        if (req.headers['x-norva-key'] !== backend.key) {
          res.writeHead(403).end();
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
          res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(result ?? null));
        } catch (error) {
          res.writeHead(422, { 'Content-Type': 'application/json' }).end(JSON.stringify(String(error)));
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
