import { beforeEach, describe, expect, it, vi } from 'vitest';
import { configureBridge, resetBridgeForTests } from '../../src/bridge';
import { setLanguage } from '../../src/i18n';
import * as settings from '../../src/settings';
import type { BrowserStatus, ShellContext } from '../../src/types';

type Call = { name: string; args: Record<string, unknown> };
let calls: Call[];
let stored: Record<string, string>;
// What the folder dialog answers: a folder, null for a cancel, or a failure.
let dialog: string | null | Error;

beforeEach(() => {
  settings.resetSettingsForTests();
  calls = [];
  dialog = null;
  stored = { 'runs.dir': '/data/runs', 'chrome.profile': 'existing' };
  vi.spyOn(console, 'error').mockImplementation(() => {});
  configureBridge({
    key: 'k',
    fetch: (async (input: RequestInfo | URL, init?: RequestInit) => {
      const name = decodeURIComponent(String(input).replace(/^.*\/ipc\//, ''));
      const args = JSON.parse(String(init?.body ?? '{}'));
      calls.push({ name, args });
      let result: unknown = null;
      // The back end stores a relative directory in absolute form.
      // A folder under /readonly cannot be made: refused with its code.
      if (name === 'config_set' && args.key === 'runs.dir' && String(args.value).startsWith('/readonly')) {
        const refusal = {
          code: 'settings.output_dir_unmakeable',
          params: { path: args.value, cause: 'Permission denied' },
          detail: `cannot make the output folder ${args.value}: Permission denied`,
        };
        return new Response(JSON.stringify(JSON.stringify(refusal)), { status: 422 });
      }
      if (name === 'config_set') stored[args.key] = args.key === 'runs.dir' && !args.value.startsWith('/') ? `/home/u/${args.value}` : args.value;
      if (name === 'config_unset') delete stored[args.key];
      if (name === 'choose_folder') {
        if (dialog instanceof Error) return new Response(JSON.stringify(dialog.message), { status: 500 });
        result = dialog;
      }
      if (name === 'config_get') {
        result = { chrome_source: stored['chrome.profile'] ?? 'existing', output_dir: stored['runs.dir'] ?? '', output_dir_default: '/home/u/.norva/runs' };
      }
      return new Response(JSON.stringify(result), { headers: { 'Content-Type': 'application/json' } });
    }) as typeof fetch,
  });
});

function context(status: BrowserStatus, active = false): ShellContext {
  return { status, rerender: () => {}, notifyTaskCommandError: () => false, hasActiveTask: () => active };
}

async function ready(): Promise<void> {
  await settings.loadConfig();
  settings.seedFormState();
  calls = [];
}

describe('output directory', () => {
  it.each([
    { typed: 'work/runs', writes: ['config_set'], field: '/home/u/work/runs' },
    { typed: '   ', writes: ['config_unset'], field: '' },
    { typed: '  /data/runs  ', writes: [], field: '/data/runs' },
  ])('committing "$typed"', async ({ typed, writes, field }) => {
    await ready();
    const shell = context({ state: 'disconnected' });
    await settings.commitOutputDir(shell, typed);
    expect(calls.filter((call) => call.name !== 'config_get').map((call) => call.name)).toEqual(writes);
    settings.closePopover();
    document.body.innerHTML = '';
    // Opening re-seeds from the stored configuration.
    document.body.innerHTML = settings.render(shell);
    settings.bind(shell, () => {});
    document.getElementById('settings-toggle')!.click();
    document.body.innerHTML = settings.render(shell);
    expect((document.getElementById('settings-output-dir') as HTMLInputElement).value).toBe(field);
  });
});

describe('an output folder that cannot be made', () => {
  it.each([
    ['en', 'norva cannot make this folder: /readonly/runs (Permission denied). choose another folder.'],
    ['zh', 'norva 无法创建此文件夹：/readonly/runs（Permission denied）。请选择其他文件夹。'],
  ] as const)('is refused where it is typed, in %s', async (language, said) => {
    setLanguage(language);
    await ready();
    const shell = context({ state: 'disconnected' });
    const open = () => {
      document.body.innerHTML = settings.render(shell);
      settings.bind(shell, () => {});
    };
    open();
    document.getElementById('settings-toggle')!.click();
    open();
    const field = document.getElementById('settings-output-dir') as HTMLInputElement;
    field.value = '/readonly/runs';
    field.dispatchEvent(new Event('change'));
    await vi.waitFor(() => expect(calls.some((call) => call.name === 'config_set')).toBe(true));
    await vi.waitFor(() => {
      open();
      expect(document.querySelector('.settings-field-error')?.textContent).toBe(said);
    });
    // The field keeps what was typed; the stored folder is unchanged.
    expect((document.getElementById('settings-output-dir') as HTMLInputElement).value).toBe('/readonly/runs');
    expect(stored['runs.dir']).toBe('/data/runs');
    expect(document.querySelector('.settings-popover')?.textContent).not.toContain('could not save');
    // A folder that can be made takes the refusal away.
    await settings.commitOutputDir(shell, '/data/other');
    open();
    expect(document.querySelector('.settings-field-error')).toBeNull();
    setLanguage('zh');
  });
});

describe('the output folder\'s browse button', () => {
  const press = async () => {
    settings.closePopover();
    const shell = context({ state: 'disconnected' });
    document.body.innerHTML = settings.render(shell);
    settings.bind(shell, () => {});
    document.getElementById('settings-toggle')!.click();
    document.body.innerHTML = settings.render(shell);
    settings.bind(shell, () => {});
    calls = [];
    // As a person presses it: the button's own listener opens the dialog.
    const done = calls.length;
    document.querySelector<HTMLElement>('[data-settings-browse]')!.click();
    await vi.waitFor(() => expect(calls.length).toBeGreaterThan(done));
    // The dialog's answer is saved (or not) before the press is over.
    await new Promise((resolve) => setTimeout(resolve, 0));
    await vi.waitFor(() => expect(settings.isSaving()).toBe(false));
    return calls.filter((call) => call.name !== 'config_get');
  };

  it.each([
    { name: 'a folder chosen', answer: '/mnt/big/runs', writes: [{ name: 'config_set', args: { key: 'runs.dir', value: '/mnt/big/runs' } }], stored: '/mnt/big/runs' },
    { name: 'the dialog cancelled', answer: null, writes: [], stored: '/data/runs' },
    { name: 'no dialog on the desktop', answer: new Error('folder dialog failed: zenity: not found'), writes: [], stored: '/data/runs' },
  ])('opens the folder dialog at the folder in use: $name', async ({ answer, writes, stored: kept }) => {
    await ready();
    dialog = answer;
    const made = await press();
    expect(made[0]).toEqual({ name: 'choose_folder', args: { start: '/data/runs' } });
    expect(made.slice(1)).toEqual(writes);
    expect(stored['runs.dir']).toBe(kept);
    // Without a dialog, the field takes the folder typed.
    if (answer instanceof Error) expect(document.activeElement?.id).toBe('settings-output-dir');
  });
});

describe('browser source', () => {
  it.each([
    { name: 'idle and disconnected', status: { state: 'disconnected' }, active: false, commands: ['cdp_connect'] },
    { name: 'connected to another browser', status: { state: 'connected', managed: false }, active: false, commands: ['cdp_disconnect', 'cdp_connect'] },
    { name: 'already on the managed browser', status: { state: 'connected', managed: true }, active: false, commands: [] },
    { name: 'a task runs', status: { state: 'disconnected' }, active: true, commands: [] },
  ])('switching to managed when $name', async ({ status, active, commands }) => {
    await ready();
    await settings.selectChromeSource(context(status as BrowserStatus, active), 'managed');
    expect(calls[0]).toEqual({ name: 'config_set', args: { key: 'chrome.profile', value: 'managed' } });
    expect(calls.map((call) => call.name).filter((name) => name.startsWith('cdp_'))).toEqual(commands);
    expect(settings.isManagedProfile()).toBe(true);
  });

  it('says under the connect button which browser could not start, and only for that', async () => {
    stored['chrome.profile'] = 'managed';
    await ready();
    const launch = 'isolated profile browser launch failed: the browser /opt/fake exited before it opened its debugging port';
    const shown = (status: BrowserStatus) => {
      settings.closePopover();
      document.body.innerHTML = settings.render(context(status));
      settings.bind(context(status), () => {});
      document.getElementById('settings-toggle')!.click();
      document.body.innerHTML = settings.render(context(status));
      return document.querySelector('.settings-chrome-error')?.textContent ?? null;
    };
    setLanguage('zh');
    expect(shown({ state: 'disconnected', reason: launch })).toBe(
      '无法启动浏览器：浏览器 /opt/fake 在打开调试端口之前已退出。请把 NORVA_CHROME_EXECUTABLE 指向可用的 Chrome 或 Chromium，或安装 Chromium。',
    );
    setLanguage('en');
    expect(shown({ state: 'disconnected', reason: launch })).toMatch(/^could not start the browser: the browser \/opt\/fake exited/);
    expect(shown({ state: 'disconnected', reason: 'browser reopened for a new run' })).toBeNull();
    expect(shown({ state: 'connecting', reason: launch })).toBeNull();
    // Another source chosen: the isolated profile's failure is not its state.
    await settings.selectChromeSource(context({ state: 'disconnected', reason: launch }), 'existing');
    expect(shown({ state: 'disconnected', reason: launch })).toBeNull();
  });

  it('does nothing for the source already chosen', async () => {
    await ready();
    await settings.selectChromeSource(context({ state: 'disconnected' }), 'existing');
    expect(calls).toEqual([]);
  });
});

describe('a window whose session ended', () => {
  it.each([
    { language: 'en' as const, says: "this window's session has ended: open the address norva printed", not: /could not (save|load) settings/ },
    { language: 'zh' as const, says: '此窗口的会话已结束：请打开 norva 打印的地址', not: /无法(保存|加载)设置/ },
  ])('says so in $language instead of a settings error', async ({ language, says, not }) => {
    setLanguage(language);
    await ready();
    // As the server answers a command without this instance's cookie or key.
    configureBridge({
      fetch: (async () => new Response('session ended', { status: 403, headers: { 'Content-Type': 'text/plain; charset=utf-8' } })) as typeof fetch,
    });
    const shell = context({ state: 'disconnected' });
    document.body.innerHTML = settings.render(shell);
    settings.bind(shell, () => {});
    document.getElementById('settings-toggle')!.click();
    // The write is refused, and so is the read that follows it.
    await settings.commitOutputDir(shell, '/elsewhere');
    document.body.innerHTML = settings.render(shell);
    const shown = document.querySelector('.settings-popover')!.textContent!;
    expect(shown).toContain(says);
    expect(shown).not.toMatch(not);
    resetBridgeForTests();
    setLanguage('zh');
  });
});
