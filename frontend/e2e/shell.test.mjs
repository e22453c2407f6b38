// The shell end to end: the connect guide against a real debuggable
// Chromium, links through the xdg-open stand-in, the hosted model signed out,
// and the views kept as screenshots.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { describe } from 'node:test';
import { browser, it, killProcessesNaming, ownKeyScene, pageSuite, Scene, screenshot, typeAndSend, until } from './harness.mjs';

const { skip } = pageSuite();

function countRequests(page, command) {
  const seen = { count: 0 };
  page.on('request', (request) => {
    if (request.url().endsWith(`/ipc/${command}`)) seen.count += 1;
  });
  return seen;
}

describe('shell', { skip }, () => {
  it('masks the form until a debuggable Chromium runs, completes step 1 and connects', async () => {
    const scene = new Scene();
    const profile = scene.path('user-chrome');
    await mkdir(profile, { recursive: true });
    const norva = await scene.startNorva({ NORVA_CHROME_USER_DATA_DIR: profile, NORVA_CDP_URL: undefined });
    const page = await scene.openPage(browser, norva);
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    assert.match(await page.textContent('.sidebar'), /0 个任务/);
    assert.match(await page.textContent('.compose-pane'), /想让 norva 研究什么？/);
    await page.waitForSelector('.compose-form-stack.is-masked .connect-overlay');
    assert.equal(await page.$('.connect-setup-step.is-complete'), null, 'step 1 done without a browser');
    await screenshot(page, 'e2e-overlay-zh');

    await scene.startDebuggableChromium(profile);
    await until(
      async () => (await page.textContent('.connect-setup-step.is-complete .connect-setup-index').catch(() => '')) === '✓',
      'step 1 not done',
    );
    await page.click('#overlay-chrome-connect');
    await until(async () => (await page.$('.connect-overlay')) === null, 'the guide stayed');
    assert.equal(await page.$('.is-masked'), null);
    const polls = countRequests(page, 'cdp_remote_debugging_status');
    await page.waitForTimeout(1500);
    assert.equal(polls.count, 0, 'still polling after connecting');
    await screenshot(page, 'e2e-empty-shell-zh');
    await page.click('#sidebar-toggle');
    assert.equal(await page.$('.sidebar'), null);
    await screenshot(page, 'e2e-collapsed-sidebar-zh');
    await page.click('#sidebar-toggle');
    await page.click('#composer-sources-toggle');
    await screenshot(page, 'e2e-open-chooser-zh');
  });

  it('with a managed profile connects on its own, never polls, and offers to reconnect on sending', async () => {
    const setup = await ownKeyScene();
    const scene = setup.scene;
    await mkdir(join(scene.home, '.norva'), { recursive: true });
    await writeFile(join(scene.home, '.norva', 'config.json'), JSON.stringify({ chrome: { profile: 'managed' } }));
    const norva = await scene.startNorva({ ...setup.env, NORVA_CDP_URL: undefined, NORVA_CHROME_USER_DATA_DIR: undefined });
    const page = await scene.openPage(browser, norva);
    const polls = countRequests(page, 'cdp_remote_debugging_status');
    await until(async () => (await norva.invoke('cdp_status')).state === 'connected', 'the managed browser was not connected');
    assert.equal(await page.$('.connect-overlay'), null);
    // The managed browser goes away: the composer says sending reconnects.
    const profile = join(scene.home, '.norva', 'chrome-profile');
    assert.ok(killProcessesNaming(`--user-data-dir=${profile}`).length > 0, 'no managed browser process');
    await until(async () => /发送时会自动连接 chrome。/.test(await page.textContent('.composer')), 'no auto-connect hint');
    assert.equal(await page.$('.connect-overlay'), null);
    await page.waitForTimeout(1500);
    assert.equal(polls.count, 0, 'a managed profile polled for the debugging port');
  });

  it('opens a web link once through xdg-open, a mail link nowhere, and never navigates', async () => {
    const setup = await ownKeyScene();
    const scene = setup.scene;
    const norva = await scene.startNorva(setup.env);
    const page = await scene.openPage(browser, norva);
    const before = page.url();
    const navigations = page.navigations;
    await page.evaluate(() => {
      const host = document.createElement('div');
      host.innerHTML =
        '<a id="web" href="HTTPS://example.test/a?b=1">web</a><a id="mail" href="mailto:x@example.test">mail</a>' +
        '<a id="rel" href="/elsewhere">rel</a>';
      document.body.appendChild(host);
    });
    await page.click('#web');
    await page.click('#mail');
    await page.click('#rel');
    await until(async () => (await setup.recorder.opened()).length > 0, 'xdg-open was not run');
    await page.waitForTimeout(800);
    assert.deepEqual(await setup.recorder.opened(), ['https://example.test/a?b=1']);
    assert.equal(page.url(), before);
    assert.equal(page.navigations, navigations, 'the window navigated');
    assert.equal(page.context().pages().length, 1);
  });

  it('signed out on the hosted model, a task cannot start and says why under the composer, past five seconds', async () => {
    const scene = new Scene();
    const cloud = await scene.startCloud();
    const agentBrowser = await scene.startDebuggableChromium();
    const norva = await scene.startNorva({
      NORVA_CLOUD_BASE_URL: cloud,
      NORVA_CDP_URL: agentBrowser.httpUrl,
      NORVA_CHROME_USER_DATA_DIR: agentBrowser.userDataDir,
    });
    await norva.invoke('cdp_connect');
    const page = await scene.openPage(browser, norva);
    await page.clock.install();
    await typeAndSend(page, '需要登录的任务');
    await page.waitForSelector('.composer__refusal');
    assert.equal(await page.textContent('.composer__refusal-message'), '当前 norva 账号尚未登录。请先登录账号，然后重新发送任务。');
    assert.match(await page.textContent('.composer__refusal-meta'), /错误码：preflight_auth/);
    assert.equal(await page.$('.runtime-error-notice'), null);
    await screenshot(page, 'e2e-notice-zh');
    await page.clock.fastForward(6000);
    assert.ok(await page.locator('.composer__refusal').isVisible());
    assert.equal(await page.inputValue('#composer-input'), '需要登录的任务');
  });

  it('signed in, the hosted model passes the start checks', async () => {
    const scene = new Scene();
    const cloud = await scene.startCloud();
    const agentBrowser = await scene.startDebuggableChromium();
    await mkdir(join(scene.home, '.norva'), { recursive: true });
    const account = { device_id: 'device-1', device_token: 'token-1', user_id: 'user-1', phone: '+8613800000000', status: 'active' };
    await writeFile(join(scene.home, '.norva', 'auth.json'), JSON.stringify({ norva_pro: account }));
    const norva = await scene.startNorva({
      NORVA_CLOUD_BASE_URL: cloud,
      NORVA_CDP_URL: agentBrowser.httpUrl,
      NORVA_CHROME_USER_DATA_DIR: agentBrowser.userDataDir,
    });
    await norva.invoke('cdp_connect');
    const page = await scene.openPage(browser, norva);
    const starts = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/ipc/agent_task_start')) starts.push(JSON.parse(request.postData()));
    });
    await typeAndSend(page, '登录后的任务');
    await until(async () => (await page.textContent('.sidebar')).includes('1 个任务'), 'the task did not start');
    assert.equal(starts.length, 1);
    assert.equal(starts[0].provider, 'norva');
    const notice = await page.textContent('.runtime-error-notice').catch(() => '');
    assert.doesNotMatch(notice, /preflight_auth/);
  });

  it('draws the English face', async () => {
    const setup = await ownKeyScene();
    const scene = setup.scene;
    const norva = await scene.startNorva(setup.env);
    await norva.invoke('cdp_connect');
    const page = await scene.openPage(browser, norva, { language: 'en' });
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.match(await page.textContent('.compose-pane'), /what should norva research\?/);
    assert.match(await page.textContent('.sidebar'), /0 tasks/);
    await screenshot(page, 'e2e-empty-shell-en');
    await page.click('#composer-sources-toggle');
    await screenshot(page, 'e2e-open-chooser-en');
  });
});
