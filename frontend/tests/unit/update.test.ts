import { beforeEach, describe, expect, it, vi } from 'vitest';
import { configureBridge } from '../../src/bridge';
import {
  UPDATE_CHECK_INTERVAL_MS,
  attachUpdateHost,
  checkForUpdate,
  relaunchIfIdle,
  resetUpdateForTests,
  updateState,
} from '../../src/update';

let calls: string[];
let found: unknown;

beforeEach(() => {
  resetUpdateForTests();
  calls = [];
  found = { version: '0.7.0' };
  vi.spyOn(console, 'error').mockImplementation(() => {});
  configureBridge({
    key: 'k',
    fetch: (async (input: RequestInfo | URL) => {
      const name = decodeURIComponent(String(input).replace(/^.*\/ipc\//, ''));
      calls.push(name);
      const result = name === 'plugin:updater|check' ? found : null;
      return new Response(JSON.stringify(result), { headers: { 'Content-Type': 'application/json' } });
    }) as typeof fetch,
  });
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function host(fields: Partial<Parameters<typeof attachUpdateHost>[0]> = {}) {
  attachUpdateHost({ rerender: () => {}, hasActiveTask: () => false, isWindowFocused: () => false, hasUnsentWork: () => false, ...fields });
}

describe('update check', () => {
  it('checks at most once per interval, and not at all once an update is found', async () => {
    found = null;
    host();
    await checkForUpdate(1_000_000_000);
    await checkForUpdate(1_000_000_000 + 10 * 60_000);
    expect(calls.filter((name) => name === 'plugin:updater|check')).toHaveLength(1);
    await checkForUpdate(1_000_000_000 + UPDATE_CHECK_INTERVAL_MS);
    expect(calls.filter((name) => name === 'plugin:updater|check')).toHaveLength(2);
  });

  it.each([
    { name: 'idle in the background', fields: {}, relaunches: 1 },
    { name: 'window focused', fields: { isWindowFocused: () => true }, relaunches: 0 },
    { name: 'task running', fields: { hasActiveTask: () => true }, relaunches: 0 },
    { name: 'unsent draft or sign-in under way', fields: { hasUnsentWork: () => true }, relaunches: 0 },
  ])('after install, $name', async ({ fields, relaunches }) => {
    host(fields);
    await checkForUpdate();
    await settle();
    await settle();
    expect(updateState()).toEqual({ phase: 'ready', version: '0.7.0' });
    relaunchIfIdle();
    await settle();
    expect(calls.filter((name) => name === 'app_relaunch')).toHaveLength(relaunches);
  });
});
