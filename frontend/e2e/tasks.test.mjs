// Tasks end to end: the page of a real norva, an own-key model scripted on
// loopback and an agent browser.
import assert from 'node:assert/strict';
import { accessSync, constants } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import http from 'node:http';
import { dirname, join } from 'node:path';
import { describe } from 'node:test';
import { browser, it, openActivity, openTaskFromList, ownKeyScene, pageSuite, screenshot, typeAndSend, until } from './harness.mjs';

const { skip } = pageSuite();

// Connects the agent browser before the page starts, so the page opens with
// the form ready (the connect guide has suites of its own).
async function connected(norva) {
  await norva.invoke('cdp_connect');
  return norva;
}

const statusText = (page) => page.textContent('.conv-status').catch(() => '');

// A page on loopback, served to the agent browser under a public-looking
// name; resolves to its port. Closing it ends its connections too: a browser
// keeps a spare one open that never carries a request, and `close` alone
// waits until the browser drops it, which an offline browser (as in the
// tests' own network namespace) may never do.
async function servePage(html, scene) {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(html);
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  scene.onClose(
    () =>
      new Promise((done) => {
        server.close(done);
        server.closeAllConnections();
      }),
  );
  return server.address().port;
}

// norva with the tests' public-web policy (app/tests/web_fixture_app):
// names under .example count as public, and so do connections to the
// loopback ports in NORVA_TEST_PUBLIC_PORTS. Built with the tests, beside norva.
function webFixtureApp() {
  const binary = join(dirname(process.env.NORVA_APP_BINARY), 'norva_web_fixture_app');
  accessSync(binary, constants.X_OK);
  return binary;
}

describe('tasks', { skip }, () => {
  it('runs a task from the composer: queued, live rows patched in place, answer, meta and ✓; a reply adds a turn', async () => {
    const setup = await ownKeyScene([
      { tool_calls: [{ id: 'c1', name: 'look_up_cafes', arguments: { city: 'Tokyo' } }] },
      { held: true, tool_calls: [{ id: 'c2', name: 'look_up_cafes', arguments: { city: 'Kyoto' } }] },
      { held: true, text: '推荐三家店。' },
      { text: '另外两家。' },
    ]);
    const scene = setup.scene;
    const norva = await connected(await scene.startNorva(setup.env));
    const page = await scene.openPage(browser, norva);

    await typeAndSend(page, '东京的咖啡馆');
    await until(async () => /排队中|运行中/.test(await statusText(page)), 'the task never showed');
    await until(async () => setup.model.requests.length === 2, 'the model was not asked twice');
    await until(async () => (await page.$$('.act-row--tool_call')).length === 1, 'no live tool row');
    await page.evaluate(() => document.querySelector('.thread').setAttribute('data-marker', 'kept'));
    assert.match(await statusText(page), /运行中/);

    setup.model.push({ release: true });
    await until(async () => setup.model.requests.length === 3, 'the model was not asked a third time');
    await until(async () => (await page.$$('.act-row--tool_call')).length === 2, 'the second tool row did not come');
    assert.equal(await page.getAttribute('.thread', 'data-marker'), 'kept', 'live rows redrew the thread');
    await screenshot(page, 'e2e-running-turn-zh');

    setup.model.push({ release: true });
    await until(async () => (await page.$('.conv-answer')) !== null, 'no answer');
    assert.equal(await page.textContent('.conv-answer'), '推荐三家店。');
    assert.match(await page.textContent('.conv-meta'), /kimi-k2\.6/);
    assert.match(await page.textContent('.conv-meta'), /输入 300 \/ 输出 60 tokens/);
    await until(async () => (await page.textContent('.task-row-glyph-completed').catch(() => '')) === '✓', 'no ✓');
    assert.equal((await page.textContent('.thread')).match(/推荐三家店/g).length, 1);
    const [first] = setup.model.requests;
    assert.ok(JSON.stringify(first.messages).includes('东京的咖啡馆'), 'the model did not get the task');

    await typeAndSend(page, '再多推荐两家');
    await until(
      async () => (await page.$$('.turn')).length === 2 && (await page.$$('.conv-answer')).length === 2,
      'no second turn',
    );
    assert.deepEqual(await page.$$eval('.conv-answer', (nodes) => nodes.map((n) => n.textContent)), ['推荐三家店。', '另外两家。']);
    // The model request that carries the reply (how many requests came before
    // it depends on the run's own calls).
    const replyRequest = setup.model.requests
      .map((request) => JSON.stringify(request.messages))
      .find((messages) => messages.includes('再多推荐两家'));
    assert.ok(replyRequest?.includes('推荐三家店'), 'the reply lost the earlier turn');
    await screenshot(page, 'e2e-two-turn-thread-zh');
  });

  // The agent browser reaches the web through a forward proxy on loopback, as
  // behind a company's proxy: every connection goes to the proxy's address,
  // and the page is judged by its name instead.
  it('reads a public web page through the browser\'s proxy for a task with the web source: two live tool rows, then the answer', async () => {
    const sentence = 'The harbour light at Kettleness was relit on 3 March 1921 by Ada Thorne.';
    const setup = await ownKeyScene([], {}, { behindProxy: true });
    const scene = setup.scene;
    const port = await servePage(`<html><head><title>Harbour lights</title></head><body><p>${sentence}</p></body></html>`, scene);
    const url = `http://news.example:${port}/article`;
    setup.model.push({
      tool_calls: [
        { id: 'n1', name: 'web_navigate', arguments: { url } },
        { id: 'r1', name: 'web_read', arguments: { wait_ms: 0 } },
      ],
    });
    // The answer is held so the two live tool rows can be seen while the task runs.
    setup.model.push({ held: true, text: `据页面所述：${sentence}` });
    // No port of the page counts as public: only the proxy path lets it read.
    const norva = await connected(await scene.startNorva(setup.env, { binary: webFixtureApp() }));
    const page = await scene.openPage(browser, norva, { sources: ['web'] });

    await typeAndSend(page, '科特尔内斯港的灯塔是哪天重新点亮的？');
    await until(async () => setup.model.requests.length === 2, 'the model was not asked twice', { timeoutMs: 90_000 });
    await until(async () => (await page.$$('.act-row--tool_call')).length === 2, 'no two live tool rows');
    const rows = await page.$$eval('.act-row--tool_call', (nodes) => nodes.map((n) => n.textContent));
    assert.equal(rows.length, 2, `tool rows: ${JSON.stringify(rows)}`);
    assert.ok(rows[0].includes('web_navigate'), rows[0]);
    assert.ok(rows[1].includes('web_read'), rows[1]);
    setup.model.push({ release: true });
    await until(async () => (await page.$('.conv-answer')) !== null, 'no answer');
    assert.ok((await page.textContent('.conv-answer')).includes(sentence));
    assert.equal(setup.model.requests.length, 2);
    assert.ok(JSON.stringify(setup.model.requests[1].messages).includes(sentence), 'the read did not reach the model');
    assert.ok(setup.proxy.targets.includes(`news.example:${port}`), `proxy targets: ${JSON.stringify(setup.proxy.targets)}`);
    await screenshot(page, 'e2e-web-task-zh');
  });

  // norva's own sentences in the Chinese face (a tool's argument check, a
  // refused publication, a failed command's last error line), then a browser
  // killed under a running call: the lost connection, the failed recovery and
  // its cause stay with the task after a reload and in a second window.
  it('says in Chinese why tool calls failed, and keeps why a killed browser interrupted the task after a reload and in a second window', async () => {
    const setup = await ownKeyScene([
      {
        tool_calls: [
          { id: 'a1', name: 'web_navigate', arguments: {} },
          { id: 'a2', name: 'shell', arguments: { command: 'cat data.csv' } },
          { id: 'a3', name: 'publish_artifact', arguments: { path: 'report.md' } },
        ],
      },
      { held: true, tool_calls: [{ id: 'n1', name: 'web_navigate', arguments: { url: 'https://news.example/a' } }] },
      { text: '浏览器断开前没有收集到结果。' },
    ]);
    const scene = setup.scene;
    const norva = await connected(await scene.startNorva(setup.env, { binary: webFixtureApp() }));
    const page = await scene.openPage(browser, norva, { sources: ['web'] });
    await typeAndSend(page, '读一篇新闻');
    await until(async () => setup.model.requests.length === 2, 'the model was not asked twice', { timeoutMs: 60_000 });
    await until(async () => (await page.$$('.act-row--tool_error')).length === 3, 'not three failed calls');
    const errors = await page.$$eval('.act-row--tool_error', (nodes) => nodes.map((n) => n.textContent.replace(/^✗\s*/, '').replace(/ \([^)]*\): /, ': ')));
    assert.deepEqual(errors, [
      'web_navigate: 调用缺少必需的参数 url',
      'shell: 命令以退出码 1 结束：“cat: data.csv: No such file or directory”',
      'publish_artifact: report.md 是 norva 自己的运行记录（report.md），请用其他文件名发布',
    ]);
    await screenshot(page, 'e2e-tool-errors-zh');

    await setup.agentBrowser.child.killGroup();
    setup.model.push({ release: true });
    await until(async () => /已中断/.test(await statusText(page)), 'not interrupted', { timeoutMs: 60_000 });
    const cause = (text) => text.match(/无法连接浏览器的调试地址 127\.0\.0\.1:\d+：“[^”]+”/)?.[0];
    await openActivity(page);
    const live = await page.textContent('.activity--transcript');
    assert.ok(cause(live), `no cause live: ${live}`);

    const shows = async (view, texts, label) => {
      await until(async () => (await view.$('.act-row--interrupted')) !== null, `${label}: no interrupted row`);
      const rows = await view.$$eval('.act-row', (nodes) => nodes.map((n) => n.textContent));
      for (const text of texts) assert.ok(rows.some((row) => row.includes(text)), `${label}: no row with "${text}" in ${JSON.stringify(rows)}`);
      return rows;
    };
    await page.reload();
    await page.click('.task-row-open');
    await openActivity(page);
    const rows = await shows(page, ['浏览器连接已断开，正在自动重连', '浏览器恢复失败，正在汇总已收集的结果', '浏览器连接已断开，自动恢复失败：无法连接浏览器的调试地址'], 'after a reload');
    assert.ok(cause(rows.join('\n')), 'the cause went with the reload');
    await screenshot(page, 'e2e-browser-killed-reload-zh');

    const second = await scene.openPage(browser, norva, { language: 'en', size: { width: 390, height: 844 }, sources: ['web'] });
    await openTaskFromList(second);
    await openActivity(second);
    await shows(second, [
      'browser connection lost; automatically reconnecting',
      'browser recovery failed; summarizing the collected results',
      "browser connection lost and automatic recovery failed: could not reach the browser's debugging address 127.0.0.1:",
    ], 'in a second window');
    await screenshot(second, 'e2e-browser-killed-second-window-en');
  });

  // read_file's refusal and the shell's notes come as codes: the window says
  // them in its language, live and in a second window in the other one.
  it('says a refused read and the notes of a failed command by their codes, in Chinese and in English', async () => {
    const setup = await ownKeyScene([
      {
        tool_calls: [
          { id: 'r1', name: 'read_file', arguments: { path: '~/.ssh/id_rsa' } },
          { id: 's1', name: 'shell', arguments: { command: 'cat ~/notes.txt' } },
        ],
      },
      { text: '这两个文件都读不到。' },
    ]);
    const scene = setup.scene;
    await mkdir(join(scene.home, '.ssh'), { recursive: true });
    await writeFile(join(scene.home, '.ssh', 'id_rsa'), 'a key');
    await mkdir(join(scene.home, '.norva'), { recursive: true });
    await writeFile(join(scene.home, '.norva', 'config.json'), JSON.stringify({ shell: { readable: ['~/no-such-folder'] } }));
    const norva = await connected(await scene.startNorva(setup.env));
    const page = await scene.openPage(browser, norva, { size: { width: 1280, height: 860 } });
    await typeAndSend(page, '读两个文件');
    await until(async () => (await page.$('.conv-answer')) !== null, 'no answer', { timeoutMs: 60_000 });
    await openActivity(page);
    const rows = (view) =>
      view.$$eval('.act-row--tool_error', (nodes) => nodes.map((n) => n.textContent.replace(/^✗\s*/, '').replace(/ \([^)]*\): /, ': ')));
    const key = join(scene.home, '.ssh', 'id_rsa');
    const notes = join(scene.home, 'notes.txt');
    assert.deepEqual(await rows(page), [
      `read_file: ${key} 存有密钥或凭据，工具不能读取`,
      `shell: 命令以退出码 1 结束：“cat: ${notes}: No such file or directory” [shell.readable 中的 ~/no-such-folder 未被共享：它不存在] [命令看到的主文件夹是空的，只有你的工具和你共享的文件夹；你可以在 ~/.norva/config.json 的 shell.readable 中把文件夹共享给 norva 的工具]`,
    ]);
    await screenshot(page, 'e2e-coded-tool-rows-zh');
    await page.setViewportSize({ width: 390, height: 844 });
    await screenshot(page, 'e2e-coded-tool-rows-zh');

    const second = await scene.openPage(browser, norva, { language: 'en', size: { width: 1280, height: 860 } });
    await openTaskFromList(second);
    await openActivity(second);
    assert.deepEqual(await rows(second), [
      `read_file: ${key} holds keys or credentials and is not readable by tools`,
      `shell: the command ended with exit code 1: “cat: ${notes}: No such file or directory” [~/no-such-folder in shell.readable is not shared: it does not exist] [commands see your home empty but for your tools and the folders you share; you can share a folder with norva's tools in ~/.norva/config.json under shell.readable]`,
    ]);
    await screenshot(second, 'e2e-coded-tool-rows-en');
    await second.setViewportSize({ width: 390, height: 844 });
    await screenshot(second, 'e2e-coded-tool-rows-en');
  });

  it('stops a running task, then deletes it through the dialog with one command', async () => {
    const setup = await ownKeyScene([{ hang: true }]);
    const scene = setup.scene;
    const norva = await connected(await scene.startNorva(setup.env));
    const page = await scene.openPage(browser, norva);
    const deletes = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/ipc/agent_task_delete')) deletes.push(request.postData());
    });
    await typeAndSend(page, '一个会被停止的任务');
    await until(async () => setup.model.requests.length === 1, 'the model was not asked');
    await page.click('#composer-stop');
    await until(async () => (await statusText(page)).includes('已取消'), 'not cancelled');
    const head = await page.textContent('.conversation-head__actions');
    assert.match(head, /继续/);
    assert.match(head, /删除/);
    await screenshot(page, 'e2e-history-glyphs-zh');

    await page.click('.conversation-head__actions [data-delete-task]');
    await page.waitForSelector('.confirm-dialog');
    await screenshot(page, 'e2e-delete-dialog-zh');
    await page.keyboard.press('Escape');
    assert.equal(await page.$('.confirm-dialog'), null, 'Escape kept the dialog');
    // The scrim covers the whole window: a click on the sidebar only closes it.
    await page.click('.conversation-head__actions [data-delete-task]');
    await page.mouse.click(140, 400);
    assert.equal(await page.$('.confirm-dialog'), null, 'a click on the scrim kept the dialog');
    await page.click('.conversation-head__actions [data-delete-task]');
    await page.dblclick('#confirm-delete-commit');
    await until(async () => (await page.textContent('.sidebar')).includes('0 个任务'), 'the task stayed');
    await page.waitForTimeout(500);
    assert.equal(deletes.length, 1, `agent_task_delete sent ${deletes.length} times`);
  });

  it('shows a task cut off by closing the app as interrupted and continues it with the resume prompt', async () => {
    const setup = await ownKeyScene([{ hang: true }]);
    const scene = setup.scene;
    const first = await connected(await scene.startNorva(setup.env));
    let page = await scene.openPage(browser, first);
    await typeAndSend(page, '写到一半的研究');
    await until(async () => setup.model.requests.length === 1, 'the model was not asked');
    await first.kill();

    const second = await connected(await scene.startNorva(setup.env));
    page = await scene.openPage(browser, second);
    const replies = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/ipc/agent_task_reply')) replies.push(JSON.parse(request.postData()));
    });
    await page.click('.task-row-open');
    await until(async () => (await statusText(page)).includes('已中断'), 'not interrupted');
    assert.equal(await page.textContent('.conv-error'), '应用在任务完成前已关闭。');
    await page.click('[data-resume-task]');
    await until(async () => replies.length === 1, 'no resume sent');
    assert.match(replies[0].message, /^继续刚才中断的任务。/);
    // The resumed turn reaches the model with the prompt and finishes.
    await until(async () => setup.model.requests.length === 2, 'the resumed turn did not ask the model');
    assert.ok(JSON.stringify(setup.model.requests[1].messages).includes('继续刚才中断的任务'));
    await until(async () => (await page.$$('.conv-answer')).length === 1, 'the resumed turn gave no answer');
  });

  it('reports a rejected model key of the task on screen with its card alone, and one notice for a task off screen', async () => {
    const setup = await ownKeyScene([
      {
        status: 401,
        body: { error: { message: 'Incorrect API key provided', type: 'invalid_request_error', code: 'invalid_api_key' }, request_id: 'req_e2e_401' },
      },
      {
        status: 401,
        body: { error: { message: 'Incorrect API key provided', type: 'invalid_request_error', code: 'invalid_api_key' }, request_id: 'req_e2e_401b' },
      },
    ]);
    const scene = setup.scene;
    const norva = await connected(await scene.startNorva(setup.env));
    const page = await scene.openPage(browser, norva);
    await typeAndSend(page, '密钥错误的任务');
    await page.waitForSelector('.task-api-error-card', { timeout: 45_000 });
    assert.match(await page.textContent('.task-api-error-card'), /模型认证失败/);
    // The poll re-reads the same failure: it brings no notice either.
    await page.waitForTimeout(1500);
    assert.equal(await page.$('.runtime-error-notice'), null, 'a notice besides the card of the task on screen');
    await screenshot(page, 'e2e-api-error-zh');
    assert.equal(setup.model.requests.length, 1);

    // A task the person is not looking at tells of its failure with a notice.
    await page.click('#sidebar-new');
    const [first] = await norva.invoke('agent_task_list');
    await norva.invoke('agent_task_reply', { taskId: first.task_id, message: '再试一次', sites: first.sites });
    await page.waitForSelector('.runtime-error-notice', { timeout: 45_000 });
    assert.match(await page.textContent('.runtime-error-notice'), /模型认证失败/);
    await screenshot(page, 'e2e-api-error-elsewhere-zh');
  });

  it('keeps the draft and shows a start failure that is no preflight under the composer', async () => {
    const setup = await ownKeyScene();
    const scene = setup.scene;
    // A runs folder that cannot be made: a file stands where it should be.
    const blocked = scene.path('blocked');
    await (await import('node:fs/promises')).writeFile(blocked, 'not a folder');
    const norva = await connected(await scene.startNorva({ ...setup.env, NORVA_RUNS_DIR: `${blocked}/runs` }));
    const page = await scene.openPage(browser, norva);
    await typeAndSend(page, '无处可存的任务');
    await until(async () => (await page.$('.composer__error')) !== null, 'no error under the composer');
    assert.ok((await page.textContent('.composer__error')).length > 0);
    assert.equal(await page.$('.runtime-error-notice'), null);
    assert.equal(await page.inputValue('#composer-input'), '无处可存的任务');
    assert.match(await page.textContent('.sidebar'), /0 个任务/);
  });
});
