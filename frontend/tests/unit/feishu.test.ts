import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { configureBridge, resetBridgeForTests } from '../../src/bridge';
import { setLanguage } from '../../src/i18n';
import {
  bindFeishuDialog,
  feishuDialog,
  lastChatStorageKey,
  profileStorageKey,
  renderFeishuDialog,
  resetFeishuForTests,
} from '../../src/feishu';
import type { ShellContext, TaskRecord } from '../../src/types';

type Call = { name: string; args: Record<string, unknown> };
type Answer = (args: Record<string, unknown>) => unknown;

// A back end reached through fetch: commands answer from the table (a thrown
// value is the command's error), the event stream can be fed from the test.
let calls: Call[];
let answers: Record<string, Answer>;
let push: ((chunk: string) => void) | null;

function emit(event: string, payload: unknown): void {
  push?.(`event: ${event}\ndata: ${JSON.stringify(payload)}\n\n`);
}

// A command that answers when the test says so.
function held<T>() {
  let release: (value: T) => void = () => {};
  let refuse: (error: unknown) => void = () => {};
  const answer = () =>
    new Promise<T>((resolve, reject) => {
      release = resolve;
      refuse = reject;
    });
  return { answer, release: (value: T) => release(value), refuse: (error: unknown) => refuse(error) };
}

const task = { task_id: 'task-1', task: '上海的咖啡店', status: 'completed', created_at: 1, events: [] } as unknown as TaskRecord;

function account(profile: string, fields: Record<string, unknown> = {}) {
  return { profile, user_name: `用户${profile}`, avatar_url: null, tenant_key: null, connected: true, active: false, ...fields };
}

const chats = [
  { chat_id: 'oc_1', name: '产品群', description: null },
  { chat_id: 'oc_2', name: '运营群', description: '' },
];

// The shell's part: every redraw puts an answer's export button and the
// dialog on the page and binds them.
const context: ShellContext = {
  status: { state: 'connected' },
  rerender: () => draw(),
  notifyTaskCommandError: () => false,
  hasActiveTask: () => false,
};

function draw(): void {
  document.body.innerHTML = `<button data-feishu-export="task-1" data-feishu-turn="0">导出到飞书</button>${renderFeishuDialog([task])}`;
  bindFeishuDialog(context, (taskId, turn) => (taskId === 'task-1' && turn === 0 ? '答案正文' : null));
}

const $ = (selector: string) => document.querySelector<HTMLElement>(selector);
const names = () => calls.map((call) => call.name);
const callsOf = (name: string) => calls.filter((call) => call.name === name).map((call) => call.args);

async function openDialog(): Promise<void> {
  $('[data-feishu-export]')!.click();
  await vi.waitFor(() => expect(feishuDialog.state).not.toBe('loading_accounts'));
}

async function settled(): Promise<void> {
  await vi.waitFor(() => expect(feishuDialog.chatsLoading).toBe(false));
  await new Promise((done) => setTimeout(done, 0));
}

beforeEach(() => {
  resetBridgeForTests();
  resetFeishuForTests();
  window.localStorage.clear();
  calls = [];
  push = null;
  answers = {
    feishu_accounts: () => [account('norva', { active: true })],
    feishu_account_identity: (args) => ({ profile: args.profile, avatar_url: `https://a.example/${args.profile}.png`, tenant_key: 't' }),
    feishu_list_chats: () => chats,
    feishu_status: () => ({ connected: true }),
    feishu_export_task: () => ({ document_id: 'doxcn1', url: 'https://x.feishu.cn/docx/doxcn1', title: 't' }),
  };
  vi.spyOn(console, 'error').mockImplementation(() => {});
  configureBridge({
    key: 'k',
    fetch: (async (input: RequestInfo | URL, init?: RequestInit) => {
      const name = decodeURIComponent(String(input).replace(/^.*\/ipc\//, ''));
      if (name === 'events') {
        const stream = new ReadableStream<Uint8Array>({
          start(controller) {
            push = (chunk) => controller.enqueue(new TextEncoder().encode(chunk));
          },
        });
        return new Response(stream, { headers: { 'Content-Type': 'text/event-stream' } });
      }
      const args = JSON.parse(String(init?.body ?? '{}'));
      calls.push({ name, args });
      try {
        const result = answers[name] ? await answers[name](args) : null;
        return new Response(JSON.stringify(result ?? null), { headers: { 'Content-Type': 'application/json' } });
      } catch (error) {
        return new Response(JSON.stringify(String(error)), { status: 422, headers: { 'Content-Type': 'application/json' } });
      }
    }) as typeof fetch,
  });
  draw();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('choosing the account', () => {
  it.each([
    { name: 'the stored profile wins over the active one', stored: 'b', chosen: 'b' },
    { name: 'a stored profile that is gone falls back to the active one', stored: 'gone', chosen: 'a' },
    { name: 'without a stored profile the active one', stored: null, chosen: 'a' },
  ])('$name', async ({ stored, chosen }) => {
    if (stored) window.localStorage.setItem(profileStorageKey, stored);
    answers.feishu_accounts = () => [account('c'), account('a', { active: true }), account('b')];
    await openDialog();
    await settled();
    expect(feishuDialog.profile).toBe(chosen);
    expect(($('#feishu-account-select') as HTMLSelectElement).value).toBe(chosen);
    expect(callsOf('feishu_list_chats')).toEqual([{ profile: chosen }]);
  });

  it('falls back to the first account when none is active', async () => {
    answers.feishu_accounts = () => [account('c'), account('a')];
    await openDialog();
    expect(feishuDialog.profile).toBe('c');
  });

  it('shows a signed-out account with its mark and a reconnect button, and loads no chats', async () => {
    answers.feishu_accounts = () => [account('norva', { user_name: '李雷', connected: false, active: true }), account('x', { user_name: '', connected: false })];
    await openDialog();
    await settled();
    const options = [...document.querySelectorAll('#feishu-account-select option')].map((option) => option.textContent);
    expect(options).toEqual(['李雷（已断开）', '已连接账户（已断开）', '重新连接浏览器中的账户']);
    expect($('[data-feishu-reconnect]')?.textContent).toBe('重新连接');
    expect($('[data-feishu-disconnect]')).toBeNull();
    expect(names()).not.toContain('feishu_list_chats');
    expect(names()).not.toContain('feishu_account_identity');
    expect(($('[data-feishu-send]') as HTMLButtonElement).disabled).toBe(true);
    expect($('.feishu-group-action select')?.textContent).toBe('没有找到已加入的群聊。');
  });

  it('merges identities into the accounts, and a missing one leaves the avatar empty', async () => {
    answers.feishu_accounts = () => [account('a', { active: true }), account('b')];
    answers.feishu_account_identity = (args) => {
      if (args.profile === 'b') throw '读取飞书账户信息超时';
      return { profile: 'a', avatar_url: 'https://a.example/a.png', tenant_key: 't' };
    };
    await openDialog();
    await vi.waitFor(() => expect($('img.feishu-account-avatar')?.getAttribute('src')).toBe('https://a.example/a.png'));
    expect(feishuDialog.accounts.find((entry) => entry.profile === 'b')?.avatar_url).toBeNull();
    expect(feishuDialog.state).toBe('choose');
  });

  it('selecting another account makes it active and stored, then loads its chats', async () => {
    answers.feishu_accounts = () => [account('a', { active: true }), account('b')];
    await openDialog();
    await settled();
    const select = $('#feishu-account-select') as HTMLSelectElement;
    select.value = 'b';
    select.dispatchEvent(new Event('change'));
    await vi.waitFor(() => expect(callsOf('feishu_list_chats')).toContainEqual({ profile: 'b' }));
    expect(callsOf('feishu_select_account')).toEqual([{ profile: 'b' }]);
    expect(window.localStorage.getItem(profileStorageKey)).toBe('b');
    expect(feishuDialog.accounts.map((entry) => entry.active)).toEqual([false, true]);
  });

  it('the add option keeps the select on the current account while the new one connects', async () => {
    const connect = held<unknown>();
    answers.feishu_connect = connect.answer;
    await openDialog();
    await settled();
    const select = $('#feishu-account-select') as HTMLSelectElement;
    select.value = '__connect_account__';
    select.dispatchEvent(new Event('change'));
    expect(select.value).toBe('norva');
    await vi.waitFor(() => expect(callsOf('feishu_connect')).toEqual([{ profile: null, newAccount: true }]));
    expect($('.feishu-progress')?.textContent).toBe('请在浏览器中确认创建应用…');
    answers.feishu_accounts = () => [account('norva'), account('norva-2', { active: true })];
    connect.release({ profile: 'norva-2', connected: true });
    await vi.waitFor(() => expect(feishuDialog.state).toBe('choose'));
    expect(feishuDialog.profile).toBe('norva-2');
    expect(window.localStorage.getItem(profileStorageKey)).toBe('norva-2');
  });
});

describe('failures', () => {
  it('an account list that does not answer in 10 seconds shows the time-out, reports it, and retry loads again', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
    answers.feishu_accounts = () => new Promise(() => {});
    $('[data-feishu-export]')!.click();
    await vi.advanceTimersByTimeAsync(9999);
    expect(feishuDialog.state).toBe('loading_accounts');
    await vi.advanceTimersByTimeAsync(1);
    expect($('.feishu-error')?.textContent).toBe('读取飞书账户超时，请重试。');
    expect($('#feishu-account-select')).not.toBeNull();
    await vi.advanceTimersByTimeAsync(0);
    vi.useRealTimers();
    await vi.waitFor(() => expect(callsOf('feishu_report_failure')).toHaveLength(1));
    expect(callsOf('feishu_report_failure')[0]).toEqual({
      taskId: 'task-1',
      destination: 'setup',
      stage: 'load_accounts',
      durationMs: 10000,
      error: '读取飞书账户超时，请重试。',
    });
    answers.feishu_accounts = () => [account('norva', { active: true })];
    $('[data-feishu-retry]')!.click();
    await vi.waitFor(() => expect(feishuDialog.state).toBe('choose'));
  });

  // No retry can find a program that is not there: the dialog says what
  // to install, in the window's language, and offers only to close.
  it.each([
    ['zh', '导出到飞书需要飞书命令行工具 lark-cli'],
    ['en', 'exporting to feishu needs the feishu command-line client, lark-cli'],
  ] as const)('without lark-cli says what to install and offers no retry (%s)', async (language, said) => {
    setLanguage(language);
    answers.feishu_accounts = () => {
      throw '无法启动飞书 CLI：/opt/norva/lark-cli: No such file or directory';
    };
    await openDialog();
    expect(feishuDialog.state).toBe('error');
    expect($('.feishu-cli-missing')?.textContent).toContain(said);
    expect(document.body.textContent).not.toContain('No such file or directory');
    expect($('[data-feishu-retry]')).toBeNull();
    $('.confirm-dialog-actions [data-feishu-close]')!.click();
    expect(feishuDialog.state).toBe('closed');
    setLanguage('zh');
  });

  it('identities that take longer than 8 seconds leave the avatars empty and no error', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    answers.feishu_account_identity = () => new Promise(() => {});
    $('[data-feishu-export]')!.click();
    await vi.advanceTimersByTimeAsync(8000);
    expect(feishuDialog.state).toBe('choose');
    expect($('.feishu-account-avatar--empty')).not.toBeNull();
    expect(names()).not.toContain('feishu_report_failure');
  });

  it('a chat list that times out shows its text under the group action and leaves the document path usable', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    answers.feishu_list_chats = () => new Promise(() => {});
    $('[data-feishu-export]')!.click();
    await vi.advanceTimersByTimeAsync(15000);
    expect($('.feishu-group-status .result-error')?.textContent).toBe('读取飞书群聊超时，仍可导出到文档。');
    vi.useRealTimers();
    await vi.waitFor(() => expect(callsOf('feishu_report_failure')).toHaveLength(1));
    expect(callsOf('feishu_report_failure')[0]).toMatchObject({ stage: 'load_chats', destination: 'chat' });
    $('[data-feishu-destination="document"]')!.click();
    await vi.waitFor(() => expect(callsOf('open_external')).toEqual([{ url: 'https://x.feishu.cn/docx/doxcn1' }]));
    expect(feishuDialog.state).toBe('ready');
  });

  it('a send that never answers ends at its deadline with the catalogue text, and the group can be sent to again', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    answers.feishu_send_task_to_chat = () => new Promise(() => {});
    $('[data-feishu-export]')!.click();
    await vi.advanceTimersByTimeAsync(0);
    await vi.waitFor(() => expect($('#feishu-chat-select')).not.toBeNull());
    const select = $('#feishu-chat-select') as HTMLSelectElement;
    select.value = 'oc_1';
    select.dispatchEvent(new Event('change'));
    $('[data-feishu-send]')!.click();
    await vi.advanceTimersByTimeAsync(30 * 60_000 - 1);
    expect(feishuDialog.state).toBe('sending');
    await vi.advanceTimersByTimeAsync(1);
    expect(feishuDialog.state).toBe('choose');
    expect($('.feishu-group-status .result-error')?.textContent).toBe('norva 未能及时响应，请重试。');
    expect(($('[data-feishu-send]') as HTMLButtonElement).disabled).toBe(false);
  });

  it('a failed export shows its error unreported; retry exports again', async () => {
    answers.feishu_export_task = () => {
      throw '飞书 CLI 执行超时，请重试';
    };
    await openDialog();
    await settled();
    $('[data-feishu-destination="document"]')!.click();
    await vi.waitFor(() => expect(feishuDialog.state).toBe('error'));
    expect($('.feishu-error')?.textContent).toBe('飞书 CLI 执行超时，请重试');
    answers.feishu_export_task = () => ({ document_id: 'd', url: 'https://x.feishu.cn/docx/d', title: 't' });
    $('[data-feishu-retry]')!.click();
    await vi.waitFor(() => expect(feishuDialog.state).toBe('ready'));
    expect($('a[data-feishu-open-document]')?.getAttribute('href')).toBe('https://x.feishu.cn/docx/d');
    expect(names()).not.toContain('feishu_report_failure');
  });

  it('a failed preparation is reported as prepare_document, a failed opening as open_document', async () => {
    answers.feishu_status = () => ({ connected: false });
    answers.feishu_connect = () => {
      throw '飞书应用创建确认已过期，请重试';
    };
    await openDialog();
    await settled();
    $('[data-feishu-destination="document"]')!.click();
    await vi.waitFor(() => expect(callsOf('feishu_report_failure')).toHaveLength(1));
    expect(callsOf('feishu_report_failure')[0]).toMatchObject({ stage: 'prepare_document', destination: 'document' });
    expect(callsOf('feishu_connect')).toEqual([{ profile: 'norva', newAccount: false }]);
    answers.feishu_status = () => ({ connected: true });
    answers.open_external = () => {
      throw 'failed to open https://x.feishu.cn/docx/doxcn1: no handler';
    };
    $('[data-feishu-retry]')!.click();
    await vi.waitFor(() => expect(callsOf('feishu_report_failure')).toHaveLength(2));
    expect(callsOf('feishu_report_failure')[1]).toMatchObject({ stage: 'open_document', destination: 'document' });
    expect(feishuDialog.state).toBe('error');
  });
});

describe('sending to a group', () => {
  it('preselects the stored chat still listed, sends, and remembers the chat', async () => {
    window.localStorage.setItem(lastChatStorageKey, 'oc_2');
    await openDialog();
    await settled();
    expect(($('#feishu-chat-select') as HTMLSelectElement).value).toBe('oc_2');
    $('[data-feishu-send]')!.click();
    await vi.waitFor(() => expect($('.feishu-sent')?.textContent).toBe('已发送到群'));
    expect(callsOf('feishu_send_task_to_chat')).toEqual([{ taskId: 'task-1', profile: 'norva', content: '答案正文', chatId: 'oc_2' }]);
  });

  it('with a stored chat no longer listed the placeholder stays and send does nothing until a chat is chosen', async () => {
    window.localStorage.setItem(lastChatStorageKey, 'oc_gone');
    answers.feishu_send_task_to_chat = () => {
      throw '“以用户身份发送消息”权限仍待企业管理员审批。审批通过后再次发送即可。';
    };
    await openDialog();
    await settled();
    const select = $('#feishu-chat-select') as HTMLSelectElement;
    expect(select.value).toBe('');
    $('[data-feishu-send]')!.click();
    expect(names()).not.toContain('feishu_send_task_to_chat');
    select.value = 'oc_1';
    $('[data-feishu-send]')!.click();
    await vi.waitFor(() => expect(feishuDialog.state).toBe('choose'));
    expect($('.feishu-group-status .result-error')?.textContent).toBe('“以用户身份发送消息”权限仍待企业管理员审批。审批通过后再次发送即可。');
    expect(window.localStorage.getItem(lastChatStorageKey)).toBe('oc_1');
    expect(names()).not.toContain('feishu_report_failure');
  });
});

describe('the chosen group', () => {
  it('stays chosen across redraws: the stored last chat is only the first choice', async () => {
    window.localStorage.setItem(lastChatStorageKey, 'oc_1');
    await openDialog();
    await settled();
    const select = $('#feishu-chat-select') as HTMLSelectElement;
    expect(select.value).toBe('oc_1');
    select.value = 'oc_2';
    select.dispatchEvent(new Event('change'));
    draw();
    expect(($('#feishu-chat-select') as HTMLSelectElement).value).toBe('oc_2');
    $('[data-feishu-send]')!.click();
    await vi.waitFor(() => expect(feishuDialog.state).toBe('sent'));
    expect(callsOf('feishu_send_task_to_chat')).toEqual([{ taskId: 'task-1', profile: 'norva', content: '答案正文', chatId: 'oc_2' }]);
  });

  it('after an export that had to connect first, lists the groups of the account it connected', async () => {
    answers.feishu_status = () => ({ connected: false });
    answers.feishu_accounts = () => [account('norva', { connected: false, active: true })];
    await openDialog();
    await settled();
    expect($('.feishu-group-action select')?.textContent).toBe('没有找到已加入的群聊。');
    answers.feishu_connect = () => ({ profile: 'norva', connected: true });
    answers.feishu_accounts = () => [account('norva', { active: true })];
    $('[data-feishu-destination="document"]')!.click();
    await vi.waitFor(() => expect(feishuDialog.state).toBe('ready'));
    await settled();
    expect(callsOf('feishu_list_chats')).toEqual([{ profile: 'norva' }]);
    expect([...document.querySelectorAll('#feishu-chat-select option')].map((option) => option.textContent)).toEqual([
      '选择群聊',
      '产品群',
      '运营群',
    ]);
    expect(($('[data-feishu-send]') as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('documents and connections', () => {
  it('with no account the select offers only adding one, and an export connects a new account first', async () => {
    answers.feishu_accounts = () => [];
    await openDialog();
    await settled();
    const options = [...document.querySelectorAll<HTMLOptionElement>('#feishu-account-select option')];
    expect(options.map((option) => [option.value, option.textContent])).toEqual([
      ['', '尚未连接账户'],
      ['__connect_account__', '重新连接浏览器中的账户'],
    ]);
    expect($('[data-feishu-disconnect], [data-feishu-reconnect]')).toBeNull();
    answers.feishu_connect = () => ({ profile: 'norva', connected: true });
    answers.feishu_accounts = () => [account('norva', { active: true })];
    $('[data-feishu-destination="document"]')!.click();
    await vi.waitFor(() => expect(feishuDialog.state).toBe('ready'));
    expect(names().filter((name) => name !== 'feishu_accounts')).toEqual([
      'feishu_connect',
      'feishu_list_chats',
      'feishu_export_task',
      'open_external',
    ]);
    expect(callsOf('feishu_connect')).toEqual([{ profile: null, newAccount: true }]);
    expect(callsOf('feishu_export_task')).toEqual([{ taskId: 'task-1', profile: 'norva', content: '答案正文' }]);
    expect(window.localStorage.getItem(profileStorageKey)).toBe('norva');
    $('[data-feishu-open-document]')!.click();
    expect(feishuDialog.state).toBe('ready');
    await vi.waitFor(() => expect(callsOf('open_external')).toHaveLength(2));
  });

  it('while a connect waits for the browser, an open failure shows the link the flow announced', async () => {
    const connect = held<unknown>();
    answers.feishu_connect = connect.answer;
    answers.feishu_accounts = () => [account('norva', { connected: false, active: true })];
    await openDialog();
    await vi.waitFor(() => expect(push).not.toBeNull());
    $('[data-feishu-reconnect]')!.click();
    await vi.waitFor(() => expect(callsOf('feishu_connect')).toEqual([{ profile: 'norva', newAccount: false }]));
    expect($('.feishu-progress')?.textContent).toBe('请在浏览器中完成授权…');
    const link = 'https://accounts.feishu.cn/oauth/v1/device/verify?user_code=ABCD';
    emit('feishu:connect', { stage: 'user', state: 'awaiting_authorization', url: link });
    emit('feishu:connect', { stage: 'user', state: 'open_failed', url: 'failed to open: xdg-open not found' });
    await vi.waitFor(() => expect($('.feishu-progress')?.textContent).toBe(link));
    answers.feishu_accounts = () => [account('norva', { active: true })];
    connect.release({ profile: 'norva', connected: true });
    await vi.waitFor(() => expect(callsOf('feishu_list_chats')).toEqual([{ profile: 'norva' }]));
    expect(feishuDialog.state).toBe('choose');
  });

  it('disconnecting asks first; cancel goes back, confirm removes the account and the stored profile', async () => {
    window.localStorage.setItem(profileStorageKey, 'norva');
    answers.feishu_accounts = () => [account('norva', { user_name: '李雷', active: true })];
    await openDialog();
    await settled();
    $('[data-feishu-disconnect]')!.click();
    expect($('.feishu-disconnect-copy')?.textContent).toBe('断开“李雷”？这会清除本机登录，但不会删除飞书开放平台中的应用。');
    $('[data-feishu-disconnect-cancel]')!.click();
    expect(feishuDialog.state).toBe('choose');
    $('[data-feishu-disconnect]')!.click();
    answers.feishu_accounts = () => [];
    $('[data-feishu-disconnect-confirm]')!.click();
    await vi.waitFor(() => expect(feishuDialog.state).toBe('choose'));
    expect(callsOf('feishu_disconnect_account')).toEqual([{ profile: 'norva' }]);
    expect(feishuDialog.profile).toBe('');
    expect(window.localStorage.getItem(profileStorageKey)).toBeNull();
  });
});

describe('closing and stale results', () => {
  it('× during a connect cancels it and drops its late result', async () => {
    const connect = held<unknown>();
    answers.feishu_connect = connect.answer;
    answers.feishu_accounts = () => [account('norva', { connected: false, active: true })];
    await openDialog();
    $('[data-feishu-reconnect]')!.click();
    await vi.waitFor(() => expect(names()).toContain('feishu_connect'));
    $('[data-feishu-close]')!.click();
    expect(feishuDialog.state).toBe('closed');
    expect($('[data-feishu-scrim]')).toBeNull();
    await vi.waitFor(() => expect(names()).toContain('feishu_cancel_connect'));
    const before = calls.length;
    connect.release({ profile: 'norva', connected: true });
    await new Promise((done) => setTimeout(done, 20));
    expect(feishuDialog.state).toBe('closed');
    expect(calls.length).toBe(before);
  });

  it('Escape and the scrim leave a running export open, × closes it without a cancel, and its result is dropped', async () => {
    const exporting = held<unknown>();
    answers.feishu_export_task = exporting.answer;
    await openDialog();
    await settled();
    $('[data-feishu-destination="document"]')!.click();
    await vi.waitFor(() => expect(feishuDialog.state).toBe('exporting'));
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    $('[data-feishu-scrim]')!.click();
    expect(feishuDialog.state).toBe('exporting');
    $('[data-feishu-close]')!.click();
    expect(feishuDialog.state).toBe('closed');
    exporting.release({ document_id: 'd', url: 'https://x.feishu.cn/docx/d', title: 't' });
    await new Promise((done) => setTimeout(done, 20));
    expect(feishuDialog.state).toBe('closed');
    expect(names()).not.toContain('open_external');
    expect(names()).not.toContain('feishu_cancel_connect');
  });

  it('Escape closes while accounts load; the scrim closes only for a click on itself', async () => {
    const accounts = held<unknown>();
    answers.feishu_accounts = accounts.answer;
    $('[data-feishu-export]')!.click();
    await vi.waitFor(() => expect(names()).toContain('feishu_accounts'));
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(feishuDialog.state).toBe('closed');
    accounts.release([account('norva', { active: true })]);
    await new Promise((done) => setTimeout(done, 20));
    expect(feishuDialog.state).toBe('closed');

    answers.feishu_accounts = () => [account('norva', { active: true })];
    await openDialog();
    await settled();
    $('.feishu-dialog')!.click();
    expect(feishuDialog.state).toBe('choose');
    $('[data-feishu-scrim]')!.click();
    expect(feishuDialog.state).toBe('closed');
  });

  it('chats of an account the user left are dropped', async () => {
    const first = held<unknown>();
    answers.feishu_accounts = () => [account('a', { active: true }), account('b')];
    answers.feishu_list_chats = (args) => (args.profile === 'a' ? first.answer() : [chats[1]]);
    await openDialog();
    await vi.waitFor(() => expect(feishuDialog.chatsLoading).toBe(true));
    const select = $('#feishu-account-select') as HTMLSelectElement;
    select.value = 'b';
    select.dispatchEvent(new Event('change'));
    await vi.waitFor(() => expect(feishuDialog.chats).toEqual([chats[1]]));
    first.release(chats);
    await new Promise((done) => setTimeout(done, 20));
    expect(feishuDialog.chats).toEqual([chats[1]]);
    expect([...document.querySelectorAll('#feishu-chat-select option')].map((option) => option.textContent)).toEqual(['选择群聊', '运营群']);
  });
});
