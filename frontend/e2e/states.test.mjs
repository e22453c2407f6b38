// What a task waits for and why a start fails, and a narrow window, end to
// end: the page of a real norva, an own-key model scripted on loopback and an
// agent browser.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import https from 'node:https';
import { dirname, join, resolve } from 'node:path';
import { after, afterEach, before, describe } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { it, launchPageBrowser, missingPrerequisite, ownKeyScene, screenshot, typeAndSend, until } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const fixtures = resolve(here, '../../testing/fixtures/sites');
const skip = missingPrerequisite() ?? false;
let browser;
let scene;

before(async () => {
  if (!skip) browser = await launchPageBrowser();
});
after(async () => {
  await browser?.close();
});
afterEach(async () => {
  await scene?.close();
  scene = null;
});

const run = promisify(execFile);

// Xiaohongshu's explore page over HTTPS on loopback (a certificate of its
// own, which the agent browser is told to accept), signed out until `signIn`:
// the page asks the server for the state while it stays open, as the site
// shows a sign-in without a reload.
async function xiaohongshu(dir) {
  await mkdir(dir, { recursive: true });
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.pem');
  await run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1',
    '-subj', '/CN=www.xiaohongshu.com', '-keyout', key, '-out', cert]);
  const page = await readFile(join(fixtures, 'xhs', 'explore_login_flip.html'), 'utf8');
  const site = { login: 'out' };
  const server = https.createServer({ key: await readFile(key), cert: await readFile(cert) }, (request, response) => {
    if (request.url.startsWith('/api/fixture/xhs-login')) {
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify({ login: site.login }));
      return;
    }
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(page.replace('{{LOGIN}}', site.login));
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  site.port = server.address().port;
  site.close = () =>
    new Promise((done) => {
      server.close(done);
      server.closeAllConnections();
    });
  site.signIn = () => {
    site.login = 'in';
  };
  return site;
}

// The first task of the list, as a person opens it (in a narrow window the
// list is behind its toggle).
async function openTaskFromList(page) {
  if (!(await page.isVisible('.task-row-open'))) await page.click('#sidebar-toggle');
  await page.click('.task-row-open');
}

async function openActivity(page) {
  if (await page.$('.activity-toggle[aria-expanded="false"]')) await page.click('.activity-toggle');
  await page.waitForSelector('.activity--transcript');
}

const rowsOf = (page, selector) => page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent));
const noticeText = (page) => page.textContent('.task-sign-in-notice').catch(() => null);

describe('states', { skip }, () => {
  it('keeps the sign-in request in view while the task waits: live with the activity folded and open, after a reload and in a second window; gone after the wait, its row kept', async () => {
    const site = await xiaohongshu(join(process.env.TMPDIR ?? '/tmp', `norva-e2e-xhs-${process.pid}`));
    const setup = await ownKeyScene(
      [
        { held: true, tool_calls: [{ id: 'call_wait', name: 'wait_for_login', arguments: { timeout_seconds: 300 } }] },
        { held: true, text: '已登录小红书，继续查找。' },
      ],
      {},
      { agentBrowserArgs: [`--host-resolver-rules=MAP * 127.0.0.1:${site.port}`, '--ignore-certificate-errors'] },
    );
    scene = setup.scene;
    scene.onClose(site.close);
    const norva = await scene.startNorva(setup.env);
    await norva.invoke('cdp_connect');
    await norva.invoke('config_set', { key: 'browser.action_speeds.xhs', value: 'instant' });
    const page = await scene.openPage(browser, norva, { size: { width: 1280, height: 800 }, sources: ['xhs'] });

    await typeAndSend(page, '找几篇咖啡店的笔记');
    await until(async () => setup.model.requests.length === 1, 'the model was not asked');
    // Folded before the request comes.
    await page.waitForSelector('.activity-toggle[aria-expanded="true"]');
    await page.click('.activity-toggle');
    await page.waitForSelector('.activity-toggle[aria-expanded="false"]');
    setup.model.push({ release: true });
    const sentence = '当前 chrome 尚未登录 小红书。请在已连接的 chrome 中完成登录，登录后任务会继续。';
    await until(async () => (await noticeText(page)) === sentence, 'no sign-in notice with the activity folded');
    assert.equal(await page.$('.activity--transcript'), null, 'the activity opened by itself');
    await screenshot(page, 'e2e-sign-in-folded-zh');

    // Open: the waiting call has no result row.
    await page.click('.activity-toggle');
    await page.waitForSelector('.activity--transcript');
    assert.equal(await noticeText(page), sentence);
    assert.deepEqual(await rowsOf(page, '.act-row--tool_result'), []);

    // A reload, and a second window in English, read the stored events.
    await page.reload();
    await page.click('.task-row-open');
    await page.waitForSelector('.task-sign-in-notice');
    assert.equal(await noticeText(page), sentence);
    const second = await scene.openPage(browser, norva, { language: 'en', size: { width: 390, height: 844 }, sources: ['xhs'] });
    await openTaskFromList(second);
    await second.waitForSelector('.task-sign-in-notice');
    assert.match(await noticeText(second), /^Xiaohongshu is signed out in the connected Chrome\. Sign in there/);
    await openActivity(second);
    assert.deepEqual(await rowsOf(second, '.act-row--tool_result'), [], 'a result row for a call that has not returned');
    await screenshot(second, 'e2e-sign-in-second-window-en');

    // Signed in: the notice goes in both windows; the request stays in the
    // record as its row, and the wait has one result.
    site.signIn();
    await until(async () => setup.model.requests.length === 2, 'the wait did not end');
    for (const view of [page, second]) {
      await until(async () => (await view.$('.task-sign-in-notice')) === null, 'the notice stayed after the wait');
      await openActivity(view);
      await until(async () => (await rowsOf(view, '.act-row--tool_result')).length === 1, 'not one result row for the wait');
      assert.equal((await rowsOf(view, '.act-row--sign-in')).length, 1);
    }
    assert.match((await rowsOf(page, '.act-row--sign-in'))[0], /尚未登录 小红书/);
    setup.model.push({ release: true });
    await until(async () => (await page.$('.conv-answer')) !== null, 'no answer');
    await screenshot(page, 'e2e-sign-in-ended-zh');
  });
});
