// The window as a user meets it: opened from the launch address with nothing
// seeded, reloaded, opened again by a second start, kept across restarts of
// norva, at three widths, across norva stopping and coming back, and beside
// another instance's window in the same browser.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { describe } from 'node:test';
import {
  browser,
  it,
  launchProfileWindow,
  ownKeyScene,
  pageSuite,
  Scene,
  screenshot,
  screenshotsDir,
  sessionCookieName,
  typeAndSend,
  until,
} from './harness.mjs';

const { skip } = pageSuite();

// A browser context of the page browser, closed with `scene`.
async function newContext(scene, size = { width: 1180, height: 860 }) {
  const context = await browser.newContext({ viewport: size });
  scene.onClose(() => context.close());
  return context;
}

// Picks X as the only source through the composer's chooser, as a user does
// (this build has no agent tools for the automatic choice's Xiaohongshu).
async function chooseX(page) {
  if (await page.isHidden('#composer-source-options')) await page.click('#composer-sources-toggle');
  await page.check('[data-composer-site="x"]');
  if (await page.isChecked('[data-composer-site="auto"]')) await page.uncheck('[data-composer-site="auto"]');
}

// Connects the agent browser; the form is usable once the guide is gone.
async function connect(norva, page) {
  await norva.invoke('cdp_connect');
  await until(async () => (await page.$('.connect-overlay')) === null, 'the connect guide stayed');
}

const statusText = (page) => page.textContent('.conv-status').catch(() => '');

describe('window', { skip }, () => {
  it('keeps the task list and live events across a reload, with nothing seeded', async () => {
    const setup = await ownKeyScene([
      { tool_calls: [{ id: 'c1', name: 'look_up_cafes', arguments: { city: 'Tokyo' } }] },
      { held: true, text: '重载之后的回答。' },
    ]);
    const scene = setup.scene;
    const norva = await scene.startNorva(setup.env, { session: false });
    const page = await scene.openLaunchedPage(await newContext(scene), norva);
    assert.ok(norva.key, 'the page kept no session key');
    assert.ok(!page.url().includes(norva.key), 'the key stayed in the address');
    await connect(norva, page);
    await chooseX(page);
    await typeAndSend(page, '重载前开始的任务');
    await until(async () => setup.model.requests.length === 2, 'the model was not asked twice');
    await until(async () => (await page.$$('.act-row--tool_call')).length === 1, 'no live tool row');

    await page.reload();
    await page.waitForSelector('.shell');
    assert.match(await page.textContent('.sidebar'), /1 个任务/);
    await page.click('.task-row-open');
    await until(async () => /运行中/.test(await statusText(page)), 'the task is not shown running after the reload');
    await until(async () => (await page.$$('.act-row--tool_call')).length === 1, 'the tool row is gone after the reload');
    // Live events still arrive: the held answer comes through the stream.
    setup.model.push({ release: true });
    await until(async () => (await page.textContent('.conv-answer').catch(() => '')) === '重载之后的回答。', 'no answer after the reload');
    assert.equal(await page.evaluate(() => window.localStorage.getItem('norva-session-key')), null);
    assert.ok(!page.url().includes(norva.key), 'the key came back into the address');
  });

  it('a second start prints a fresh launch address of the running norva and exits 0', async () => {
    const setup = await ownKeyScene();
    const scene = setup.scene;
    const norva = await scene.startNorva(setup.env, { session: false });
    const context = await newContext(scene);
    await scene.openLaunchedPage(context, norva);

    const second = await scene.runNorvaAgain(setup.env);
    assert.equal(second.code, 0, second.stderr);
    const fresh = /http:\/\/127\.0\.0\.1:\d+\/launch\?k=[0-9a-f]+/.exec(second.stdout)?.[0];
    assert.ok(fresh, `no launch address in: ${second.stdout}`);
    assert.equal(new URL(fresh).origin, norva.origin);
    assert.notEqual(fresh, norva.launchUrl);

    // The used address explains itself in both languages.
    const used = await context.newPage();
    await used.goto(norva.launchUrl);
    assert.match(await used.textContent('body'), /already used/);
    assert.match(await used.textContent('body'), /此启动地址已经使用过/);
    await screenshot(used, 'e2e-launch-used');
    // The fresh one opens the running norva's window.
    const opened = await scene.openLaunchedPage(await newContext(scene), { ...norva, launchUrl: fresh });
    assert.match(await opened.textContent('.sidebar'), /0 个任务/);
  });

  it('keeps language and sources across a restart of norva and its window', async () => {
    const setup = await ownKeyScene();
    const scene = setup.scene;
    const profile = scene.path('window-profile');
    const first = await scene.startNorva(setup.env, { session: false });
    let window = await launchProfileWindow(profile);
    scene.onClose(() => window.close());
    let page = await scene.openLaunchedPage(window, first);
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    await connect(first, page);
    await page.click('#settings-toggle');
    await page.click('[data-settings-lang="en"]');
    await until(async () => (await page.getAttribute('html', 'lang')) === 'en', 'the language did not change');
    await page.click('.compose-pane', { position: { x: 5, y: 5 } });
    await chooseX(page);
    await window.close();
    assert.equal((await first.stop()).code, 0);

    const second = await scene.startNorva(setup.env, { session: false });
    assert.equal(second.origin, first.origin, 'the restarted norva changed its port');
    window = await launchProfileWindow(profile);
    page = await scene.openLaunchedPage(window, second);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    await connect(second, page);
    assert.match(await page.textContent('.compose-pane'), /what should norva research\?/);
    if (await page.isHidden('#composer-source-options')) await page.click('#composer-sources-toggle');
    assert.equal(await page.isChecked('[data-composer-site="x"]'), true);
    assert.equal(await page.isChecked('[data-composer-site="auto"]'), false);
  });

  it('keeps the send and delete buttons in view at 640, 800 and 1280 pixels with a 300-character prompt', async () => {
    const setup = await ownKeyScene([{ text: '好的。' }]);
    const scene = setup.scene;
    const norva = await scene.startNorva(setup.env, { session: false });
    const page = await scene.openLaunchedPage(await newContext(scene), norva);
    await connect(norva, page);
    await chooseX(page);
    const prompt = '比较东京、京都和大阪的独立咖啡馆，'.repeat(20).slice(0, 300);
    assert.equal(prompt.length, 300);
    await typeAndSend(page, prompt);
    await until(async () => (await page.$('.conv-answer')) !== null, 'no answer');
    // Finished: the composer offers send again (not stop) and the head its delete.
    await page.waitForSelector('#composer-send');
    await page.waitForSelector('.conversation-head__actions [data-delete-task]');
    await mkdir(screenshotsDir, { recursive: true });
    for (const width of [640, 800, 1280]) {
      const height = 800;
      await page.setViewportSize({ width, height });
      for (const selector of ['#composer-send', '.conversation-head__actions [data-delete-task]']) {
        // The finished task's last events can still redraw the composer and
        // the head after the answer appears: measure the element once it is
        // drawn again at this width.
        const element = page.locator(selector);
        await element.waitFor({ state: 'visible' });
        const box = await element.boundingBox();
        assert.ok(box, `${selector} not drawn at ${width}`);
        assert.ok(box.x >= 0 && box.x + box.width <= width, `${selector} outside at ${width}: ${JSON.stringify(box)}`);
        assert.ok(box.y >= 0 && box.y + box.height <= height, `${selector} outside at ${width}: ${JSON.stringify(box)}`);
      }
      const title = await page.$eval('.conversation-head__title', (node) => ({
        cut: node.scrollWidth > node.clientWidth,
        overflow: getComputedStyle(node).textOverflow,
      }));
      assert.deepEqual(title, { cut: true, overflow: 'ellipsis' });
      assert.ok(
        await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
        `the page scrolls sideways at ${width}`,
      );
      await page.screenshot({ path: `${screenshotsDir}/e2e-long-prompt-${width}.png` });
    }
  });

  it('with the hosted browser chosen and no cloud service, a task says the cloud service is not configured', async () => {
    const setup = await ownKeyScene();
    const scene = setup.scene;
    await mkdir(join(scene.home, '.norva'), { recursive: true });
    await writeFile(join(scene.home, '.norva', 'config.json'), JSON.stringify({ chrome: { profile: 'remote' } }));
    const norva = await scene.startNorva({ ...setup.env, NORVA_CDP_URL: undefined, NORVA_CHROME_USER_DATA_DIR: undefined });
    const page = await scene.openPage(browser, norva);
    await typeAndSend(page, '云端浏览器的任务');
    // The task is on screen: its card says it, and no notice.
    await page.waitForSelector('.task-api-error-card', { timeout: 45_000 });
    const card = await page.textContent('.task-api-error-card');
    assert.match(card, /norva 云服务未配置，无法使用云端浏览器/);
    assert.doesNotMatch(card, /检查网络/);
    assert.equal(await page.textContent('.runtime-error-notice').catch(() => null), null);
  });

  it('keeps two instances working in one browser, and a window whose session went stale says so', async () => {
    const scene = new Scene();
    const other = new Scene();
    scene.onClose(() => other.close());
    const first = await scene.startNorva({}, { session: false });
    const second = await other.startNorva({}, { session: false });
    assert.notEqual(first.origin, second.origin);
    // Tabs of one browser: one cookie jar for both instances.
    const context = await newContext(scene);
    const firstPage = await scene.openLaunchedPage(context, first);
    const secondPage = await other.openLaunchedPage(context, second);
    const names = (await context.cookies()).map((cookie) => cookie.name).sort();
    assert.deepEqual(names, [sessionCookieName(first), sessionCookieName(second)].sort());

    // Each window's commands still reach its own instance: the settings it
    // reads are that instance's.
    const outputDefault = async (page) => {
      await page.click('#settings-toggle');
      await page.waitForSelector('#settings-output-dir');
      const placeholder = await page.getAttribute('#settings-output-dir', 'placeholder');
      await page.click('#settings-toggle');
      return placeholder;
    };
    for (const [page, own] of [
      [firstPage, scene],
      [secondPage, other],
      [firstPage, scene],
    ]) {
      assert.ok((await outputDefault(page)).startsWith(own.dir), `another instance's settings in ${page.url()}`);
    }

    // The second window's cookie goes stale (as after its instance started
    // afresh with a new key): its next command is refused, and it says so in
    // its language instead of a settings error; the first window keeps working.
    await context.addCookies([{ name: sessionCookieName(second), value: '0'.repeat(64), url: second.origin, httpOnly: true, sameSite: 'Strict' }]);
    await secondPage.click('#settings-toggle');
    await secondPage.fill('#settings-output-dir', other.path('elsewhere'));
    await secondPage.press('#settings-output-dir', 'Tab');
    await secondPage.waitForSelector('.backend-notice');
    assert.match(await secondPage.textContent('.backend-notice'), /此窗口的会话已结束/);
    assert.match(await secondPage.textContent('.backend-notice'), /请打开 norva 打印的地址/);
    await until(async () => /此窗口的会话已结束：请打开 norva 打印的地址/.test(await secondPage.textContent('.settings-popover').catch(() => '')), 'the settings did not say the session ended');
    assert.doesNotMatch(await secondPage.textContent('body'), /无法(保存|加载)设置/);
    await screenshot(secondPage, 'e2e-session-ended-zh');
    assert.ok((await outputDefault(firstPage)).startsWith(scene.dir));
    assert.equal(await firstPage.$('.backend-notice'), null);
  });

  it('shows one calm notice while norva is stopped and recovers without a reload when it is back', async () => {
    const setup = await ownKeyScene([{ text: '回来之后的回答。' }]);
    const scene = setup.scene;
    const norva = await scene.startNorva(setup.env, { session: false });
    const page = await scene.openLaunchedPage(await newContext(scene), norva);
    await connect(norva, page);
    await chooseX(page);
    const requests = [];
    page.on('request', (request) => requests.push(Date.now()));
    const navigations = page.navigations;

    await norva.kill();
    await page.waitForSelector('.backend-notice', { timeout: 15_000 });
    assert.match(await page.textContent('.backend-notice'), /norva 未在运行/);
    assert.equal((await page.$$('.backend-notice')).length, 1);
    const downAt = Date.now();
    await page.waitForTimeout(6000);
    const whileDown = requests.filter((at) => at > downAt).length;
    assert.ok(whileDown <= 4, `${whileDown} requests in six seconds while norva was stopped`);
    assert.doesNotMatch(await page.textContent('body'), /Failed to fetch/);
    await screenshot(page, 'e2e-not-running-zh');

    const again = await scene.startNorva(setup.env, { session: false });
    assert.equal(again.origin, norva.origin, 'norva came back on another port');
    again.key = norva.key;
    await page.waitForSelector('.backend-notice', { state: 'detached', timeout: 30_000 });
    assert.equal(page.navigations, navigations, 'the page was reloaded');
    await connect(again, page);
    await typeAndSend(page, '恢复之后的任务');
    await until(async () => (await page.textContent('.conv-answer').catch(() => '')) === '回来之后的回答。', 'no answer after recovery');
  });
});
