// Tasks end to end: the page of a real norva, an own-key model scripted on
// loopback and an agent browser.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';
import { launchPageBrowser, missingPrerequisite, ownKeyScene, screenshot, typeAndSend, until } from './harness.mjs';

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

// Connects the agent browser before the page starts, so the page opens with
// the form ready (the connect guide has suites of its own).
async function connected(norva) {
  await norva.invoke('cdp_connect');
  return norva;
}

const statusText = (page) => page.textContent('.conv-status').catch(() => '');

describe('tasks', { skip }, () => {
  it('runs a task from the composer: queued, live rows patched in place, then answer, meta and ✓', async () => {
    const setup = await ownKeyScene([
      { tool_calls: [{ id: 'c1', name: 'look_up_cafes', arguments: { city: 'Tokyo' } }] },
      { held: true, tool_calls: [{ id: 'c2', name: 'look_up_cafes', arguments: { city: 'Kyoto' } }] },
      { held: true, text: '推荐三家店。' },
    ]);
    scene = setup.scene;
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
  });
});
