// Drives the built front end in Debian's Chromium against the loopback stand-in.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { after, before, beforeEach, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { recordPolicyViolations, startFakeBackend } from './fake_backend.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(here, '../../dist');
const shots = resolve(here, '../../test-results/screenshots');
const chromiumPath = process.env.NORVA_CHROMIUM ?? '/usr/bin/chromium';

let browser;
// Content-Security-Policy violations of every page of the file: none expected.
const policyViolations = [];
let backend;
let page;
let consoleLines;

async function openPage({ language = 'zh', size = { width: 1180, height: 860 }, prepare } = {}) {
  backend = await startFakeBackend({ dist });
  if (prepare) await prepare(backend);
  const context = await browser.newContext({ viewport: size });
  await recordPolicyViolations(context, policyViolations);
  await context.addInitScript((lang) => window.localStorage.setItem('norva-language', lang), language);
  page = await context.newPage();
  consoleLines = [];
  page.on('console', (message) => consoleLines.push(message.text()));
  await page.goto(`${backend.url}/#k=${backend.key}`);
  await page.waitForSelector('.shell');
  return page;
}

// Kept as CI artifacts for eye checks: each view at the window's size and narrow.
async function shot(name) {
  await mkdir(shots, { recursive: true });
  const size = page.viewportSize();
  await page.screenshot({ path: join(shots, `${name}-${size.width}.png`) });
  if (size.width === 700) return;
  await page.setViewportSize({ width: 700, height: 760 });
  await page.screenshot({ path: join(shots, `${name}-700.png`) });
  await page.setViewportSize(size);
}

async function until(check, message) {
  for (let i = 0; i < 400; i += 1) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  assert.fail(message);
}

async function typeAndSend(text) {
  await page.fill('#composer-input', text);
  await page.press('#composer-input', 'Enter');
}

before(async () => {
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
});

beforeEach(async () => {
  await page?.context().close();
  await backend?.close();
  page = null;
  backend = null;
});

after(async () => {
  assert.deepEqual(policyViolations, [], 'the page broke its Content-Security-Policy');
  await page?.context().close();
  await backend?.close();
});

describe('shell', () => {
  it('starts empty in Chinese, masks the form behind the connect guide and follows it to connected', async () => {
    await openPage();
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    assert.equal(new URL(page.url()).hash, '');
    const traces = [
      await page.content(),
      await page.evaluate(() => JSON.stringify({ ...window.localStorage }) + history.length),
      ...consoleLines,
    ];
    assert.ok(!traces.some((trace) => trace.includes(backend.key)), 'the launch key leaked');
    // The tab keeps it for reloads, in its session storage only.
    assert.deepEqual(await page.evaluate(() => ({ ...window.sessionStorage })), { 'norva-session-key': backend.key });
    assert.match(await page.textContent('.sidebar'), /0 个任务/);
    assert.match(await page.textContent('.compose-pane'), /想让 norva 研究什么？/);
    assert.ok(await page.$('.compose-form-stack.is-masked .connect-overlay'));
    await until(async () => backend.callsOf('cdp_remote_debugging_status').length > 0, 'no setup poll');
    await shot('overlay-zh');

    backend.debuggingStatus = 'ready';
    await until(async () => (await page.textContent('.connect-setup-step.is-complete .connect-setup-index')) === '✓', 'step 1 not done');
    await page.click('#overlay-chrome-connect');
    await until(async () => !(await page.$('.connect-overlay')), 'overlay stayed');
    assert.equal(backend.callsOf('cdp_connect').length, 1);
    assert.equal(await page.$('.is-masked'), null);
    const polls = backend.callsOf('cdp_remote_debugging_status').length;
    await page.waitForTimeout(1300);
    assert.equal(backend.callsOf('cdp_remote_debugging_status').length, polls, 'still polling after connecting');
    await shot('empty-shell-zh');

    await page.click('#sidebar-toggle');
    assert.equal(await page.$('.sidebar'), null);
    assert.equal(await page.getAttribute('#sidebar-toggle', 'aria-expanded'), 'false');
    await shot('collapsed-sidebar-zh');
    await page.click('#composer-sources-toggle');
    await shot('open-chooser-zh');
  });

  it('with a managed profile shows the auto-connect hint and never polls', async () => {
    await openPage({ prepare: (b) => (b.config.chrome_source = 'managed') });
    assert.match(await page.textContent('.composer'), /发送时会自动连接 chrome。/);
    assert.equal(await page.$('.connect-overlay'), null);
    await page.waitForTimeout(1200);
    assert.equal(backend.callsOf('cdp_remote_debugging_status').length, 0);
  });

  it('runs a task from the composer, patches live rows in place and adds a turn for a reply', async () => {
    await openPage({ prepare: (b) => (b.browserStatus = { state: 'connected', managed: false }) });
    await typeAndSend('东京的咖啡馆');
    await until(async () => (await page.textContent('.conv-status'))?.includes('排队中'), 'not queued');
    const [start] = backend.callsOf('agent_task_start');
    assert.deepEqual(start.args, { task: '东京的咖啡馆', sites: ['auto'], provider: 'openai', model: 'gpt-test' });
    const taskId = [...backend.tasks.keys()][0];

    backend.taskEvent(taskId, 'started', 'started', { run_id: 'run-1', task: '东京的咖啡馆', model: 'gpt-test' }, { status: 'running', started_at: Date.now() });
    await until(async () => (await page.textContent('.conv-status'))?.includes('运行中'), 'not running');
    await page.evaluate(() => document.querySelector('.thread').setAttribute('data-marker', 'kept'));
    backend.taskEvent(taskId, 'step', 'step 1', { step: 1 });
    backend.taskEvent(taskId, 'tool_call', 'search cafés', { id: 'c1', step: 1, name: 'search' });
    backend.taskEvent(taskId, 'tool_progress', 'progress', { id: 'c1', phase: 'read', current: 1, total: 5 });
    backend.taskEvent(taskId, 'tool_progress', 'progress', { id: 'c1', phase: 'read', current: 4, total: 5 });
    await until(async () => (await page.textContent('.act-row--tool_progress'))?.includes('4/5'), 'progress not patched');
    assert.equal((await page.$$('.act-row--tool_progress')).length, 1);
    assert.equal((await page.$$('.act-row--tool_call')).length, 1);
    assert.equal(await page.getAttribute('.thread', 'data-marker'), 'kept', 'the thread was redrawn');
    assert.ok(await page.$('.activity > .act-row--working:last-child'));
    await shot('running-turn-zh');

    backend.taskEvent(taskId, 'assistant', '推荐三家店。', { step: 2 });
    backend.taskEvent(taskId, 'done', 'done', { steps: 2, duration_ms: 61_000, input_tokens: 12_000, output_tokens: 800 });
    backend.taskEvent(taskId, 'completed', 'task completed', {}, {
      status: 'completed',
      final_text: '推荐三家店。',
      finished_at: Date.now(),
      steps: 2,
      input_tokens: 12_000,
      output_tokens: 800,
      estimated_cost: 0.129,
      cost_currency: 'USD',
    });
    await until(async () => (await page.$('.conv-answer')) !== null, 'no answer');
    assert.equal(await page.textContent('.conv-answer'), '推荐三家店。');
    assert.match(await page.textContent('.conv-meta'), /gpt-test/);
    assert.match(await page.textContent('.conv-meta'), /输入 12K \/ 输出 800 tokens/);
    assert.equal(await page.textContent('.task-row-glyph-completed'), '✓');
    assert.equal((await page.textContent('.thread')).match(/推荐三家店/g).length, 1);

    await typeAndSend('再多推荐两家');
    await until(async () => backend.callsOf('agent_task_reply').length === 1, 'no reply sent');
    assert.deepEqual(backend.callsOf('agent_task_reply')[0].args, { taskId, message: '再多推荐两家', sites: ['auto'] });
    await until(async () => (await page.textContent('.conv-status'))?.includes('排队中'), 'reply not queued');
    backend.taskEvent(taskId, 'started', 'started', { task: '再多推荐两家', model: 'gpt-test' }, { status: 'running', started_at: Date.now() });
    backend.taskEvent(taskId, 'assistant', '另外两家。');
    backend.taskEvent(taskId, 'done', 'done', { steps: 1 });
    backend.taskEvent(taskId, 'completed', 'task completed', {}, { status: 'completed', final_text: '另外两家。', finished_at: Date.now() });
    await until(async () => (await page.$$('.turn')).length === 2 && (await page.$$('.conv-answer')).length === 2, 'no second turn');
    assert.deepEqual(await page.$$eval('.conv-answer', (nodes) => nodes.map((n) => n.textContent)), ['推荐三家店。', '另外两家。']);
    await shot('two-turn-thread-zh');
  });

  it('stops a task, then deletes it through the dialog with one command', async () => {
    await openPage({
      language: 'zh',
      prepare: (b) => {
        b.browserStatus = { state: 'connected', managed: false };
        b.addTask({ task: '较早的任务', status: 'completed', final_text: '好', created_at: Date.now() - 90_000_000 });
        b.addTask({ task: '运行中的任务', status: 'running', started_at: Date.now() });
      },
    });
    await page.click('.task-row-open >> text=运行中的任务');
    assert.equal((await page.$$('.task-row-delete')).length, 1, 'an active row offers delete');
    await page.click('#composer-stop');
    await until(async () => (await page.textContent('.conv-status'))?.includes('已取消'), 'not cancelled');
    const head = await page.textContent('.conversation-head__actions');
    assert.match(head, /继续/);
    assert.match(head, /删除/);
    assert.equal((await page.$$('.task-row-delete')).length, 2);
    await shot('history-glyphs-zh');

    await page.click('.conversation-head__actions [data-delete-task]');
    assert.ok(await page.$('.confirm-dialog'));
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'confirm-delete-keep');
    await shot('delete-dialog-zh');
    await page.keyboard.press('Escape');
    assert.equal(await page.$('.confirm-dialog'), null);
    await page.click('.conversation-head__actions [data-delete-task]');
    await page.mouse.click(700, 120);
    assert.equal(await page.$('.confirm-dialog'), null, 'scrim click kept the dialog');
    await page.click('.conversation-head__actions [data-delete-task]');
    await page.dblclick('#confirm-delete-commit');
    await until(async () => !(await page.textContent('.sidebar')).includes('运行中的任务'), 'task not removed');
    assert.equal(backend.callsOf('agent_task_delete').length, 1);
    assert.match(await page.textContent('.sidebar'), /1 个任务/);
    assert.match(await page.textContent('.conversation-head'), /较早的任务/);
  });

  it('shows an interrupted task and continues it with the resume prompt', async () => {
    await openPage({
      prepare: (b) => {
        b.browserStatus = { state: 'connected', managed: false };
        b.addTask({ task: '被中断的任务', status: 'interrupted', error: '[task interrupted: app was closed before this task finished]' });
      },
    });
    await page.click('.task-row-open');
    assert.match(await page.textContent('.conv-status'), /已中断/);
    assert.equal(await page.textContent('.conv-error'), '应用在任务完成前已关闭。');
    await page.click('[data-resume-task]');
    await until(async () => backend.callsOf('agent_task_reply').length === 1, 'no resume');
    assert.match(backend.callsOf('agent_task_reply')[0].args.message, /^继续刚才中断的任务。/);
  });

  it('reports start failures under the composer: a preflight refusal in the window\'s language with its code, other errors as they came', async () => {
    await openPage({ prepare: (b) => (b.browserStatus = { state: 'connected' }) });
    backend.startFailure = '{"code":"preflight_auth","detail":"sign in before using Norva Agent"}';
    await typeAndSend('需要登录');
    await page.waitForSelector('.composer__refusal');
    assert.equal(await page.textContent('.composer__refusal-message'), '当前 norva 账号尚未登录。请先登录账号，然后重新发送任务。');
    assert.match(await page.textContent('.composer__refusal-meta'), /错误码：preflight_auth/);
    assert.equal(await page.$('.runtime-error-notice'), null);
    await shot('notice-zh');

    backend.startFailure = 'select at least one platform';
    await page.press('#composer-input', 'Enter');
    await until(async () => (await page.textContent('.composer__refusal-message').catch(() => '')) === 'select at least one platform', 'no error line');
    assert.equal(await page.inputValue('#composer-input'), '需要登录');
    assert.ok(!consoleLines.some((line) => line.includes('sign in before using Norva Agent') && !line.includes('failed:')));
  });

  it('shows one notice per request id for model API errors of a task off screen, and the card alone once it is opened', async () => {
    await openPage({
      prepare: (b) => {
        b.browserStatus = { state: 'connected' };
        b.addTask({ task: '认证失败', status: 'running', started_at: Date.now() });
      },
    });
    const taskId = [...backend.tasks.keys()][0];
    const text = 'API error: openai API error | status=401 | request_id=req_1';
    // As the back end sends a model call's failure: its code beside the line.
    const coded = { code: 'model.authentication_error', params: { provider: 'openai', status: 401, request_id: 'req_1' } };
    backend.taskEvent(taskId, 'api_error', text, { step: 1, message: 'bad key', coded });
    await page.waitForSelector('.runtime-error-notice');
    assert.match(await page.textContent('.runtime-error-notice'), /模型认证失败/);
    await page.click('[data-runtime-error-dismiss]');
    backend.taskEvent(taskId, 'api_error', text, { step: 1, message: 'bad key', coded });
    await page.waitForTimeout(400);
    assert.equal(await page.$('.runtime-error-notice'), null, 'repeated notice within 30 s');
    await page.click('.task-row-open');
    const ended = { ...coded, params: { ...coded.params, request_id: 'req_2' } };
    backend.taskEvent(taskId, 'failed', 'API error: openai API error | status=401 | request_id=req_2', { coded: ended }, {
      status: 'failed',
      error: text,
      error_coded: coded,
      finished_at: Date.now(),
    });
    await until(async () => (await page.$('.task-api-error-card')) !== null, 'no card');
    assert.match(await page.textContent('.task-api-error-card'), /模型认证失败/);
    assert.equal(await page.$('.runtime-error-notice'), null, 'a notice besides the card of the task on screen');
  });

  it('opens web links once through the back end and never navigates', async () => {
    await openPage();
    const before = page.url();
    await page.evaluate(() => {
      const host = document.createElement('div');
      host.innerHTML =
        '<a id="web" href="HTTPS://example.test/a?b=1">web</a><a id="mail" href="mailto:x@example.test">mail</a>' +
        '<a id="rel" href="/elsewhere">rel</a><a id="frag" href="#here">frag</a>';
      document.body.appendChild(host);
    });
    await page.click('#web');
    await page.click('#mail');
    await page.click('#rel');
    await page.click('#frag');
    await page.waitForTimeout(300);
    assert.deepEqual(
      backend.callsOf('open_external').map((call) => call.args),
      [{ url: 'https://example.test/a?b=1' }],
    );
    assert.equal(page.url().split('#')[0], before.split('#')[0]);
    assert.equal(new URL(page.url()).hash, '#here');
    assert.equal(page.context().pages().length, 1);
  });

  it('reloads tasks after the event stream drops', async () => {
    await openPage({ prepare: (b) => (b.browserStatus = { state: 'connected' }) });
    await until(async () => backend.streams.size === 1, 'no stream');
    const lists = backend.callsOf('agent_task_list').length;
    backend.addTask({ task: '断线期间的任务', status: 'completed', final_text: 'ok' });
    backend.dropStreams();
    await until(async () => (await page.textContent('.sidebar')).includes('断线期间的任务'), 'not reloaded');
    assert.ok(backend.callsOf('agent_task_list').length > lists);
    assert.equal(backend.streams.size, 1);
  });

  it('draws the English face', async () => {
    await openPage({ language: 'en', prepare: (b) => (b.browserStatus = { state: 'connected' }) });
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.match(await page.textContent('.compose-pane'), /what should norva research\?/);
    assert.match(await page.textContent('.sidebar'), /0 tasks/);
    await shot('empty-shell-en');
    await page.click('#composer-sources-toggle');
    await shot('open-chooser-en');
  });
});
