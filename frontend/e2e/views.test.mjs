// Answers with citations, a run's files and previews, and phone sign-in, end
// to end: the page of a real norva, a scripted model, the fake cloud service,
// and stand-ins for xdg-open, the D-Bus file manager call and the save dialog.
import assert from 'node:assert/strict';
import { chmod, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { describe } from 'node:test';
import { writeRunFiles } from '../tests/fixtures/run_files.mjs';
import { browser, it, ownKeyScene, pageSuite, screenshot, typeAndSend, until, waitingFor } from './harness.mjs';

const { skip } = pageSuite();

// No session bus answers in tests: the file manager call fails and the
// folder goes to xdg-open. The save dialog answers what `save-answer` holds
// (a path, or nothing for a cancelled dialog).
async function desktopStandIns(bin, dir) {
  await writeFile(join(bin, 'gdbus'), '#!/bin/sh\nexit 1\n');
  const answer = join(dir, 'save-answer');
  await writeFile(answer, '');
  await writeFile(join(bin, 'zenity'), `#!/bin/sh\nread line < '${answer}' || exit 1\n[ -n "$line" ] || exit 1\nprintf '%s\\n' "$line"\n`);
  await chmod(join(bin, 'gdbus'), 0o755);
  await chmod(join(bin, 'zenity'), 0o755);
  return { answer };
}

// The fake cloud service, steered through its standard input.
async function steerableCloud(target) {
  const child = target.spawnGroup([process.env.NORVA_FAKE_CLOUD_SERVICE]);
  const lines = createInterface({ input: child.stdout });
  const acks = [];
  const url = await waitingFor(
    'the fake cloud service to print its address',
    new Promise((done, fail) => {
      lines.once('line', (line) => done(line.trim()));
      child.exited.then(() => fail(new Error(`the fake cloud service ended: ${child.stderrText}`)));
    }),
  );
  lines.on('line', (line) => acks.push(line));
  // Its input pipe would otherwise keep this process alive after the scene ends.
  target.onClose(() => {
    lines.close();
    child.stdin.destroy();
    child.stdout.destroy();
    child.stderr.destroy();
  });
  const send = async (command) => {
    const before = acks.length;
    child.stdin.write(`${JSON.stringify(command)}\n`);
    await until(async () => acks.length > before, 'the fake cloud did not take the command');
  };
  return { url, send };
}

const answer = '推荐 [街角咖啡](note:n-photo)，视频见 [拉花](note:n-video)。旧帖 [不见了](note:gone)。';

async function finishedTaskWithFiles() {
  const setup = await ownKeyScene([{ text: answer }]);
  const scene = setup.scene;
  const stands = await desktopStandIns(setup.recorder.bin, scene.dir);
  const norva = await scene.startNorva(setup.env);
  await norva.invoke('cdp_connect');
  let page = await scene.openPage(browser, norva);
  await typeAndSend(page, '上海的咖啡店');
  await until(async () => (await page.$('.conv-answer')) !== null, 'no answer');
  const [task] = await norva.invoke('agent_task_list');
  await until(async () => (await norva.invoke('agent_task_get', { taskId: task.task_id })).status === 'completed', 'the task did not end');
  const { run_dir: runDir } = await norva.invoke('agent_task_get', { taskId: task.task_id });
  assert.ok(runDir, 'the task has no run folder');
  await writeRunFiles(runDir);
  await page.goto(`${norva.origin}/#k=${norva.key}`);
  await page.waitForSelector('.shell');
  await page.click('.task-row-open');
  await page.waitForSelector('.artifact-card');
  return { setup, scene, norva, page, task, runDir, stands };
}

async function openPreview(page, name) {
  await page.click(`.artifact-card:has(.artifact-card__name:text-is("${name}")) [data-artifact-preview]`);
  await page.waitForSelector('.artifact-preview__body > :not(.artifact-preview__state:not(.artifact-preview__state--error))');
}

describe('answers and files', { skip }, () => {
  it('shows citation pills, local media, every preview kind and the menus of a real run', async () => {
    const { setup, scene, page, runDir, stands } = await finishedTaskWithFiles();

    await page.waitForSelector('.conv-answer [data-note-cite="n-photo"]');
    assert.match(await page.textContent('.conv-answer'), /旧帖 不见了。/);
    await page.click('[data-note-cite="n-photo"] .note-cite');
    await page.waitForFunction(() => document.querySelector('.note-gallery__frame:not([hidden]) img')?.naturalWidth > 0);
    await screenshot(page, 'e2e-note-viewer');
    await page.keyboard.press('Escape');
    for (const summary of await page.$$('.social-materials__group:not([open]) > summary')) await summary.click();
    await page.click('[data-note-open="n-video"] [data-note-play]');
    await until(
      () => page.$eval('[data-note-open="n-video"] video.note-media__video', (video) => !video.paused && video.currentTime > 0),
      'the local video does not play',
    );

    assert.equal(await page.textContent('.artifact-intermediates > summary'), '中间文件（2）');
    assert.equal(await page.locator('.artifact-card:has-text("memo.docx") .artifact-card__main--static').count(), 1);

    await openPreview(page, 'shops.csv');
    assert.equal(await page.locator('.artifact-preview__sheet tbody tr').count(), 500);
    assert.equal(await page.textContent('.artifact-preview__limit'), '预览最多显示 500 行、80 列');
    await openPreview(page, 'shops.tsv');
    assert.equal(await page.textContent('.artifact-preview__sheet tr:nth-child(2) td:last-child'), '上海, 静安');
    await openPreview(page, 'data.json');
    assert.match(await page.textContent('.artifact-preview__text'), /^\{\n {2}"shops": \[/);
    await openPreview(page, 'book.xlsx');
    // The back end returns the first sheets of the seven; the note says how many.
    const tabs = await page.locator('[role="tab"]').count();
    assert.ok(tabs > 0 && tabs < 7, `${tabs} tabs`);
    assert.equal(await page.textContent('.artifact-preview__workbook-limit'), `预览内容已截断（显示 ${tabs}/7 个工作表）；完整数据请下载文件查看`);
    await screenshot(page, 'e2e-preview-workbook');
    await openPreview(page, 'report.pdf');
    assert.match(await page.getAttribute('.artifact-preview__pdf', 'data'), /^blob:/);
    await openPreview(page, 'chart.png');
    await page.waitForFunction(() => document.querySelector('.artifact-preview__image')?.naturalWidth === 360);
    await openPreview(page, 'report.md');
    assert.equal(await page.locator('.artifact-preview__markdown input[type="checkbox"][disabled]').count(), 2);
    await page.click('.artifact-intermediates > summary');
    await openPreview(page, 'legacy.txt');
    assert.equal(await page.textContent('.artifact-preview__state--error > span'), '无法预览');
    assert.match(await page.textContent('.artifact-preview__state--error small'), /UTF-8/);
    await screenshot(page, 'e2e-preview-error');

    const card = '.turn > .artifact-cards .artifact-card:has-text("shops.csv")';
    await page.click(`${card} summary`);
    await page.click(`${card} [data-artifact-reveal]`);
    await until(async () => (await setup.recorder.opened()).includes(join(runDir, 'outputs')), 'the folder was not shown');

    // A cancelled dialog changes nothing; a chosen destination gets the copy.
    await page.click(`${card} summary`);
    await page.click(`${card} [data-artifact-save]`);
    await until(async () => (await page.textContent(`${card} [data-artifact-save]`).catch(() => '')) === '另存为', 'the save did not end');
    assert.equal(await page.locator(`${card} .artifact-menu__status`).count(), 0);
    const destination = join(scene.dir, 'copy.csv');
    await writeFile(stands.answer, `${destination}\n`);
    await page.click(`${card} summary`);
    await page.click(`${card} [data-artifact-save]`);
    await until(async () => (await readFile(destination, 'utf8').catch(() => '')).startsWith('城市,店名'), 'no copy was saved');

    // No file manager answers, in a narrow window: the path and its copy
    // button come into view above the composer.
    await writeFile(join(setup.recorder.bin, 'xdg-open'), '#!/bin/sh\nexit 1\n');
    await page.click('[data-artifact-preview-close]');
    await page.setViewportSize({ width: 390, height: 844 });
    await page.click(`${card} summary`);
    await page.click(`${card} [data-artifact-reveal]`);
    await page.waitForSelector(`${card} .artifact-menu__path`);
    await page.waitForTimeout(300);
    const seen = await page.locator(`${card} .artifact-menu__path`).evaluate((block) => {
      const box = block.getBoundingClientRect();
      const composer = document.querySelector('.composer').getBoundingClientRect();
      const hit = document.elementFromPoint(box.x + box.width / 2, box.bottom - 2);
      return { bottom: box.bottom, composer: composer.top, onTop: block.contains(hit) };
    });
    assert.ok(seen.onTop && seen.bottom <= seen.composer, `the path is out of view: ${JSON.stringify(seen)}`);
    await screenshot(page, 'e2e-reveal-failed-narrow');
  });
});

describe('phone sign-in', { skip }, () => {
  it('signs in with an SMS code against the fake cloud and signs out when logout fails', async () => {
    const setup = await ownKeyScene([]);
    const scene = setup.scene;
    const cloud = await steerableCloud(scene);
    await cloud.send({ login: { user_id: 'user-138', phone: '13800000000' } });
    const norva = await scene.startNorva({ ...setup.env, NORVA_CLOUD_BASE_URL: cloud.url });
    const page = await scene.openPage(browser, norva);
    const sent = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/ipc/auth_sms_send')) sent.push(request.url());
    });

    await until(async () => (await page.textContent('#auth-toggle')) === '登录', 'no sign-in button');
    await page.click('#auth-toggle');
    await page.click('#auth-start-login');
    await page.fill('#auth-phone', '1380000');
    await page.click('#auth-phone-form button[type="submit"]');
    assert.equal(await page.textContent('.auth-error'), '请输入有效的中国大陆手机号。');
    assert.equal(sent.length, 0);

    await page.fill('#auth-phone', '138 0000 0000');
    await page.click('#auth-phone-form button[type="submit"]');
    await until(async () => (await page.locator('#auth-code, .auth-error').count()) > 0, 'the code request did not end');
    assert.equal(await page.locator('.auth-error').count(), 0, page.consoleLines.join('\n'));
    await page.waitForSelector('#auth-code');
    assert.equal(await page.textContent('#auth-resend'), '60 秒后重发');
    await until(async () => (await page.textContent('#auth-resend')) === '59 秒后重发', 'the countdown does not tick');

    await cloud.send({ push: { method: 'POST', path: '/v1/auth/sms/verify', status: 400, body: '{"error":"invalid sms code"}' } });
    await page.fill('#auth-code', '111111');
    await page.click('#auth-code-form button[type="submit"]');
    await until(async () => (await page.locator('.auth-error').count()) === 1, 'no error for the wrong code');
    assert.equal(await page.textContent('.auth-error'), '验证码不正确。');

    await page.fill('#auth-code', '246810');
    await page.click('#auth-code-form button[type="submit"]');
    await until(async () => (await page.textContent('#auth-toggle')).includes('138****0000'), 'no signed-in chip');
    await until(async () => {
      const models = await norva.invoke('agent_list_models');
      return models.some((entry) => entry.provider === 'norva' && entry.is_default);
    }, 'the hosted model was not chosen');
    await screenshot(page, 'e2e-account-signed-in');

    await cloud.send({ push: { method: 'POST', path: '/v1/auth/logout', status: 502, body: '{"message":"down"}' } });
    await page.click('#auth-logout');
    await until(async () => (await page.textContent('#auth-toggle')) === '登录', 'still signed in after a failed logout');
    assert.equal((await norva.invoke('auth_session')).logged_in, false);
  });
});
