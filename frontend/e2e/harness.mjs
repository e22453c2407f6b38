// Runs the real application for the end-to-end suites: `norva --no-window`
// with a temporary home and runs folder, the scripted model it talks to, an
// agent browser and a recorder standing in for xdg-open, and drives its page
// in Debian's Chromium through playwright-core.
//
// Settings (scripts/test-e2e.sh sets the first two from the build folder):
//   NORVA_APP_BINARY               the norva executable
//   NORVA_SCRIPTED_MODEL_SERVER    testing/scripted_model_server
//   NORVA_FAKE_CLOUD_SERVICE       testing/fake_cloud_service
//   NORVA_FORWARDING_PROXY         testing/forwarding_proxy
//   NORVA_FAKE_LARK_CLI            the stand-in lark-cli (testing/fake_lark_cli)
//   NORVA_CHROMIUM                 the browser (default /usr/bin/chromium)
//   NORVA_E2E_SCREENSHOTS          where screenshots go (default test-results/e2e-screenshots)
//   CI=true                        a missing browser fails instead of skipping
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { chmod, copyFile, mkdir, readFile, rename, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import http from 'node:http';
import { createInterface } from 'node:readline';
import { after, afterEach, before, it as nodeIt } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const screenshotsDir = process.env.NORVA_E2E_SCREENSHOTS || resolve(here, '../test-results/e2e-screenshots');
export const chromiumPath = process.env.NORVA_CHROMIUM ?? '/usr/bin/chromium';
const browserArgs = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];
// Chromium builds the address bar's popup pages in a renderer at every start,
// headless too: more than a second of CPU a launch for UI no case shows. Only
// the browsers started here take it: one more --disable-features would replace
// the list that Playwright passes to the page's browser.
const noBrowserUiPagesArg = '--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup';

function executable(path) {
  try {
    accessSync(path, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// Why the suite can't run here, or null. Under CI a missing browser is a
// broken set-up: the suite fails instead of skipping.
export function missingPrerequisite() {
  if (!process.env.NORVA_APP_BINARY || !executable(process.env.NORVA_APP_BINARY)) {
    throw new Error('NORVA_APP_BINARY must name the built norva executable');
  }
  for (const [name, program] of [
    ['NORVA_SCRIPTED_MODEL_SERVER', 'scripted_model_server'],
    ['NORVA_FAKE_CLOUD_SERVICE', 'fake_cloud_service'],
    ['NORVA_FORWARDING_PROXY', 'forwarding_proxy'],
  ]) {
    if (!process.env[name] || !executable(process.env[name])) throw new Error(`${name} must name the built ${program}`);
  }
  if (executable(chromiumPath)) return null;
  const reason = `no Chromium at ${chromiumPath}`;
  if (process.env.CI === 'true') throw new Error(reason);
  return reason;
}

// SIGKILL to every process of ours whose command line names `text`.
export function killProcessesNaming(text) {
  const killed = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    let commandLine;
    try {
      commandLine = readFileSync(`/proc/${entry}/cmdline`, 'utf8');
    } catch {
      continue;
    }
    if (!commandLine.includes(text)) continue;
    try {
      process.kill(Number(entry), 'SIGKILL');
      killed.push(Number(entry));
    } catch {
      // gone, or not ours
    }
  }
  return killed;
}

// What the running case waits for outside the page (a process, a reply, a
// condition polled by `until`), so that a case that runs out of time says so.
// Browser actions need no entry: each has its own timeout naming it.
const pendingWaits = new Set();

export async function waitingFor(label, promise) {
  const wait = { label, since: Date.now() };
  pendingWaits.add(wait);
  try {
    return await promise;
  } finally {
    pendingWaits.delete(wait);
  }
}

function pendingWaitsText() {
  if (pendingWaits.size === 0) return 'nothing the harness tracks (a browser action without a timeout?)';
  const now = Date.now();
  return [...pendingWaits].map((wait) => `${wait.label} (for ${Math.round((now - wait.since) / 1000)} s)`).join('; ');
}

// A case of node:test with a deadline of its own: past `deadlineMs` it fails
// with what it was waiting for instead of holding the suite for ever. The
// deadline is generous (a case's own waits are 30-45 s each); a case that
// needs longer says so.
export function it(name, options, body) {
  if (typeof options === 'function') [options, body] = [{}, options];
  const { deadlineMs = 180_000, ...rest } = options;
  return nodeIt(name, rest, async (context) => {
    let timer;
    const expired = new Promise((_, fail) => {
      timer = setTimeout(
        () => fail(new Error(`the case ran past its ${deadlineMs / 1000} s deadline waiting for ${pendingWaitsText()}`)),
        deadlineMs,
      );
    });
    try {
      await Promise.race([body(context), expired]);
    } catch (error) {
      reportOpenScenes();
      throw error;
    } finally {
      clearTimeout(timer);
      pendingWaits.clear();
    }
  });
}

export async function until(check, message, { timeoutMs = 45_000 } = {}) {
  await waitingFor(
    message,
    (async () => {
      const end = Date.now() + timeoutMs;
      while (Date.now() < end) {
        if (await check()) return;
        await new Promise((done) => setTimeout(done, 50));
      }
      assert.fail(message);
    })(),
  );
}

// Resolves to what `promise` gives or to `fallback` after `ms`.
function within(promise, ms, fallback) {
  let timer;
  const late = new Promise((done) => {
    timer = setTimeout(() => done(fallback), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// The scenes not yet closed, and what the programs each started said on
// standard error: a failed case prints it, since the scene's folder goes
// with its clean-up.
const openScenes = new Set();

function reportOpenScenes() {
  for (const scene of openScenes) {
    for (const child of scene.children) {
      if (!child.stderrText) continue;
      const name = child.spawnargs[0].split('/').pop();
      console.error(`--- ${name} (pid ${child.pid}) wrote on standard error, the last of it:\n${child.stderrText.slice(-6000)}`);
    }
  }
}

// Everything one test started; `close` ends it all, newest first.
export class Scene {
  constructor() {
    this.dir = mkdtempSync(join(tmpdir(), 'norva-e2e-'));
    this.home = join(this.dir, 'home');
    this.runsDir = join(this.dir, 'runs');
    this.closers = [];
    this.children = [];
    openScenes.add(this);
  }

  path(...parts) {
    return join(this.dir, ...parts);
  }

  onClose(closer) {
    this.closers.push(closer);
  }

  async close() {
    // A clean-up that hangs (a browser that never closes) is left behind
    // after 30 s: what it would have ended is killed below.
    const late = Symbol('late');
    for (const closer of this.closers.reverse()) {
      try {
        if ((await within(Promise.resolve().then(closer), 30_000, late)) === late) {
          console.error('clean-up did not end within 30 s:', closer.toString().slice(0, 200));
        }
      } catch (error) {
        console.error('clean-up failed:', error);
      }
    }
    this.closers = [];
    openScenes.delete(this);
    // What norva started on its own (a managed browser lives in a process
    // group of its own) still names this scene's folder.
    killProcessesNaming(this.dir);
    rmSync(this.dir, { recursive: true, force: true });
  }

  // A child in a process group of its own, ended with SIGKILL to the group
  // when the scene closes.
  spawnGroup(argv, env = process.env) {
    const child = spawn(argv[0], argv.slice(1), { env, detached: true, stdio: ['pipe', 'pipe', 'pipe'] });
    this.children.push(child);
    child.stderrText = '';
    child.stderr.on('data', (chunk) => {
      child.stderrText = (child.stderrText + chunk.toString()).slice(-20_000);
    });
    child.exited = new Promise((done) => child.once('exit', (code, signal) => done({ code, signal })));
    const kill = async () => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
      await child.exited;
    };
    child.killGroup = kill;
    this.onClose(kill);
    return child;
  }

  // The scripted model (see testing/scripted_model_server): plays `steps`,
  // then whatever `push` adds; `requests` are the bodies it received.
  async startModel(steps = []) {
    const scriptPath = this.path(`model-script-${this.closers.length}.json`);
    await writeFile(scriptPath, JSON.stringify(steps));
    const child = this.spawnGroup([process.env.NORVA_SCRIPTED_MODEL_SERVER, scriptPath]);
    const model = { requests: [], url: null, child };
    const lines = createInterface({ input: child.stdout });
    model.url = await waitingFor(
      'the scripted model to print its address',
      new Promise((done, fail) => {
        lines.once('line', (line) => done(line.trim()));
        child.exited.then(() => fail(new Error(`the scripted model ended: ${child.stderrText}`)));
      }),
    );
    lines.on('line', (line) => {
      const record = JSON.parse(line);
      model.requests.push(record.body);
    });
    model.push = (step) => child.stdin.write(`${JSON.stringify(step)}\n`);
    return model;
  }

  // The fake cloud service (see testing/fake_cloud_service); resolves to its
  // base address.
  async startCloud() {
    const child = this.spawnGroup([process.env.NORVA_FAKE_CLOUD_SERVICE]);
    const lines = createInterface({ input: child.stdout });
    return waitingFor(
      'the fake cloud service to print its address',
      new Promise((done, fail) => {
        lines.once('line', (line) => done(line.trim()));
        child.exited.then(() => fail(new Error(`the fake cloud service ended: ${child.stderrText}`)));
      }),
    );
  }

  // The loopback forward proxy (see testing/forwarding_proxy), which reaches
  // every host it is asked for on 127.0.0.1; `targets` are the "host:port"
  // it was asked for, and `url` goes into the browser's --proxy-server.
  async startProxy() {
    const child = this.spawnGroup([process.env.NORVA_FORWARDING_PROXY]);
    const proxy = { targets: [], url: null };
    const lines = createInterface({ input: child.stdout });
    proxy.url = await waitingFor(
      'the forwarding proxy to print its address',
      new Promise((done, fail) => {
        lines.once('line', (line) => done(line.trim()));
        child.exited.then(() => fail(new Error(`the forwarding proxy ended: ${child.stderrText}`)));
      }),
    );
    lines.on('line', (line) => proxy.targets.push(line.trim()));
    return proxy;
  }

  // A headless Chromium with remote debugging on a free port under
  // `userDataDir`; its DevToolsActivePort file there names the port.
  // `extraArgs` go on its command line.
  async startDebuggableChromium(userDataDir = this.path(`chrome-${this.closers.length}`), extraArgs = []) {
    await mkdir(userDataDir, { recursive: true });
    const child = this.spawnGroup([
      chromiumPath,
      '--headless=new',
      '--remote-debugging-port=0',
      `--user-data-dir=${userDataDir}`,
      ...browserArgs,
      noBrowserUiPagesArg,
      ...extraArgs,
      'about:blank',
    ]);
    const marker = join(userDataDir, 'DevToolsActivePort');
    let port = null;
    await until(async () => {
      try {
        port = Number((await readFile(marker, 'utf8')).split('\n')[0]);
      } catch {
        port = null;
      }
      return port > 0;
    }, `Chromium wrote no DevToolsActivePort: ${child.stderrText}`, { timeoutMs: 30_000 });
    return { child, userDataDir, port, httpUrl: `http://127.0.0.1:${port}` };
  }

  // A stand-in for xdg-open first on PATH, writing each argument it gets as a
  // line of the returned log file.
  async xdgOpenRecorder() {
    const bin = this.path('bin');
    await mkdir(bin, { recursive: true });
    const log = this.path('xdg-open.log');
    await writeFile(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
    await chmod(join(bin, 'xdg-open'), 0o755);
    return {
      bin,
      async opened() {
        try {
          return (await readFile(log, 'utf8')).split('\n').filter(Boolean);
        } catch {
          return [];
        }
      },
    };
  }

  // The stand-in Feishu client (see testing/fake_lark_cli) as `lark-cli` in
  // the recorder's folder, with its state folder seeded with `store`; its
  // folder goes into `env` as FAKE_LARK_CLI_HOME.
  async fakeLarkCli(recorder, store) {
    const program = process.env.NORVA_FAKE_LARK_CLI;
    if (!program || !executable(program)) throw new Error('NORVA_FAKE_LARK_CLI must name the built stand-in lark-cli');
    const home = this.path('lark-cli-home');
    await mkdir(home, { recursive: true });
    await writeFile(join(home, 'store.json'), JSON.stringify(store));
    await copyFile(program, join(recorder.bin, 'lark-cli'));
    await chmod(join(recorder.bin, 'lark-cli'), 0o755);
    return {
      env: { FAKE_LARK_CLI_HOME: home },
      async store() {
        return JSON.parse(await readFile(join(home, 'store.json'), 'utf8'));
      },
      // The argument vectors of its runs, oldest first.
      async runs() {
        try {
          return (await readFile(join(home, 'log.jsonl'), 'utf8'))
            .split('\n')
            .filter(Boolean)
            .map((line) => JSON.parse(line).argv);
        } catch {
          return [];
        }
      },
      // Ends a waiting sign-in of `profile` as the user approving it. The
      // stand-in polls for the file and reads it as soon as it exists, so it
      // must appear whole: an empty file reads as a refusal.
      async approveLogin(profile) {
        const verdict = join(home, `login-${profile}`);
        await writeFile(`${verdict}.tmp`, 'approve\n');
        await rename(`${verdict}.tmp`, verdict);
      },
    };
  }

  // The environment of norva on this scene's home and runs folder; `env` adds
  // or replaces settings (undefined removes one).
  norvaEnv(env = {}) {
    const settings = {
      ...process.env,
      HOME: this.home,
      NORVA_HOME: join(this.home, '.norva'),
      XDG_CONFIG_HOME: join(this.home, '.config'),
      NORVA_RUNS_DIR: this.runsDir,
      NORVA_TELEMETRY: 'off',
      DISPLAY: '',
      WAYLAND_DISPLAY: '',
      ...env,
    };
    for (const [name, value] of Object.entries(settings)) if (value === undefined) delete settings[name];
    return settings;
  }

  // `norva --no-window` on this scene's home and runs folder. `env` adds or
  // replaces settings. Resolves once it printed its launch address. With
  // `session` (the default) the test follows the address itself and keeps the
  // session's key; without, the address stays unused for a page to open.
  // `binary` runs another build of norva (a test one).
  async startNorva(env = {}, { session = true, binary = process.env.NORVA_APP_BINARY } = {}) {
    await mkdir(this.home, { recursive: true });
    const settings = this.norvaEnv(env);
    const child = this.spawnGroup([binary, '--no-window'], settings);
    const launchUrl = await waitingFor(
      'norva to print its launch address',
      new Promise((done, fail) => {
        const seen = (chunk) => {
          const match = /http:\/\/127\.0\.0\.1:\d+\/\S*/.exec(chunk.toString());
          if (match) done(match[0]);
        };
        child.stdout.on('data', seen);
        child.stderr.on('data', seen);
        child.exited.then(() => fail(new Error(`norva ended before printing its address: ${child.stderrText}`)));
      }),
    );
    child.stdout.resume();
    const norva = { child, launchUrl, origin: new URL(launchUrl).origin, kill: child.killGroup, key: null };
    if (session) Object.assign(norva, await waitingFor('the launch address to answer', openSession(norva)));
    norva.invoke = (command, args = {}) => waitingFor(`the reply to ${command}`, invokeCommand(norva, command, args));
    // SIGTERM, as a user's quit: resolves with the exit status.
    norva.stop = async () => {
      process.kill(child.pid, 'SIGTERM');
      return waitingFor('norva to exit after SIGTERM', child.exited);
    };
    return norva;
  }

  // A further `norva --no-window` on this scene's home, run to its end:
  // resolves to its exit code and standard output.
  async runNorvaAgain(env = {}) {
    const child = this.spawnGroup([process.env.NORVA_APP_BINARY, '--no-window'], this.norvaEnv(env));
    let stdout = '';
    child.stdout.on('data', (chunk) => (stdout += chunk.toString()));
    const { code } = await waitingFor('the second norva to exit', child.exited);
    return { code, stdout, stderr: child.stderrText };
  }

  // Opens the launch address in a new page of `context`, as the window does,
  // seeding nothing: the session and every stored preference come from the
  // application itself. The test then shares the page's session key.
  async openLaunchedPage(context, norva) {
    const page = await context.newPage();
    page.consoleLines = [];
    page.on('console', (message) => page.consoleLines.push(message.text()));
    page.navigations = 0;
    page.on('framenavigated', (frame) => {
      if (frame === page.mainFrame()) page.navigations += 1;
    });
    await page.goto(norva.launchUrl);
    await page.waitForSelector('.shell');
    norva.key = await page.evaluate(() => window.sessionStorage.getItem('norva-session-key'));
    return page;
  }

  // A page of the application in its own browser context, opened with the
  // session's cookie and secret. `language` is the stored interface language.
  // `sources` are the stored research platforms: X by default, as this
  // build has no agent tools for the automatic choice's Xiaohongshu.
  async openPage(browser, norva, { language = 'zh', size = { width: 1180, height: 860 }, sources = ['x'] } = {}) {
    const context = await browser.newContext({ viewport: size });
    this.onClose(() => context.close());
    await context.addInitScript(
      ([lang, list]) => {
        window.localStorage.setItem('norva-language', lang);
        window.localStorage.setItem('norva-research-sources', JSON.stringify(list));
      },
      [language, sources],
    );
    const page = await context.newPage();
    page.consoleLines = [];
    page.on('console', (message) => page.consoleLines.push(message.text()));
    page.navigations = 0;
    page.on('framenavigated', (frame) => {
      if (frame === page.mainFrame()) page.navigations += 1;
    });
    await context.addCookies([{ name: sessionCookieName(norva), value: norva.key, url: norva.origin, httpOnly: true, sameSite: 'Strict' }]);
    await page.goto(`${norva.origin}/#k=${norva.key}`);
    await page.waitForSelector('.shell');
    return page;
  }
}

// The session cookie's name: each instance's carries its port.
export function sessionCookieName(norva) {
  return `norva_key_${new URL(norva.origin).port}`;
}

// Follows the one-time launch address as the window would and keeps the
// session's secret: the test can then send commands itself, and each page
// opens with the secret in its fragment, as the launch redirect hands it over.
function openSession(norva) {
  return new Promise((done, fail) => {
    const request = http.get(norva.launchUrl, { headers: { 'Sec-Fetch-Site': 'none' } }, (response) => {
      response.resume();
      const location = response.headers.location ?? '';
      const key = /#k=([0-9a-f]+)$/.exec(location)?.[1];
      if (response.statusCode !== 302 || !key) fail(new Error(`launch refused: ${response.statusCode}`));
      else done({ key });
    });
    request.on('error', fail);
  });
}

// One command over HTTP with the session's cookie, key and origin; resolves
// to the parsed reply, rejects with the back end's text.
function invokeCommand(norva, command, args) {
  const body = JSON.stringify(args);
  return new Promise((done, fail) => {
    const request = http.request(
      `${norva.origin}/ipc/${command}`,
      {
        method: 'POST',
        headers: {
          Cookie: `${sessionCookieName(norva)}=${norva.key}`,
          'X-Norva-Key': norva.key,
          Origin: norva.origin,
          'Sec-Fetch-Site': 'same-origin',
          'Content-Type': 'application/json',
          'Content-Length': Buffer.byteLength(body),
        },
      },
      (response) => {
        let text = '';
        response.setEncoding('utf8');
        response.on('data', (chunk) => (text += chunk));
        response.on('end', () => {
          const value = text ? JSON.parse(text) : null;
          if (response.statusCode === 200) done(value);
          else fail(new Error(`${command}: ${response.statusCode} ${typeof value === 'string' ? value : text}`));
        });
      },
    );
    request.on('error', fail);
    request.end(body);
  });
}

// The browser that shows the application's pages.
export async function launchPageBrowser() {
  return chromium.launch({ executablePath: chromiumPath, args: browserArgs });
}

// The page browser of a file's cases, once pageSuite has started it.
export let browser = null;

// The set-up every end-to-end file shares: one page browser for the file's
// cases, and every scene a case opened closed after it, newest first.
// Returns `skip`, for the file's describe: why the suite cannot run here, or
// false (missingPrerequisite).
export function pageSuite() {
  const skip = missingPrerequisite() ?? false;
  before(async () => {
    if (!skip) browser = await launchPageBrowser();
  });
  after(async () => {
    await browser?.close();
    browser = null;
  });
  afterEach(async () => {
    for (const scene of [...openScenes].reverse()) await scene.close();
  });
  return { skip };
}

// Kept as CI artifacts for eye checks: the view at the window's size and
// narrow.
export async function screenshot(page, name) {
  await mkdir(screenshotsDir, { recursive: true });
  const size = page.viewportSize();
  await page.screenshot({ path: join(screenshotsDir, `${name}-${size.width}.png`) });
  if (size.width === 700) return;
  await page.setViewportSize({ width: 700, height: 760 });
  await page.screenshot({ path: join(screenshotsDir, `${name}-700.png`) });
  await page.setViewportSize(size);
}

// The first task of the list, as a person opens it (in a narrow window the
// list is behind its toggle).
export async function openTaskFromList(page) {
  if (!(await page.isVisible('.task-row-open'))) await page.click('#sidebar-toggle');
  await page.click('.task-row-open');
}

// The task's activity, unfolded.
export async function openActivity(page) {
  await page.waitForSelector('.activity-toggle');
  if (await page.$('.activity-toggle[aria-expanded="false"]')) await page.click('.activity-toggle');
  await page.waitForSelector('.activity--transcript');
}

export async function typeAndSend(page, text) {
  await page.fill('#composer-input', text);
  // Enter presses the send button, which stays disabled until the page has
  // heard that the browser is connected and the model is ready: a page that
  // is slow to hear it would swallow the key.
  await page.waitForSelector('#composer-send:not([disabled])').catch(async (error) => {
    // Which of the button's conditions held: the connect mask, the model
    // picker or a voice phase shows in the page's text, and a read the page
    // gave up on (the status, the models) in its console.
    const text = await page.evaluate(() => document.body.innerText.replace(/\s+/g, ' ').slice(0, 400));
    // The draft itself is not in the page's text; what the box holds tells a
    // lost draft from a condition that held.
    const draft = await page.evaluate(() => document.getElementById('composer-input')?.value ?? '(no composer)');
    const logged = (page.consoleLines ?? []).slice(-20).join('\n');
    throw new Error(`${error.message}\nthe page read: ${text}\nthe composer held: ${JSON.stringify(draft)}\nits console, the last of it:\n${logged}`);
  });
  await page.press('#composer-input', 'Enter');
}

// A scene with an own-key model: Kimi (a chat-completions provider)
// pointed at the scripted model, an
// agent browser reached through NORVA_CDP_URL (`agentBrowserArgs` on its
// command line; with `behindProxy`, it reaches the web through the loopback
// forward proxy, returned as `proxy`), and the xdg-open recorder.
export async function ownKeyScene(steps = [], env = {}, { agentBrowserArgs = [], behindProxy = false } = {}) {
  const scene = new Scene();
  const model = await scene.startModel(steps);
  const proxy = behindProxy ? await scene.startProxy() : null;
  const proxyArgs = proxy ? [`--proxy-server=${proxy.url}`] : [];
  const agentBrowser = await scene.startDebuggableChromium(undefined, [...agentBrowserArgs, ...proxyArgs]);
  const recorder = await scene.xdgOpenRecorder();
  const baseEnv = {
    PATH: `${recorder.bin}:${process.env.PATH}`,
    KIMI_API_KEY: 'sk-test-e2e-0123456789abcdef',
    NORVA_KIMI_BASE_URL: model.url,
    NORVA_CDP_URL: agentBrowser.httpUrl,
    // The connect guide looks for the browser's DevToolsActivePort here.
    NORVA_CHROME_USER_DATA_DIR: agentBrowser.userDataDir,
    ...env,
  };
  return { scene, model, agentBrowser, proxy, recorder, env: baseEnv };
}

// A window with a profile on disk, as the application's own window has: its
// web storage outlives the browser, so a later window on the same origin finds
// it again.
export async function launchProfileWindow(userDataDir, size = { width: 1180, height: 860 }) {
  return chromium.launchPersistentContext(userDataDir, { executablePath: chromiumPath, args: browserArgs, viewport: size });
}
