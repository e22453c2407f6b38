// The Feishu dialog end to end: the page of a real norva, a scripted model,
// the stand-in lark-cli first on PATH and the xdg-open recorder, from a
// finished answer to a Feishu document and a group message.
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { browser, it, ownKeyScene, pageSuite, screenshot, typeAndSend, until } from './harness.mjs';

const { skip } = pageSuite();

const appSecret = 'fake-app-secret-0123456789';
const loginLink = 'https://accounts.feishu.cn/oauth/v1/device/verify?flow_id=e2e&user_code=ABCD-EFGH';

// One account "norva" whose app is stored but whose login lapsed, and two
// group chats.
const store = {
  active: 'norva',
  profiles: [
    { name: 'norva', app_id: 'cli_e2e', app_secret: appSecret, brand: 'feishu', user: '李雷', token_status: 'none', scopes: [] },
  ],
  login: { stream: 'stdout', link: loginLink, user: '李雷' },
  chats: [
    { chat_id: 'oc_product', name: '产品群', description: null },
    { chat_id: 'oc_ops', name: '运营群', description: '运营' },
  ],
};

const request = '整理咖啡店的调研';
const answer = '三家值得去的咖啡店：街角、拉花和晨光。';

describe('feishu dialog', { skip }, () => {
  it('reconnects the lapsed account, exports the answer as a document and sends it to a group', async () => {
    const setup = await ownKeyScene([{ text: answer }]);
    const scene = setup.scene;
    const lark = await scene.fakeLarkCli(setup.recorder, store);
    const norva = await scene.startNorva({ ...setup.env, ...lark.env });
    await norva.invoke('cdp_connect');
    const page = await scene.openPage(browser, norva);
    await typeAndSend(page, request);
    await page.waitForSelector('[data-feishu-export]');

    await page.click('[data-feishu-export]');
    await page.waitForSelector('#feishu-account-select');
    assert.equal(await page.textContent('.feishu-dialog .confirm-dialog-task'), request);
    assert.equal(await page.textContent('#feishu-account-select option[value="norva"]'), '李雷（已断开）');

    await page.click('[data-feishu-reconnect]');
    await until(async () => (await setup.recorder.opened()).includes(loginLink), 'the sign-in link did not reach the browser');
    assert.match(await page.textContent('.feishu-progress'), /请在浏览器中完成授权/);
    await lark.approveLogin('norva');

    await page.waitForSelector('#feishu-chat-select');
    const chatNames = await page.$$eval('#feishu-chat-select option:not([value=""])', (options) => options.map((o) => o.textContent));
    assert.deepEqual(chatNames, ['产品群', '运营群']);
    assert.equal(await page.textContent('#feishu-account-select option[value="norva"]'), '李雷');
    await screenshot(page, 'e2e-feishu-dialog');

    await page.click('[data-feishu-destination="document"]');
    await page.waitForSelector('a[data-feishu-open-document]');
    const [created] = (await lark.store()).documents;
    assert.equal(await page.getAttribute('a[data-feishu-open-document]', 'href'), created.url);
    await until(async () => (await setup.recorder.opened()).includes(created.url), 'the document did not open in the browser');

    await page.selectOption('#feishu-chat-select', 'oc_ops');
    await page.click('[data-feishu-send]');
    await page.waitForSelector('.feishu-sent');
    assert.equal(await page.textContent('.feishu-sent'), '已发送到群');
    const [message] = (await lark.store()).messages;
    assert.equal(message.chat_id, 'oc_ops');
    assert.match(message.markdown, /三家值得去的咖啡店/);

    const runs = await lark.runs();
    const argv = runs.flat();
    assert.ok(argv.some((arg) => arg === `--title=${request}`), 'no --title= with the task text');
    assert.ok(argv.some((arg) => arg.startsWith('--markdown=') && arg.includes(answer)), 'no --markdown= with the answer');
    assert.ok(!argv.some((arg) => arg.includes(appSecret)), 'a secret reached the command line');

    await page.keyboard.press('Escape');
    assert.equal(await page.$('[data-feishu-scrim]'), null);

    // The same dialog as an English-speaking user meets it.
    const english = await scene.openPage(browser, norva, { language: 'en' });
    await english.click('.task-row-open');
    await english.click('[data-feishu-export]');
    await english.waitForSelector('#feishu-chat-select');
    await screenshot(english, 'e2e-feishu-dialog-en');
  });
});
