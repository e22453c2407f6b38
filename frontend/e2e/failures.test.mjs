// How a failed turn reads, end to end: the page of a real norva, an own-key
// model scripted on loopback (or an address where nothing listens) and an
// agent browser. Each card says what failed, keeps saying it once later turns
// exist and after a restart, and the window's other answers to a failure
// (a notice, the Feishu export, the output folder) are true to it.
import assert from 'node:assert/strict';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { describe } from 'node:test';
import { browser, it, openTaskFromList, ownKeyScene, pageSuite, screenshot, typeAndSend, until } from './harness.mjs';

const { skip } = pageSuite();

const exists = (path) => readFile(path).then(() => true, () => false);

// A mount namespace, kept by a process of its own, where norva's home
// (NORVA_HOME) and its runs folder lie on one small file system, as in the
// default layout: filled from inside once `<trigger>` exists (then
// `<trigger>.done` is made), and freed again once `<trigger>.free` exists
// (then `<trigger>.freed`). Every norva started through the returned program
// enters it, so that a norva started again finds the same disk. The
// namespace is an ordinary user's too: its user namespace denies setgroups
// (as --map-root-user makes it for one), so nsenter keeps the credentials it
// has instead of setting groups.
async function sharedSmallDisk(target, norvaHome, trigger) {
  await mkdir(target.runsDir, { recursive: true });
  await mkdir(norvaHome, { recursive: true });
  const disk = target.path('disk');
  await mkdir(disk, { recursive: true });
  const inside = [
    'd="$0"; h="$1"; r="$2"; t="$3"',
    'mount -t tmpfs -o size=8m norva-disk "$d" || exit 1',
    'mkdir -p "$d/home" "$d/runs" && cp -a "$h/." "$d/home/" || exit 1',
    'mount --bind "$d/home" "$h" && mount --bind "$d/runs" "$r" || exit 1',
    '(while [ ! -e "$t" ]; do sleep 0.1; done; cat /dev/zero > "$d/filler" 2>/dev/null; touch "$t.done"; ' +
      'while [ ! -e "$t.free" ]; do sleep 0.1; done; rm -f "$d/filler"; touch "$t.freed") &',
    'echo ready',
    'exec sleep 100000',
  ].join('\n');
  const holder = target.spawnGroup(['unshare', '--mount', '--map-root-user', 'sh', '-c', inside, disk, norvaHome, target.runsDir, trigger]);
  await new Promise((done, fail) => {
    holder.stdout.once('data', done);
    holder.exited.then(() => fail(new Error(`the disk's namespace ended: ${holder.stderrText}`)));
  });
  const wrapper = target.path('norva-on-a-shared-disk');
  await writeFile(wrapper, `#!/bin/sh\nexec nsenter --preserve-credentials -t ${holder.pid} --user --mount '${process.env.NORVA_APP_BINARY}' "$@"\n`);
  await chmod(wrapper, 0o755);
  return wrapper;
}

// The turns on the page: each one's question and its card's title, message
// and meta line.
const turnsOf = (page) =>
  page.$$eval('.turn', (turns) =>
    turns.map((turn) => {
      const card = turn.querySelector('.task-api-error-card');
      return {
        user: turn.querySelector('.conv-user__bubble')?.textContent ?? null,
        answer: turn.querySelector('.conv-answer')?.textContent ?? null,
        card: card
          ? {
              title: card.querySelector('.task-api-error-card__title')?.textContent,
              message: card.querySelector('.task-api-error-card__message')?.textContent,
              meta: card.querySelector('.task-api-error-card__meta')?.textContent,
            }
          : null,
      };
    }),
  );

const lastCard = async (page) => (await turnsOf(page)).at(-1)?.card ?? null;

describe('failed turns', { skip }, () => {
  // Room made before the quit (the window's next look saves the list), or
  // only after it (the room kept beside the task list holds the failure's
  // records while the disk stays full).
  for (const [when, freeBeforeQuit] of [
    ['once there is room again', true],
    ['when the disk is still full at the quit', false],
  ]) {
    it(`keeps a follow-up that failed on a full disk across a restart ${when}: its card, its question once, in both languages`, { deadlineMs: 240_000 }, async () => {
      const setup = await ownKeyScene([{ text: '两家咖啡店营业中。' }, { held: true, text: '不会被记下的回答。' }]);
      const scene = setup.scene;
      const norvaHome = join(scene.home, '.norva');
      const trigger = scene.path('fill-the-disk');
      const binary = await sharedSmallDisk(scene, norvaHome, trigger);
      const titles = { zh: '这一轮未能完成', en: 'this turn could not finish' };
      const messages = {
        zh: `存放运行目录（${scene.runsDir}）的磁盘已满。请释放该磁盘的空间，或在设置 → 输出目录 中换一个文件夹，然后重新发送任务。`,
        en: `the disk that holds the runs folder (${scene.runsDir}) is full. free some space on it, or choose another folder under settings → output folder, then send the task again.`,
      };
      const shows = async (page, language, label) => {
        await until(async () => (await lastCard(page))?.message === messages[language], `${label}: no full-disk card`);
        const turns = await turnsOf(page);
        assert.equal(turns.length, 2, `${label}: ${JSON.stringify(turns)}`);
        assert.equal(turns[1].card.title, titles[language], label);
        assert.match(turns[1].card.meta, /preflight_disk_full/, label);
        assert.match(turns[0].answer ?? '', /两家咖啡店营业中。/, `${label}: the first answer went`);
        const asked = turns.filter((turn) => turn.user === '还有茶吗？');
        assert.equal(asked.length, 1, `${label}: the question ${asked.length} times`);
        assert.equal(await page.$('.conv-error'), null, `${label}: an interruption`);
      };

      let norva = await scene.startNorva(setup.env, { binary });
      await norva.invoke('cdp_connect');
      const page = await scene.openPage(browser, norva, { size: { width: 1280, height: 800 } });
      await typeAndSend(page, '找几家咖啡店');
      await page.waitForSelector('.conv-answer');
      await typeAndSend(page, '还有茶吗？');
      await until(async () => setup.model.requests.length === 2, 'the follow-up was not asked');
      await writeFile(trigger, '');
      await until(() => exists(`${trigger}.done`), 'the disk was not filled');
      setup.model.push({ release: true });
      await shows(page, 'zh', 'live');
      const free = async () => {
        await writeFile(`${trigger}.free`, '');
        await until(() => exists(`${trigger}.freed`), 'the disk was not freed');
      };
      if (freeBeforeQuit) {
        await free();
        await norva.invoke('agent_task_list');
      }
      await page.close();
      await norva.stop();
      if (!freeBeforeQuit) await free();

      norva = await scene.startNorva(setup.env, { binary });
      const [task] = await norva.invoke('agent_task_list');
      assert.equal(task.status, 'failed', JSON.stringify(task));
      assert.match(task.error ?? '', /^\{"code":"preflight_disk_full"/, JSON.stringify(task));
      for (const [language, width, height] of [['zh', 1280, 800], ['en', 390, 844]]) {
        const view = await scene.openPage(browser, norva, { language, size: { width, height } });
        await view.waitForSelector(width < 700 ? '#sidebar-toggle' : '.task-row-open');
        await openTaskFromList(view);
        await shows(view, language, `after a restart, ${language} at ${width} px`);
        await screenshot(view, `e2e-disk-full-after-restart-${freeBeforeQuit ? 'freed' : 'still-full'}-${language}`);
      }
      await norva.stop();
    });
  }

  it('says a request too long for the model as such, keeps the card once a later turn answers, and shows no null code', { deadlineMs: 240_000 }, async () => {
    const setup = await ownKeyScene([
      { status: 503, body: { error: { message: 'busy' } } },
      { status: 400, body: { error: { message: 'context too long', code: 'context_length_exceeded' } } },
      { text: '换个问法后的回答。' },
      ...Array.from({ length: 3 }, () => ({ status: 500, body: { error: { message: 'internal error', code: null } } })),
    ]);
    const scene = setup.scene;
    const norva = await scene.startNorva(setup.env);
    await norva.invoke('cdp_connect');
    const page = await scene.openPage(browser, norva, { size: { width: 1280, height: 800 } });
    await typeAndSend(page, '把这一万页都读完');
    await until(async () => (await lastCard(page)) !== null, 'no card for the refused request');
    assert.deepEqual(await lastCard(page), {
      title: '对话超出了模型能处理的长度',
      message: 'Kimi 无法处理这么长的请求，重新发送也无济于事。请新建任务，或缩短你的请求后再发送。',
      meta: '错误码：context_length_exceeded · HTTP 400 · 共尝试 2 次',
    });
    const english = await scene.openPage(browser, norva, { language: 'en', size: { width: 390, height: 844 } });
    await english.waitForSelector('#sidebar-toggle');
    await openTaskFromList(english);
    await english.waitForSelector('.task-api-error-card');
    assert.equal(
      (await lastCard(english)).message,
      'Kimi cannot take a request this long, and sending it again will not help. start a new task, or shorten the request, then send it.',
    );
    await english.close();

    // A later turn answers: the refused one keeps its card.
    await typeAndSend(page, '只读第一页');
    await until(async () => (await turnsOf(page)).length === 2 && (await turnsOf(page))[1].answer?.includes('换个问法后的回答。'), 'the follow-up did not answer');
    const turns = await turnsOf(page);
    assert.equal(turns[0].card?.title, '对话超出了模型能处理的长度', JSON.stringify(turns));
    assert.equal(turns[1].card, null);
    await screenshot(page, 'e2e-context-too-long-then-answered-zh');
    // A window opened after the later answer reads the failed turn back from
    // its run: the card is there too.
    const later = await scene.openPage(browser, norva, { language: 'en', size: { width: 390, height: 844 } });
    await later.waitForSelector('#sidebar-toggle');
    await openTaskFromList(later);
    await until(async () => (await turnsOf(later)).length === 2, 'the second window shows no two turns');
    const read = await turnsOf(later);
    assert.deepEqual(read[0].card, {
      title: 'the conversation is too long for the model',
      message: 'Kimi cannot take a request this long, and sending it again will not help. start a new task, or shorten the request, then send it.',
      meta: 'error code: context_length_exceeded · HTTP 400 · 2 attempts',
    });
    assert.equal(read[1].card, null);
    assert.match(read[1].answer ?? '', /换个问法后的回答。/);
    await screenshot(later, 'e2e-context-too-long-second-window-en');
    await later.close();

    // A server fault whose code is null: the code the window names is the
    // status's, never "null".
    await typeAndSend(page, '再试一次');
    await until(async () => (await turnsOf(page)).length === 3 && (await lastCard(page)) !== null, 'no card for the server fault', { timeoutMs: 60_000 });
    const fault = await lastCard(page);
    assert.equal(fault.meta, '错误码：http_500 · HTTP 500 · 共尝试 3 次');
    assert.doesNotMatch(await page.textContent('#app'), /null/);
    await norva.stop();
  });

  it('names the provider of a host that is gone on every attempt, the failure once with its count', { deadlineMs: 240_000 }, async () => {
    // Nothing listens on the discard port: every attempt is refused.
    const setup = await ownKeyScene([], { NORVA_KIMI_BASE_URL: 'http://127.0.0.1:9' });
    const scene = setup.scene;
    const norva = await scene.startNorva(setup.env);
    await norva.invoke('cdp_connect');
    const page = await scene.openPage(browser, norva, { size: { width: 1280, height: 800 } });
    await typeAndSend(page, '连不上的任务');
    await until(async () => (await lastCard(page)) !== null, 'no card for the unreachable host', { timeoutMs: 60_000 });
    assert.deepEqual(await lastCard(page), {
      title: '模型连接失败',
      message: 'norva 无法连接 Kimi。请检查网络和代理设置，然后重试。',
      meta: '错误码：network_connect_error · 共尝试 3 次',
    });
    const [task] = await norva.invoke('agent_task_list');
    assert.match(task.error, /^API error: kimi: HTTP request failed: POST http:\/\/127\.0\.0\.1:9\/\S*: .+ \(on all 3 attempts\)$/);
    assert.equal(task.error.split('HTTP request failed').length, 2, task.error);
    await norva.stop();
  });

  it('takes a notice raised while its task was off screen away once that task is opened', async () => {
    const setup = await ownKeyScene([{ text: '第一个任务的回答。' }, { held: true, status: 401, body: { error: { message: 'Invalid Authentication' } } }]);
    const scene = setup.scene;
    const norva = await scene.startNorva(setup.env);
    await norva.invoke('cdp_connect');
    const page = await scene.openPage(browser, norva, { size: { width: 1280, height: 800 } });
    await typeAndSend(page, '第一个任务');
    await page.waitForSelector('.conv-answer');
    await page.click('#sidebar-new');
    await page.waitForSelector('#composer-input');
    await typeAndSend(page, '第二个任务');
    await until(async () => setup.model.requests.length === 2, 'the second task did not ask');
    // The first task on screen while the second fails.
    await page.click('.task-row-open >> nth=1');
    await until(async () => (await page.textContent('.conv-answer').catch(() => '')).includes('第一个任务的回答。'), 'the first task is not on screen');
    setup.model.push({ release: true });
    await page.waitForSelector('.runtime-error-notice');
    await page.click('.task-row-open >> nth=0');
    await page.waitForSelector('.task-api-error-card');
    assert.equal(await page.$('.runtime-error-notice'), null, 'the notice stayed over its task');
    await norva.stop();
  });
});

// Each provider norva speaks to, pointed at the scripted model with its own
// key: its refusal of a request too long, in its own documented words.
const contextRefusals = [
  ['openai', 'OpenAI', 'OPENAI_API_KEY', 'NORVA_OPENAI_BASE_URL', '/v1',
    { error: { message: 'Your input exceeds the context window of this model. Please adjust your input and try again.', type: 'invalid_request_error', param: 'input', code: 'context_length_exceeded' } }],
  ['anthropic', 'Anthropic', 'ANTHROPIC_API_KEY', 'NORVA_ANTHROPIC_BASE_URL', '',
    { type: 'error', error: { type: 'invalid_request_error', message: 'input length and `max_tokens` exceed context limit: 197000 + 16000 > 200000, decrease input length or `max_tokens` and try again' } }],
  ['kimi', 'Kimi', 'KIMI_API_KEY', 'NORVA_KIMI_BASE_URL', '/v1',
    { error: { message: 'Invalid request: Your request exceeded model token limit: 262144 (requested: 269030)', type: 'invalid_request_error' } }],
  ['qwen', 'Qwen', 'QWEN_API_KEY', 'NORVA_QWEN_BASE_URL', '/compatible-mode/v1',
    { error: { code: 'invalid_parameter_error', param: null, message: '<400> InternalError.Algo.InvalidParameter: Range of input length should be [1, 129024]', type: 'invalid_request_error' }, request_id: 'e2e-qwen' }],
  ['qwen-intl', 'Qwen International', 'QWEN_INTL_API_KEY', 'NORVA_QWEN_INTL_BASE_URL', '/compatible-mode/v1',
    { error: { code: 'InvalidParameter', param: null, message: 'Range of input length should be [1, 98304]', type: 'InvalidParameter' } }],
  ['doubao', 'Doubao', 'DOUBAO_API_KEY', 'NORVA_DOUBAO_BASE_URL', '/api/v3',
    { error: { code: 'OutofContextError', message: 'Total tokens of image and text exceed max message tokens. Request id: e2e', param: '', type: 'BadRequest' } }],
  ['deepseek', 'DeepSeek', 'DEEPSEEK_API_KEY', 'NORVA_DEEPSEEK_BASE_URL', '',
    { error: { message: "This model's maximum context length is 131072 tokens. However, you requested 140000 tokens (140000 in the messages, 0 in the completion). Please reduce the length of the messages or completion.", type: 'invalid_request_error', param: null, code: 'invalid_request_error' } }],
  ['openrouter', 'OpenRouter', 'OPENROUTER_API_KEY', 'NORVA_OPENROUTER_BASE_URL', '/api/v1',
    { error: { code: 400, message: "This endpoint's maximum context length is 131072 tokens. However, you requested about 140000 tokens (139000 of text input, 1000 in the output). Please reduce the length of either one, or use the \"middle-out\" transform to compress your prompt automatically." } }],
];

// A scene whose only model is `provider`'s, on the scripted model.
async function providerScene(steps, keyName, baseName, suffix) {
  const setup = await ownKeyScene(steps, { KIMI_API_KEY: undefined, NORVA_KIMI_BASE_URL: undefined });
  setup.env[keyName] = 'sk-test-e2e-0123456789abcdef';
  setup.env[baseName] = `${setup.model.url}${suffix}`;
  return setup;
}

const contextCard = {
  zh: (name) => ({ title: '对话超出了模型能处理的长度', message: `${name} 无法处理这么长的请求，重新发送也无济于事。请新建任务，或缩短你的请求后再发送。` }),
  en: (name) => ({
    title: 'the conversation is too long for the model',
    message: `${name} cannot take a request this long, and sending it again will not help. start a new task, or shorten the request, then send it.`,
  }),
};

describe('each provider\'s refusals', { skip }, () => {
  contextRefusals.forEach(([id, name, keyName, baseName, suffix, body], index) => {
    const language = index % 2 === 0 ? 'zh' : 'en';
    it(`says ${name}'s refusal of a request too long as such, in ${language}`, async () => {
      const setup = await providerScene([{ status: 400, body }], keyName, baseName, suffix);
      const scene = setup.scene;
      const norva = await scene.startNorva(setup.env);
      await norva.invoke('cdp_connect');
      const page = await scene.openPage(browser, norva, { language, size: { width: 1280, height: 800 } });
      await typeAndSend(page, '把这一万页都读完');
      await until(async () => (await lastCard(page)) !== null, `no card for ${id}'s refusal`);
      const card = await lastCard(page);
      assert.deepEqual({ title: card.title, message: card.message }, contextCard[language](name), id);
      assert.match(card.meta, / · HTTP 400( · |$)/, id);
      assert.equal(setup.model.requests.length, 1, `${id}: a refusal too long was asked again`);
      if (id === 'qwen' || id === 'anthropic') await screenshot(page, `e2e-context-too-long-${id}-${language}`);
      await norva.stop();
    });
  });

  it('says a reply cut off mid-way as a connection lost after the service answered, in both languages', async () => {
    const setup = await ownKeyScene(Array.from({ length: 3 }, () => ({ cut: true })));
    const scene = setup.scene;
    const norva = await scene.startNorva(setup.env);
    await norva.invoke('cdp_connect');
    const page = await scene.openPage(browser, norva, { size: { width: 1280, height: 800 } });
    await typeAndSend(page, '回答到一半就断的任务');
    await until(async () => (await lastCard(page)) !== null, 'no card for the cut reply', { timeoutMs: 60_000 });
    assert.deepEqual(await lastCard(page), {
      title: '模型连接中断',
      message: 'Kimi 已应答，但连接在回复完成前中断。请重新发送任务；如果反复出现，请检查网络和代理设置。',
      meta: '错误码：connection_lost · 共尝试 3 次',
    });
    await screenshot(page, 'e2e-reply-cut-midway-zh');
    const english = await scene.openPage(browser, norva, { language: 'en', size: { width: 390, height: 844 } });
    await english.waitForSelector('#sidebar-toggle');
    await openTaskFromList(english);
    await until(async () => (await lastCard(english)) !== null, 'no card in the English window');
    assert.deepEqual(await lastCard(english), {
      title: "the model's connection was lost",
      message: 'Kimi answered, but the connection broke off before its reply was complete. send the task again; if it keeps happening, check the network and proxy settings.',
      meta: 'error code: connection_lost · 3 attempts',
    });
    await screenshot(english, 'e2e-reply-cut-midway-en');
    await norva.stop();
  });

  it('says a streamed server_error, which has no status, as the service\'s failure, in both languages', async () => {
    const stream = 'event: error\ndata: {"type":"error","code":"server_error","message":"The server had an error while processing your request.","param":null}\n\n';
    const setup = await providerScene(
      Array.from({ length: 3 }, () => ({ status: 200, body: stream, content_type: 'text/event-stream' })),
      'OPENAI_API_KEY',
      'NORVA_OPENAI_BASE_URL',
      '/v1',
    );
    const scene = setup.scene;
    const norva = await scene.startNorva(setup.env);
    await norva.invoke('cdp_connect');
    const page = await scene.openPage(browser, norva, { size: { width: 1280, height: 800 } });
    await typeAndSend(page, '服务自己出错的任务');
    await until(async () => (await lastCard(page)) !== null, 'no card for the stream\'s error', { timeoutMs: 60_000 });
    assert.deepEqual(await lastCard(page), {
      title: '模型服务暂时不可用',
      message: 'OpenAI 服务暂时不可用。请稍后重新发送任务。',
      meta: '错误码：server_error · 共尝试 3 次',
    });
    const english = await scene.openPage(browser, norva, { language: 'en', size: { width: 390, height: 844 } });
    await english.waitForSelector('#sidebar-toggle');
    await openTaskFromList(english);
    await until(async () => (await lastCard(english)) !== null, 'no card in the English window');
    assert.equal((await lastCard(english)).message, 'OpenAI is temporarily unavailable. wait briefly and send the task again.');
    await norva.stop();
  });
});

describe('the window\'s other answers', { skip }, () => {
  it('says what to install when lark-cli is missing, and offers no retry, in both languages', async () => {
    const setup = await ownKeyScene([{ text: '三家值得去的咖啡店。' }]);
    const scene = setup.scene;
    const norva = await scene.startNorva(setup.env);
    await norva.invoke('cdp_connect');
    const said = {
      zh: '导出到飞书需要飞书命令行工具 lark-cli，但它尚未安装。请把 lark-cli 安装到 norva 所在的文件夹或 PATH 中的某个文件夹，然后重新导出。',
      en: 'exporting to feishu needs the feishu command-line client, lark-cli, which is not installed. install lark-cli beside norva or in a folder on PATH, then export again.',
    };
    const page = await scene.openPage(browser, norva);
    await typeAndSend(page, '找咖啡店');
    await page.waitForSelector('[data-feishu-export]');
    for (const [language, view] of [['zh', page], ['en', await scene.openPage(browser, norva, { language: 'en' })]]) {
      if (view !== page) await openTaskFromList(view);
      await view.click('[data-feishu-export]');
      await view.waitForSelector('.feishu-error');
      assert.equal(await view.textContent('.feishu-cli-missing'), said[language], language);
      assert.equal(await view.$('[data-feishu-retry]'), null, `${language}: a retry that cannot succeed`);
      assert.doesNotMatch(await view.textContent('.feishu-dialog'), /No such file or directory/);
      await screenshot(view, `e2e-feishu-without-lark-cli-${language}`);
      await view.click('.confirm-dialog-actions [data-feishu-close]');
      assert.equal(await view.$('[data-feishu-scrim]'), null, language);
    }
    await norva.stop();
  });

  it('refuses an output folder that cannot be made where it is typed, in both languages', async () => {
    const setup = await ownKeyScene();
    const scene = setup.scene;
    await writeFile(scene.path('a-file'), 'not a folder');
    const refused = scene.path('a-file', 'runs');
    const said = {
      zh: `norva 无法创建此文件夹：${refused}（Not a directory）。请选择其他文件夹。`,
      en: `norva cannot make this folder: ${refused} (Not a directory). choose another folder.`,
    };
    const norva = await scene.startNorva(setup.env);
    for (const [language, width] of [['zh', 1280], ['en', 390]]) {
      const page = await scene.openPage(browser, norva, { language, size: { width, height: 844 } });
      await page.click('#settings-toggle');
      await page.waitForSelector('#settings-output-dir');
      await page.fill('#settings-output-dir', refused);
      await page.press('#settings-output-dir', 'Tab');
      await page.waitForSelector('.settings-field-error');
      assert.equal(await page.textContent('.settings-field-error'), said[language], language);
      assert.equal(await page.inputValue('#settings-output-dir'), refused, `${language}: the typed folder went`);
      assert.equal((await norva.invoke('config_get')).output_dir, '', `${language}: the folder was saved`);
      await screenshot(page, `e2e-output-folder-refused-${language}`);
      await page.close();
    }
    await norva.stop();
  });

  it('chooses the output folder in the desktop\'s folder dialog', async () => {
    const setup = await ownKeyScene();
    const scene = setup.scene;
    const chosen = scene.path('bigger-disk', 'runs');
    await mkdir(chosen, { recursive: true });
    const asked = scene.path('zenity-argv');
    await writeFile(join(setup.recorder.bin, 'zenity'), `#!/bin/sh\nprintf '%s\\n' "$@" > '${asked}'\nprintf '%s\\n' '${chosen}'\n`);
    await chmod(join(setup.recorder.bin, 'zenity'), 0o755);
    const norva = await scene.startNorva(setup.env);
    const page = await scene.openPage(browser, norva, { size: { width: 1280, height: 800 } });
    await page.click('#settings-toggle');
    await page.waitForSelector('#settings-output-dir');
    await page.click('[data-settings-browse]');
    await until(async () => (await norva.invoke('config_get')).output_dir === chosen, 'the chosen folder was not saved');
    assert.equal(await page.inputValue('#settings-output-dir'), chosen);
    assert.deepEqual((await readFile(asked, 'utf8')).trim().split('\n'), ['--file-selection', '--directory', `--filename=${scene.runsDir}/`]);
    await norva.stop();
  });
});
