// What a task waits for and why a start fails, and a narrow window, end to
// end: the page of a real norva, an own-key model scripted on loopback and an
// agent browser.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import https from 'node:https';
import { dirname, join, resolve } from 'node:path';
import { describe } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { browser, it, openActivity, openTaskFromList, ownKeyScene, pageSuite, screenshot, typeAndSend, until } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const fixtures = resolve(here, '../../testing/fixtures/sites');
const { skip } = pageSuite();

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

// norva in a mount namespace of its own, where its runs folder is a small
// file system that is already full, or has `leftKib` KiB left (the rest of
// the machine sees nothing).
async function norvaOnAFullDisk(target, { leftKib = 0, name = 'norva-on-a-full-disk' } = {}) {
  await mkdir(target.runsDir, { recursive: true });
  const wrapper = target.path(name);
  const size = 64 + leftKib;
  const fill = leftKib ? 'head -c 64k /dev/zero' : 'cat /dev/zero';
  await writeFile(
    wrapper,
    `#!/bin/sh\nexec unshare --mount --map-root-user sh -c 'mount -t tmpfs -o size=${size}k norva-runs "$0" && ${fill} > "$0/filler" 2>/dev/null; exec "$@"' '${target.runsDir}' '${process.env.NORVA_APP_BINARY}' "$@"\n`,
  );
  await chmod(wrapper, 0o755);
  return wrapper;
}

// norva in a mount namespace of its own whose runs folder is a small file
// system with room, filled from inside once `trigger` exists (then
// `<trigger>.done` is made): a disk that fills from outside while a run goes on.
async function norvaOnADiskThatFills(target, trigger) {
  await mkdir(target.runsDir, { recursive: true });
  const wrapper = target.path('norva-on-a-disk-that-fills');
  const inside =
    'mount -t tmpfs -o size=8m norva-runs "$0" || exit 1; t="$1"; shift; ' +
    '(while [ ! -e "$t" ]; do sleep 0.1; done; cat /dev/zero > "$0/filler" 2>/dev/null; touch "$t.done") & exec "$@"';
  await writeFile(
    wrapper,
    `#!/bin/sh\nexec unshare --mount --map-root-user sh -c '${inside}' '${target.runsDir}' '${trigger}' '${process.env.NORVA_APP_BINARY}' "$@"\n`,
  );
  await chmod(wrapper, 0o755);
  return wrapper;
}

// Whether the point at the middle of `selector` shows that element (nothing lies over it).
const onTop = (page, selector) =>
  page.evaluate((sel) => {
    const element = document.querySelector(sel);
    if (!element) return false;
    const box = element.getBoundingClientRect();
    return element.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));
  }, selector);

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
    const scene = setup.scene;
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
    assert.match((await rowsOf(page, '.act-row--sign-in'))[0], /尚未登录 小红书.*\d+ 秒后已登录。$/);
    setup.model.push({ release: true });
    await until(async () => (await page.$('.conv-answer')) !== null, 'no answer');
    await screenshot(page, 'e2e-sign-in-ended-zh');
  });
  it('ends a kept sign-in row with its wait running out, after a reload and in a second window', async () => {
    const site = await xiaohongshu(join(process.env.TMPDIR ?? '/tmp', `norva-e2e-xhs-out-${process.pid}`));
    const setup = await ownKeyScene(
      [{ tool_calls: [{ id: 'call_wait', name: 'wait_for_login', arguments: { timeout_seconds: 10 } }] }, { text: '没有登录，先到这里。' }],
      // The limit of ten seconds lasts two: long enough for the wait to ask.
      { NORVA_TEST_XHS_LOGIN_SECOND_MS: '200' },
      { agentBrowserArgs: [`--host-resolver-rules=MAP * 127.0.0.1:${site.port}`, '--ignore-certificate-errors'] },
    );
    const scene = setup.scene;
    scene.onClose(site.close);
    const norva = await scene.startNorva(setup.env, { binary: join(dirname(process.env.NORVA_APP_BINARY), 'norva_web_fixture_app') });
    await norva.invoke('cdp_connect');
    await norva.invoke('config_set', { key: 'browser.action_speeds.xhs', value: 'instant' });
    const page = await scene.openPage(browser, norva, { size: { width: 1280, height: 800 }, sources: ['xhs'] });
    await typeAndSend(page, '找几篇咖啡店的笔记');
    await until(async () => (await page.$('.conv-answer')) !== null, 'no answer', { timeoutMs: 60_000 });
    for (const [view, ending, label] of [
      [page, /后任务会继续。\d+ 秒内未登录。$/, 'live'],
      [await scene.openPage(browser, norva, { language: 'en', size: { width: 390, height: 844 }, sources: ['xhs'] }), /after you sign in\. Not signed in within \d+ s\.$/, 'a second window'],
    ]) {
      if (view !== page) await openTaskFromList(view);
      await openActivity(view);
      const rows = await rowsOf(view, '.act-row--sign-in');
      assert.equal(rows.length, 1, label);
      assert.match(rows[0], ending, label);
      await screenshot(view, `e2e-sign-in-timed-out-${view === page ? 'zh' : 'en'}`);
    }
    await page.reload();
    await page.click('.task-row-open');
    await openActivity(page);
    assert.match((await rowsOf(page, '.act-row--sign-in'))[0], /\d+ 秒内未登录。$/, 'after a reload');
  });

  it('keeps a full disk\'s refusal under the composer, naming the runs folder, in both languages at 1280 and 390 px, for a disk full and nearly full, until dismissed', async () => {
    const setup = await ownKeyScene();
    const scene = setup.scene;
    const texts = {
      zh: `存放运行目录（${scene.runsDir}）的磁盘已满。请释放该磁盘的空间，或在设置 → 输出目录 中换一个文件夹，然后重新发送任务。`,
      en: `the disk that holds the runs folder (${scene.runsDir}) is full. free some space on it, or choose another folder under settings → output folder, then send the task again.`,
    };
    // Whole, then with 12 KiB left: room for the task's conversation, not
    // for its run's start.
    for (const [disk, options, windows] of [
      ['full', {}, [['zh', 1280, 800], ['en', 390, 844]]],
      ['nearly full', { leftKib: 12, name: 'norva-on-a-nearly-full-disk' }, [['en', 1280, 800], ['zh', 390, 844]]],
    ]) {
      const norva = await scene.startNorva(setup.env, { binary: await norvaOnAFullDisk(scene, options) });
      await norva.invoke('cdp_connect');
      const pages = [];
      for (const [language, width, height] of windows) {
        const page = await scene.openPage(browser, norva, { language, size: { width, height } });
        // The page's own clock, so ten seconds pass at once.
        await page.clock.install();
        await typeAndSend(page, '存不下的任务');
        await page.waitForSelector('.composer__refusal');
        pages.push([language, width, page]);
      }
      for (const [language, width, page] of pages) {
        const label = `${disk}, ${language} at ${width} px`;
        await page.clock.fastForward(10_000);
        assert.equal(await page.textContent('.composer__refusal-message'), texts[language], label);
        assert.match(await page.textContent('.composer__refusal-meta'), /preflight_disk_full/, label);
        assert.equal(await page.$('.runtime-error-notice'), null, `${label}: a notice besides the line`);
        assert.ok(await page.locator('.composer__refusal').isVisible(), `${label}: the line is out of view`);
        assert.equal(await page.inputValue('#composer-input'), '存不下的任务', label);
        await screenshot(page, `e2e-disk-${disk.replace(' ', '-')}-${language}`);
        if (disk === 'full' && width === 1280) {
          // The gear's popover opens over the line.
          await page.click('#settings-toggle');
          await page.waitForSelector('.settings-popover');
          assert.ok(await onTop(page, '.settings-popover .settings-chrome'), 'the line covers the settings popover');
          await page.click('#settings-toggle');
        }
        await page.click('[data-composer-error-dismiss]');
        await page.waitForSelector('.composer__refusal', { state: 'detached' });
        assert.equal(await page.inputValue('#composer-input'), '存不下的任务', `${label}: the draft went with the line`);
      }
      // No task is made.
      assert.deepEqual(await norva.invoke('agent_task_list'), [], disk);
      await norva.stop();
    }
  });

  it('shows a disk that fills during a follow-up\'s reply as the full-disk card, live and after a reload, in both languages, the first answer kept', async () => {
    const setup = await ownKeyScene([{ text: '两家咖啡店营业中。' }, { held: true, text: '不会被记下的回答。' }]);
    const scene = setup.scene;
    const trigger = scene.path('fill-the-disk');
    const norva = await scene.startNorva(setup.env, { binary: await norvaOnADiskThatFills(scene, trigger) });
    await norva.invoke('cdp_connect');
    const texts = {
      zh: `存放运行目录（${scene.runsDir}）的磁盘已满。请释放该磁盘的空间，或在设置 → 输出目录 中换一个文件夹，然后重新发送任务。`,
      en: `the disk that holds the runs folder (${scene.runsDir}) is full. free some space on it, or choose another folder under settings → output folder, then send the task again.`,
    };
    const lastCard = (page) =>
      page.$$eval('.turn', (turns) => {
        const card = turns.at(-1)?.querySelector('.task-api-error-card');
        return card ? [card.querySelector('.task-api-error-card__message')?.textContent, card.querySelector('.task-api-error-card__meta')?.textContent] : null;
      });
    const shows = async (page, language, label) => {
      await until(async () => (await lastCard(page))?.[0] === texts[language], `${label}: no full-disk card`);
      assert.match((await lastCard(page))[1], /preflight_disk_full/, label);
      assert.match(await page.textContent('.conv-answer'), /两家咖啡店营业中。/, `${label}: the first answer went`);
    };

    const page = await scene.openPage(browser, norva, { size: { width: 1280, height: 800 } });
    await typeAndSend(page, '找几家咖啡店');
    await page.waitForSelector('.conv-answer');
    await typeAndSend(page, '还有茶吗？');
    await until(async () => setup.model.requests.length === 2, 'the follow-up was not asked');
    await writeFile(trigger, '');
    await until(async () => (await readFile(`${trigger}.done`).then(() => true, () => false)), 'the disk was not filled');
    setup.model.push({ release: true });
    await shows(page, 'zh', 'live');
    await screenshot(page, 'e2e-disk-filled-during-a-run-zh');
    await page.reload();
    // The list drawn first, else it reads as one behind a narrow window's toggle.
    await page.waitForSelector('.task-row-open');
    await openTaskFromList(page);
    await shows(page, 'zh', 'after a reload');
    const english = await scene.openPage(browser, norva, { language: 'en', size: { width: 390, height: 844 } });
    await english.waitForSelector('#sidebar-toggle');
    await openTaskFromList(english);
    await shows(english, 'en', 'in English');
    const [task] = await norva.invoke('agent_task_list');
    assert.equal(JSON.parse(task.error).code, 'preflight_disk_full');
    await norva.stop();
  });

  it('says which browser exited before it opened its debugging port, on the connect control at once and in the task\'s failure, in both languages', async () => {
    const setup = await ownKeyScene();
    const scene = setup.scene;
    const fake = scene.path('bin', 'fake-chrome');
    await mkdir(dirname(fake), { recursive: true });
    await writeFile(fake, '#!/bin/sh\nexit 1\n');
    await chmod(fake, 0o755);
    const norva = await scene.startNorva({ ...setup.env, NORVA_CDP_URL: undefined, NORVA_CHROME_EXECUTABLE: fake });
    await norva.invoke('config_set', { key: 'chrome.profile', value: 'managed' });
    const page = await scene.openPage(browser, norva, { size: { width: 1280, height: 800 } });
    await page.click('#settings-toggle');
    await page.click('#settings-chrome-action');
    const zh = `无法启动浏览器：浏览器 ${fake} 在打开调试端口之前已退出。请把 NORVA_CHROME_EXECUTABLE 指向可用的 Chrome 或 Chromium，或安装 Chromium。`;
    await until(async () => (await page.textContent('.settings-chrome-error').catch(() => null)) === zh, 'the connect control said nothing', { timeoutMs: 5000 });
    await screenshot(page, 'e2e-browser-exits-settings-zh');
    await page.click('#settings-toggle');
    assert.equal(await page.textContent('.composer__hint'), zh);

    // Sent while the failed launch's back-off holds: it fails at once with
    // that cause, and the task's card is the one message of it.
    const sent = Date.now();
    await typeAndSend(page, '浏览器起不来的任务');
    await page.waitForSelector('.task-api-error-card', { timeout: 45_000 });
    const took = Date.now() - sent;
    assert.equal(
      await page.textContent('.task-api-error-card__message'),
      `norva 无法启动浏览器：浏览器 ${fake} 在打开调试端口之前已退出。请把 NORVA_CHROME_EXECUTABLE 指向可用的 Chrome 或 Chromium，或安装 Chromium，然后重试。`,
    );
    assert.match(await page.textContent('.task-api-error-card__meta'), /preflight_browser_launch/);
    await page.waitForTimeout(500);
    assert.equal(await page.$('.runtime-error-notice'), null, 'a notice besides the card');
    assert.equal(await page.$('.composer__hint--error'), null, 'the composer repeats the card');
    console.log(`the start failed after ${took} ms`);
    await screenshot(page, 'e2e-browser-exits-task-zh');

    const english = await scene.openPage(browser, norva, { language: 'en', size: { width: 390, height: 844 } });
    await english.waitForSelector('#sidebar-toggle');
    await openTaskFromList(english);
    await english.waitForSelector('.task-api-error-card');
    assert.equal(
      await english.textContent('.task-api-error-card__message'),
      `norva could not start the browser: the browser ${fake} exited before it opened its debugging port. point NORVA_CHROME_EXECUTABLE at a working Chrome or Chromium, or install Chromium, then try again.`,
    );
    await english.click('#settings-toggle');
    assert.match(await english.textContent('.settings-chrome-error'), new RegExp(`^could not start the browser: the browser ${fake} exited`));
    await screenshot(english, 'e2e-browser-exits-en');

    // Switched to the existing browser: the gear shows that source's state,
    // not the isolated profile's failure.
    await english.click('[data-settings-source="existing"]');
    await until(async () => (await norva.invoke('config_get')).chrome_source === 'existing', 'the source was not switched');
    await english.waitForSelector('.settings-chrome-error', { state: 'detached', timeout: 5000 });
    assert.equal(await english.getAttribute('[data-settings-source="existing"]', 'aria-pressed'), 'true');
    assert.equal(await english.textContent('.settings-chrome .badge'), 'disconnected');
  });

  // Nothing scrolls sideways, the composer keeps its width and the list is
  // folded away: on the first start, with a task whose answer holds a long
  // address and path, and with fifty tasks.
  it('works in a window 390 px wide with 0, 1 and 50 tasks', { deadlineMs: 240_000 }, async () => {
    const address = `https://www.xiaohongshu.com/explore/${'64a0b1c2d3e4f5a6b7c8d9e0'.repeat(4)}?xsec_token=${'ABwq'.repeat(20)}`;
    const path = `/home/someone/.norva/runs/${'小红书咖啡店调研'.repeat(6)}/turn-01_${'x'.repeat(80)}/report.md`;
    const steps = [{ text: `见 ${address} 与文件 ${path}` }, ...Array.from({ length: 49 }, (_, n) => ({ text: `第 ${n + 2} 个回答` }))];
    const setup = await ownKeyScene(steps);
    const scene = setup.scene;
    const norva = await scene.startNorva(setup.env);
    await norva.invoke('cdp_connect');
    const page = await scene.openPage(browser, norva, { size: { width: 390, height: 844 } });
    const narrow = async (label) => {
      const seen = await page.evaluate(() => {
        const sideways = [...document.querySelectorAll('*')]
          .filter((element) => element.scrollWidth > element.clientWidth + 1 && ['auto', 'scroll'].includes(getComputedStyle(element).overflowX))
          .map((element) => element.className);
        const width = (selector) => document.querySelector(selector)?.getBoundingClientRect().width ?? 0;
        const offscreen = [...document.querySelectorAll('button')]
          .filter((button) => button.offsetParent !== null && button.getBoundingClientRect().right > innerWidth)
          .map((button) => button.textContent.trim() || button.getAttribute('aria-label'));
        return { page: document.documentElement.scrollWidth - innerWidth, sideways, composer: width('.composer'), sidebar: !!document.querySelector('.sidebar'), offscreen };
      });
      assert.ok(seen.page <= 0, `${label}: the page scrolls sideways by ${seen.page} px`);
      assert.deepEqual(seen.sideways, [], `${label}: these scroll sideways`);
      assert.ok(seen.composer >= 200, `${label}: the composer is ${seen.composer} px wide`);
      assert.equal(seen.sidebar, false, `${label}: the sidebar is not folded`);
      assert.deepEqual(seen.offscreen, [], `${label}: buttons out of the window`);
    };
    await narrow('no task');
    await screenshot(page, 'e2e-narrow-empty-zh');

    await typeAndSend(page, '调研上海的咖啡店');
    await until(async () => (await page.$('.conv-answer')) !== null, 'no answer');
    await until(async () => /已完成/.test(await page.textContent('.conv-status')), 'not completed');
    await narrow('one task');
    await screenshot(page, 'e2e-narrow-one-task-zh');

    const [first] = await norva.invoke('agent_task_list');
    for (let n = 2; n <= 50; n += 1) {
      await norva.invoke('agent_task_start', { task: `第 ${n} 个任务：${'很长的任务标题'.repeat(4)}`, sites: ['x'], provider: first.provider, model: first.model });
    }
    await until(
      async () => (await norva.invoke('agent_task_list')).filter((task) => task.status === 'completed').length === 50,
      'the fifty tasks did not end',
      { timeoutMs: 180_000 },
    );
    await until(async () => (await page.textContent('#sidebar-toggle').catch(() => null)) !== null, 'no toggle');
    await narrow('fifty tasks');
    // The list opens over the thread and folds away once a task is chosen.
    await page.click('#sidebar-toggle');
    await page.waitForSelector('.sidebar');
    assert.equal(await page.locator('.task-row-open').count(), 50);
    assert.ok((await page.evaluate(() => document.documentElement.scrollWidth)) <= 390, 'the open list scrolls sideways');
    await screenshot(page, 'e2e-narrow-list-open-zh');
    // The shots are also taken 700 px wide; narrowing again folds the list
    // once the page hears of it, which may come after the resize returned:
    // wait for the fold, then open the list again.
    await page.waitForFunction(() => matchMedia('(max-width: 699px)').matches && !document.querySelector('.sidebar'));
    // Escape folds it as a click on the scrim does.
    await page.click('#sidebar-toggle');
    await page.waitForSelector('.sidebar');
    await page.keyboard.press('Escape');
    await until(async () => (await page.$('.sidebar')) === null, 'Escape left the list open');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'sidebar-toggle');
    await page.click('#sidebar-toggle');
    await page.waitForSelector('.sidebar');
    await page.click('.task-row-open >> nth=3');
    await until(async () => (await page.$('.sidebar')) === null, 'the list stayed open after a choice');
    await narrow('fifty tasks, one chosen');
  });
});
