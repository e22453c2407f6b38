import { beforeEach, describe, expect, it } from 'vitest';
import {
  answerEventIndex,
  isSendShortcut,
  liveMetricsText,
  nextSources,
  renderActivityRow,
  renderConversation,
  splitTurns,
  turnAnswerText,
  turnMetrics,
} from '../../src/conversation';
import { setLanguage } from '../../src/i18n';
import { replyComposerModel, resetWorkspaceForTests } from '../../src/tasks';
import type { ShellContext, TaskEvent, TaskRecord } from '../../src/types';

const context: ShellContext = {
  status: { state: 'connected' },
  rerender: () => {},
  notifyTaskCommandError: () => false,
  hasActiveTask: () => false,
};

let sequence = 0;
function ev(kind: string, text: string, fields: Partial<TaskEvent> = {}): TaskEvent {
  sequence += 1;
  return { task_id: 't', kind, text, sequence, created_at: 1_000 + sequence, ...fields };
}

function task(fields: Partial<TaskRecord>): TaskRecord {
  return {
    task_id: 't',
    task: 'first question',
    sites: ['xhs'],
    provider: 'openai',
    model: 'gpt-x',
    status: 'completed',
    created_at: 1000,
    started_at: 1000,
    finished_at: 61_000,
    run_id: 'r2',
    run_dir: '/runs/r2',
    final_text: null,
    error: null,
    partial: false,
    events: [],
    ...fields,
  };
}

function render(record: TaskRecord, activityOpen?: boolean): HTMLElement {
  const host = document.createElement('div');
  host.innerHTML = renderConversation({
    task: record,
    running: record.status === 'running' || record.status === 'queued',
    isActivityOpen: (_turn, fallback) => activityOpen ?? fallback,
    isIntermediateOpen: () => false,
    composer: replyComposerModel(context, record, false),
  });
  return host;
}

beforeEach(() => {
  sequence = 0;
  resetWorkspaceForTests();
  setLanguage('en');
});

describe('turns', () => {
  it('splits runs at queued and at a second started, and shows each answer once', () => {
    const events = [
      ev('queued', 'task queued'),
      ev('started', 'started', { task: 'first question', model: 'gpt-x' }),
      ev('assistant', 'first answer'),
      ev('done', 'done', { steps: 2, duration_ms: 59_499, input_tokens: 1000, output_tokens: 10 }),
      ev('started', 'started', { task: 'follow-up', model: 'gpt-y' }),
      ev('tool_call', 'search'),
      ev('assistant', 'second answer\n... [truncated]'),
    ];
    const record = task({ events, final_text: 'second answer, complete' });
    const skip = answerEventIndex(record);
    expect(skip).toBe(6);
    const turns = splitTurns(record, skip);
    expect(turns.map((turn) => turn.map((e) => e.kind))).toEqual([
      ['queued', 'started', 'assistant', 'done'],
      ['started', 'tool_call'],
    ]);
    expect(turnAnswerText(record, 0)).toBe('first answer');
    expect(turnAnswerText(record, 1)).toBe('second answer, complete');
    expect(turnAnswerText(record, 2)).toBeNull();
    expect(turnMetrics(record, turns[0], false)).toMatchObject({ steps: 2, durationMs: 59_499, inputTokens: 1000 });

    const view = render(record);
    const rendered = [...view.querySelectorAll('.turn')];
    expect(rendered).toHaveLength(2);
    expect(rendered[0].querySelector('.conv-answer')?.textContent).toBe('first answer');
    expect(rendered[0].querySelector('.conv-meta')?.textContent).toContain('gpt-x');
    expect(rendered[0].querySelector('.conv-meta')?.textContent).toContain('59s');
    expect(rendered[1].querySelector('.conv-user__bubble')?.textContent).toBe('follow-up');
    expect(rendered[1].querySelector('.conv-answer')?.textContent).toBe('second answer, complete');
    expect(view.textContent?.match(/second answer/g)).toHaveLength(1);
    expect(view.querySelectorAll('[data-feishu-export]')).toHaveLength(2);
  });

  it('only considers the last assistant event for the answer', () => {
    const record = task({ events: [ev('assistant', 'answer'), ev('assistant', 'other')], final_text: 'answer' });
    expect(answerEventIndex(record)).toBe(-1);
  });

  it.each([
    [
      'preflight',
      { status: 'failed', error: '{"code":"preflight_auth","detail":"x"}' },
      '.task-api-error-card',
      'task cannot start yet',
    ],
    [
      'api error',
      {
        status: 'failed',
        error: 'API error: openai API error | status=401',
        error_coded: { code: 'model.authentication_error', params: { provider: 'openai', status: 401 } },
      },
      '.task-api-error-card',
      'model authentication failed',
    ],
    // A record from before failures had codes: the plain card.
    ['api final text', { status: 'completed', final_text: 'API error: deepseek API error | status=503' }, '.task-api-error-card', 'model request failed'],
    [
      'interrupted',
      { status: 'interrupted', error: '[task interrupted: app was closed before this task finished]' },
      '.conv-error',
      'the app was closed before this task finished.',
    ],
    ['plain failure', { status: 'failed', error: '<b>boom</b>' }, '.conv-error', '<b>boom</b>'],
  ])('a %s ending shows its own block and no export', (_name, fields, selector, text) => {
    const view = render(task(fields as Partial<TaskRecord>));
    expect(view.querySelector(selector)?.textContent).toContain(text);
    expect(view.querySelector('[data-feishu-export]')).toBeNull();
    expect(view.querySelector('b')).toBeNull();
  });

  it('hides the model and cost of the hosted model, and offers continue after an interruption', () => {
    const view = render(
      task({
        provider: 'norva',
        status: 'interrupted',
        final_text: 'done',
        input_tokens: 10,
        output_tokens: 5,
        estimated_cost: 1,
        cost_currency: 'USD',
      }),
    );
    const meta = view.querySelector('.conv-meta')?.textContent ?? '';
    expect(meta).not.toContain('gpt-x');
    expect(meta).not.toContain('est.');
    expect(view.querySelector('[data-resume-task]')?.textContent).toBe('continue');
    expect(view.querySelector('[data-delete-task]')).not.toBeNull();
  });

  // The task's failure carries the loop's "API error: " before the call's text.
  it.each([
    ['as the call said it', 'OpenAI API error | status=429'],
    ['as the run ends with it', 'API error: OpenAI API error | status=429'],
  ])('drops a failed row that repeats the api error row %s, and patches nothing for a running task head', (_form, failed) => {
    const events = [ev('started', 's', { task: 'q' }), ev('api_error', 'OpenAI API error | status=429'), ev('failed', failed)];
    const view = render(task({ status: 'running', events }));
    expect(view.querySelectorAll('.act-row--failed')).toHaveLength(0);
    expect(view.querySelectorAll('.act-row--api_error')).toHaveLength(1);
    expect(view.querySelector('.act-row--working')).not.toBeNull();
    expect(view.querySelector('[data-delete-task]')).toBeNull();
  });

  it('shows a 401 that ended the run as one row, the localized one', () => {
    setLanguage('zh');
    const line = 'kimi API error | status=401 | message=Invalid Authentication | type=invalid_authentication_error';
    const events = [ev('started', 's', { task: 'q' }), ev('step', ''), ev('api_error', line), ev('failed', `API error: ${line}`)];
    const view = render(task({ status: 'failed', error: `API error: ${line}`, events, provider: 'kimi' }), true);
    const rows = [...view.querySelectorAll('.act-row')].map((row) => row.textContent ?? '');
    expect(rows.filter((row) => row.includes('401'))).toHaveLength(1);
    expect(rows.join('\n')).not.toContain('API error');
    expect(view.querySelector('.task-api-error-card')).not.toBeNull();
  });

  // A run that met a full disk ends as a refused start does: the card says
  // what to do in the window's language; its row only marks the end.
  it.each([
    ['en', 'the disk that holds the runs folder (/home/u/.norva/runs) is full.', 'task failed'],
    ['zh', '存放运行目录（/home/u/.norva/runs）的磁盘已满。', '任务失败'],
  ] as const)('shows a full disk during a run as the refusal card in %s', (language, message, row) => {
    setLanguage(language);
    const refusal = '{"code":"preflight_disk_full","detail":"/home/u/.norva/runs"}';
    const events = [
      ev('started', 's', { task: 'first question' }),
      ev('assistant', 'first answer'),
      ev('done', 'done'),
      ev('started', 's', { task: 'follow-up' }),
      ev('tool_call', 'search'),
      ev('failed', refusal),
    ];
    const view = render(task({ status: 'failed', error: refusal, events }), true);
    const card = view.querySelectorAll('.turn')[1]?.querySelector('.task-api-error-card');
    expect(card?.textContent).toContain(message);
    expect(card?.textContent).toContain('preflight_disk_full');
    // A turn that began and could not finish, not a task that cannot start.
    expect(card?.querySelector('.task-api-error-card__title')?.textContent).toBe(
      language === 'en' ? 'this turn could not finish' : '这一轮未能完成',
    );
    const failedRow = view.querySelector('.act-row--failed')?.textContent ?? '';
    expect(failedRow).toContain(row);
    expect(failedRow).not.toContain('preflight_disk_full');
  });

  // The task's error is the last turn's: an earlier turn's card comes from
  // its own failure, and stays once a later turn exists.
  it.each([
    ['a full disk', '{"code":"preflight_disk_full","detail":"/runs"}', 'this turn could not finish', 'preflight_disk_full', null],
    [
      'a refused call',
      'API error: kimi API error | status=401 | message=Invalid Authentication',
      'model authentication failed',
      'HTTP 401',
      { code: 'model.authentication_error', params: { provider: 'kimi', status: 401 } },
    ],
  ])('keeps the card of an earlier turn that failed on %s', (_name, failure, title, meta, coded) => {
    const events = [
      ev('started', 's', { task: 'first question' }),
      ev('failed', failure, coded ? { coded } : {}),
      ev('started', 's', { task: 'follow-up' }),
      ev('assistant', 'second answer'),
      ev('done', 'done'),
    ];
    const view = render(task({ status: 'completed', final_text: 'second answer', events, provider: 'kimi' }));
    const turns = view.querySelectorAll('.turn');
    expect(turns).toHaveLength(2);
    expect(turns[0].querySelector('.task-api-error-card__title')?.textContent).toBe(title);
    expect(turns[0].querySelector('.task-api-error-card__meta')?.textContent).toContain(meta);
    expect(turns[1].querySelector('.task-api-error-card')).toBeNull();
    expect(turns[1].querySelector('.conv-answer')?.textContent).toContain('second answer');
  });
});

describe('rows and turns in both languages', () => {
  // The back end's fixed lifecycle texts, each shown as the catalogue's text of its kind.
  it.each([
    ['queued', 'task queued', 'task queued', '任务已排队'],
    ['running', 'task started', 'task started', '任务已开始'],
    ['tab', 'chrome tab marked as controlled by norva', 'chrome tab marked as controlled by norva', '已将 chrome 标签页标记为由 norva 控制'],
    ['done', 'done', 'done', '完成'],
    ['completed', 'task completed', 'task completed', '任务已完成'],
    ['completed', 'task completed with partial results', 'task completed with partial results', '任务已完成（部分结果）'],
    ['cancelled', 'task cancelled', 'task cancelled', '任务已取消'],
    ['failed', 'task failed', 'task failed', '任务失败'],
    ['interrupted', 'task interrupted', 'task interrupted', '任务已中断'],
    ['failed', 'browser connection lost', 'browser connection lost', 'browser connection lost'],
    // A recovery's steps are "tab" events too; only the marking reads as one.
    ['tab', 'browser connection lost; automatically reconnecting', 'browser connection lost; automatically reconnecting', '浏览器连接已断开，正在自动重连'],
    ['tab', 'browser connection recovered; retrying the interrupted operation', 'browser connection recovered; retrying the interrupted operation', '浏览器连接已恢复，正在重试中断的操作'],
    ['tab', 'browser recovery failed; summarizing the collected results', 'browser recovery failed; summarizing the collected results', '浏览器恢复失败，正在汇总已收集的结果'],
    ['tab', 'browser disconnected again; summarizing the collected results', 'browser disconnected again; summarizing the collected results', '浏览器再次断开，正在汇总已收集的结果'],
    ['tab', 'browser was disconnected; summarizing the collected results', 'browser was disconnected; summarizing the collected results', '浏览器已断开，正在汇总已收集的结果'],
    // A lost browser that could not come back, with the launcher's causes.
    [
      'interrupted',
      'browser connection lost and automatic recovery failed: browser profile /h/.norva/chrome is already in use by another browser; close it and retry',
      'browser connection lost and automatic recovery failed: browser profile /h/.norva/chrome is already in use by another browser; close it and retry',
      '浏览器连接已断开，自动恢复失败：浏览器配置文件 /h/.norva/chrome 正被另一个浏览器使用；请关闭该浏览器后重试',
    ],
    [
      'interrupted',
      'browser connection lost and automatic recovery failed: browser profile /p is locked by a browser on another computer (box-2); close it there and retry',
      'browser connection lost and automatic recovery failed: browser profile /p is locked by a browser on another computer (box-2); close it there and retry',
      '浏览器连接已断开，自动恢复失败：浏览器配置文件 /p 被另一台电脑（box-2）上的浏览器锁定；请在那台电脑上关闭它后重试',
    ],
    [
      'interrupted',
      'browser connection lost and automatic recovery failed: isolated profile browser launch failed: the browser exited before it opened its debugging port',
      'browser connection lost and automatic recovery failed: the browser exited before it opened its debugging port',
      '浏览器连接已断开，自动恢复失败：浏览器在打开调试端口之前已退出',
    ],
    [
      'interrupted',
      'browser connection lost and automatic recovery failed: CDP session is closed',
      'browser connection lost and automatic recovery failed: the connection to the browser is closed',
      '浏览器连接已断开，自动恢复失败：与浏览器的连接已关闭',
    ],
    [
      'interrupted',
      'browser connection lost and automatic recovery failed: isolated profile browser launch failed: the browser /opt/fake-chrome exited before it opened its debugging port',
      'browser connection lost and automatic recovery failed: the browser /opt/fake-chrome exited before it opened its debugging port',
      '浏览器连接已断开，自动恢复失败：浏览器 /opt/fake-chrome 在打开调试端口之前已退出',
    ],
    // A tool's error in the window's language where norva wrote it; the
    // browser's and the system's own words stay quoted.
    ['tool_error', 'web_navigate (0.1s): CDP session is closed', 'web_navigate (0.1s): the connection to the browser is closed', 'web_navigate (0.1s): 与浏览器的连接已关闭'],
    [
      'tool_error',
      "web_navigate (0.3s): could not resolve URL host: Name or service not known (the name could not be resolved on this machine; norva resolves every page's name itself, also behind a proxy)",
      "web_navigate (0.3s): the address's name could not be resolved on this machine: “Name or service not known” (norva resolves every page's name itself, also behind a proxy)",
      'web_navigate (0.3s): 无法在本机解析网址中的主机名：“Name or service not known”（norva 会在本机解析每个网页的主机名，使用代理时也是如此）',
    ],
    [
      'tool_error',
      'web_click (1.2s): CDP command failed (Input.dispatchMouseEvent): No node found (-32000)',
      'web_click (1.2s): the browser refused Input.dispatchMouseEvent: “No node found (-32000)”',
      'web_click (1.2s): 浏览器拒绝了 Input.dispatchMouseEvent：“No node found (-32000)”',
    ],
    // A command that ended with a non-zero exit code is a failed call.
    ['tool_error', 'shell (0.2s): the command ended with exit code 2', 'shell (0.2s): the command ended with exit code 2', 'shell (0.2s): 命令以退出码 2 结束'],
    [
      'tool_error',
      'shell (0.1s): the command ended with exit code 1: sh: 1: cannot open data.csv: No such file',
      'shell (0.1s): the command ended with exit code 1: “sh: 1: cannot open data.csv: No such file”',
      'shell (0.1s): 命令以退出码 1 结束：“sh: 1: cannot open data.csv: No such file”',
    ],
    ['tool_error', "read_file (0.0s): no such file: notes.txt", 'read_file (0.0s): no such file: notes.txt', 'read_file (0.0s): no such file: notes.txt'],
    // A record written before its refusal or note had a code: its English
    // as it came, the part norva's grammar still words in the window's
    // language.
    [
      'tool_error',
      'read_file (0.0s): /h/Documents/.env holds keys or credentials and is not readable by tools',
      'read_file (0.0s): /h/Documents/.env holds keys or credentials and is not readable by tools',
      'read_file (0.0s): /h/Documents/.env holds keys or credentials and is not readable by tools',
    ],
    [
      'tool_error',
      'shell (0.1s): the command ended with exit code 1: cat: /h/notes.txt: No such file [~/projects is not shared: it holds more than 64 credential stores; share its subfolders]',
      'shell (0.1s): the command ended with exit code 1: “cat: /h/notes.txt: No such file [~/projects is not shared: it holds more than 64 credential stores; share its subfolders]”',
      'shell (0.1s): 命令以退出码 1 结束：“cat: /h/notes.txt: No such file [~/projects is not shared: it holds more than 64 credential stores; share its subfolders]”',
    ],
    // A tool's own checks of its arguments.
    ['tool_error', 'web_navigate (0.0s): missing required argument: url', 'web_navigate (0.0s): the call lacks its required argument url', 'web_navigate (0.0s): 调用缺少必需的参数 url'],
    ['tool_error', 'xhs_search (0.0s): query is required', 'xhs_search (0.0s): the call lacks its required argument query', 'xhs_search (0.0s): 调用缺少必需的参数 query'],
    ['tool_error', 'shell (0.0s): shell requires a non-empty `command`', 'shell (0.0s): shell needs the argument command', 'shell (0.0s): shell 需要参数 command'],
    ['tool_error', 'read_skill (0.0s): read_skill requires `name`', 'read_skill (0.0s): read_skill needs the argument name', 'read_skill (0.0s): read_skill 需要参数 name'],
    [
      'tool_error',
      'shell (0.0s): arguments were not valid JSON: unexpected end of input. The arguments as written: {"command":',
      'shell (0.0s): the call\'s arguments are no valid JSON (“unexpected end of input”); as written: {"command":',
      'shell (0.0s): 调用的参数不是有效的 JSON（“unexpected end of input”）；原文：{"command":',
    ],
    // publish_artifact's refusals, the file's path and the system's words kept.
    [
      'tool_error',
      "publish_artifact (0.0s): report.md is norva's own record of the run (report.md), written by norva at the run's end; publish your file under another name",
      "publish_artifact (0.0s): report.md is norva's own record of the run (report.md); publish the file under another name",
      'publish_artifact (0.0s): report.md 是 norva 自己的运行记录（report.md），请用其他文件名发布',
    ],
    [
      'tool_error',
      'publish_artifact (0.0s): could not inspect artifact source /r/out.md: No such file or directory',
      'publish_artifact (0.0s): could not read the file to publish, /r/out.md: “No such file or directory”',
      'publish_artifact (0.0s): 无法读取要发布的文件 /r/out.md：“No such file or directory”',
    ],
    [
      'tool_error',
      'publish_artifact (0.0s): an artifact named `out.md` is already published for this turn',
      'publish_artifact (0.0s): a file named out.md is already published in this turn',
      'publish_artifact (0.0s): 本轮已发布过名为 out.md 的文件',
    ],
    ...[
      "publish_artifact (0.0s): publishing out/report.xlsx would bring what this run's commands wrote and published to 2147500000 bytes, more than its 2 GiB cap; remove files the run no longer needs, then publish it",
      'shell (0.4s): [the run folder held 2147487744 bytes after this command, more than its 2 GiB cap; the 3 files it wrote were removed and cannot be published: big.bin]',
    ].map((text) => ['tool_error', text, text, text]),
    // The HTTP client's failure: the request once, the library's words quoted
    // once, also for a record that named the request twice.
    ...[
      'browser connection lost and automatic recovery failed: HTTP request failed: GET http://127.0.0.1:40459/json/version: Couldn\'t connect to server',
      'browser connection lost and automatic recovery failed: GET http://127.0.0.1:40459/json/version: HTTP request failed: GET http://127.0.0.1:40459/json/version: Couldn\'t connect to server',
    ].map((text) => [
      'interrupted',
      text,
      'browser connection lost and automatic recovery failed: could not reach the browser\'s debugging address 127.0.0.1:40459: “Couldn\'t connect to server”',
      '浏览器连接已断开，自动恢复失败：无法连接浏览器的调试地址 127.0.0.1:40459：“Couldn\'t connect to server”',
    ]),
    [
      'tool_error',
      'web_fetch (3.0s): HTTP request failed: GET https://example.com/a: SSL peer certificate or SSH remote key was not OK',
      'web_fetch (3.0s): the request GET https://example.com/a failed: “SSL peer certificate or SSH remote key was not OK”',
      'web_fetch (3.0s): 请求 GET https://example.com/a 失败：“SSL peer certificate or SSH remote key was not OK”',
    ],
    [
      'interrupted',
      'browser connection lost while running navigate_site, and the active page URL is unavailable',
      'browser connection lost while running navigate_site, and the active page URL is unavailable',
      '运行 navigate_site 时浏览器连接已断开，且无法获取当前页面地址',
    ],
  ])('the %s row with "%s"', (kind, text, en, zh) => {
    const row = (language: 'en' | 'zh') => {
      setLanguage(language);
      const host = document.createElement('div');
      host.innerHTML = renderActivityRow(ev(kind, text));
      return host.querySelector('.act-row__text')?.textContent;
    };
    expect([row('en'), row('zh')]).toEqual([en, zh]);
  });

  it.each([
    ['en', 'Continue the interrupted task from its saved progress. Reuse the completed work and saved artifacts, avoid repeating finished work unless necessary, and finish the original request.'],
    ['zh', '继续刚才中断的任务。复用已经完成的工作和已保存的产物，除非确有必要，不要重复已经完成的步骤，并完成原始请求。'],
  ])('a turn started by "continue" (prompt in %s) shows continue as the user\'s words, and its reply', (_language, prompt) => {
    const events = [
      ev('queued', 'task queued'),
      ev('started', 'started', { task: 'first question' }),
      ev('assistant', 'first answer'),
      ev('done', 'done'),
      ev('interrupted', 'task interrupted'),
      ev('queued', 'task queued'),
      ev('started', 'started', { task: prompt }),
      ev('assistant', 'the finished answer'),
    ];
    for (const [language, word] of [['en', 'continue'], ['zh', '继续']] as const) {
      setLanguage(language);
      const bubbles = [...render(task({ events, final_text: 'the finished answer' })).querySelectorAll('.conv-user__bubble')];
      expect(bubbles.map((bubble) => bubble.textContent)).toEqual(['first question', word]);
    }
    setLanguage('en');
    const answers = [...render(task({ events, final_text: 'the finished answer' })).querySelectorAll('.conv-answer')];
    expect(answers.map((answer) => answer.textContent)).toEqual(['first answer', 'the finished answer']);
  });
});

// Rows whose text came with a code: the window says the code in its
// language, never the English beside it.
describe('coded rows', () => {
  const unfinished = { code: 'run.call_unfinished', params: {} };
  it.each([
    ['en', 'shell (0.0s): norva ended before this call finished'],
    ['zh', 'shell (0.0s): norva 在此调用完成前已结束'],
  ] as const)('a tool call a gone norva left unfinished, in %s', (language, said) => {
    setLanguage(language);
    const row = document.createElement('div');
    row.innerHTML = renderActivityRow(ev('tool_error', 'shell (0.0s): words the window does not read', { coded: unfinished }));
    expect(row.querySelector('.act-row__text')?.textContent).toBe(said);
    // A code the window does not know: the English as it came.
    row.innerHTML = renderActivityRow(ev('tool_error', 'shell (0.0s): as it came', { coded: { code: 'other.unknown', params: {} } }));
    expect(row.querySelector('.act-row__text')?.textContent).toBe('shell (0.0s): as it came');
  });

  // A call's row: its error by its code, or in norva's grammar where it
  // has none, then each note of its answer by its code, in brackets.
  const hint =
    "commands see the person's home empty but for their tools and the folders they share. The person can share a folder with norva's tools in ~/.norva/config.json under shell.readable (for example {\"shell\": {\"readable\": [\"~/Documents\"]}}).";
  const homeHidden = { code: 'shell.home_hidden', params: {}, text: hint };
  const missing = { code: 'shared.missing', params: { folder: '~/Docs' }, text: '~/Docs in shell.readable is not shared: it does not exist' };
  const failedCat = `the command ended with exit code 1: cat: /h/notes.txt: No such file or directory [${hint}]`;
  it.each([
    [
      'a refusal by its code',
      ev('tool_error', 'read_file (0.0s): /h/.ssh/id_rsa holds keys or credentials and is not readable by tools', {
        error: '/h/.ssh/id_rsa holds keys or credentials and is not readable by tools',
        coded: { code: 'read_file.credentials', params: { path: '/h/.ssh/id_rsa' } },
      }),
      'read_file (0.0s): /h/.ssh/id_rsa holds keys or credentials and is not readable by tools',
      'read_file (0.0s): /h/.ssh/id_rsa 存有密钥或凭据，工具不能读取',
    ],
    [
      'a failed command with the note that ends its error, said once after it',
      ev('tool_error', `shell (0.1s): ${failedCat}`, { error: failedCat, coded_notes: [missing, homeHidden] }),
      "shell (0.1s): the command ended with exit code 1: “cat: /h/notes.txt: No such file or directory” [~/Docs in shell.readable is not shared: it does not exist] [commands see your home empty but for your tools and the folders you share; you can share a folder with norva's tools in ~/.norva/config.json under shell.readable]",
      'shell (0.1s): 命令以退出码 1 结束：“cat: /h/notes.txt: No such file or directory” [shell.readable 中的 ~/Docs 未被共享：它不存在] [命令看到的主文件夹是空的，只有你的工具和你共享的文件夹；你可以在 ~/.norva/config.json 的 shell.readable 中把文件夹共享给 norva 的工具]',
    ],
    [
      'a row whose text was clipped: the error is the event’s own',
      ev('tool_error', 'shell (0.1s): the command ended with exit code 1: cat: /h/notes.txt: No such…', { error: failedCat, coded_notes: [homeHidden] }),
      "shell (0.1s): the command ended with exit code 1: “cat: /h/notes.txt: No such file or directory” [commands see your home empty but for your tools and the folders you share; you can share a folder with norva's tools in ~/.norva/config.json under shell.readable]",
      'shell (0.1s): 命令以退出码 1 结束：“cat: /h/notes.txt: No such file or directory” [命令看到的主文件夹是空的，只有你的工具和你共享的文件夹；你可以在 ~/.norva/config.json 的 shell.readable 中把文件夹共享给 norva 的工具]',
    ],
    [
      'a command the bound ended, its notes after it',
      ev('tool_error', 'shell (3.0s): [the command was ended: …]', {
        error: "[the command was ended: the run's commands have made 250,001 files and folders, more than the run's bound of 250,000; what it wrote stays in the task's folder; remove what is not needed]",
        coded: { code: 'shell.ended_past_entries', params: { made: 250001, bound: 250000 } },
        coded_notes: [missing],
      }),
      "shell (3.0s): the command was ended: the run's commands have made 250,001 files and folders, more than the run's bound of 250,000; what it wrote stays in the task's folder [~/Docs in shell.readable is not shared: it does not exist]",
      'shell (3.0s): 命令已被终止：此次运行的命令已创建 250,001 个文件和文件夹，超过 250,000 个的上限；它写入的内容仍在任务文件夹中 [shell.readable 中的 ~/Docs 未被共享：它不存在]',
    ],
    [
      'a result with notes: a run’s first call',
      ev('tool_result', 'shell (0.2s · ~3 tokens)', { coded_notes: [missing] }),
      'shell (0.2s · ~3 tokens) [~/Docs in shell.readable is not shared: it does not exist]',
      'shell (0.2s · ~3 tokens) [shell.readable 中的 ~/Docs 未被共享：它不存在]',
    ],
    [
      'a note of a code the window does not know, as it came, once',
      ev('tool_error', 'shell (0.1s): the command ended with exit code 2 [a newer note]', {
        error: 'the command ended with exit code 2 [a newer note]',
        coded_notes: [{ code: 'shell.newer_note', params: {}, text: 'a newer note' }],
      }),
      'shell (0.1s): the command ended with exit code 2 [a newer note]',
      'shell (0.1s): 命令以退出码 2 结束 [a newer note]',
    ],
  ] as const)('%s', (_name, event, en, zh) => {
    const row = (language: 'en' | 'zh') => {
      setLanguage(language);
      const host = document.createElement('div');
      host.innerHTML = renderActivityRow(event);
      return host.querySelector('.act-row__text')?.textContent;
    };
    expect([row('en'), row('zh')]).toEqual([en, zh]);
  });

  it('a failed call row and the failed end of its turn, by their code', () => {
    setLanguage('zh');
    const failure = { code: 'model.context_length_exceeded', params: { provider: 'kimi', status: 400, attempts: 2 } };
    const line = 'API error: kimi API error | status=400 | message=Invalid request: Your request exceeded model token limit';
    const events = [ev('started', 's', { task: 'q' }), ev('step', ''), ev('api_error', line, { coded: failure }), ev('failed', line, { coded: failure })];
    const view = render(task({ status: 'failed', error: line, error_coded: failure, events, provider: 'kimi' }), true);
    const rows = [...view.querySelectorAll('.act-row')].map((row) => row.textContent ?? '');
    expect(rows.join('\n')).not.toContain('API error');
    // The turn's end repeats the call's row: one row.
    expect(rows.filter((row) => row.includes('400'))).toHaveLength(1);
    expect(view.querySelector('.act-row--api_error .task-api-error-copy__title')?.textContent).toBe('对话超出了模型能处理的长度');
    expect(view.querySelector('.task-api-error-card__meta')?.textContent).toBe('错误码：context_length_exceeded · HTTP 400 · 共尝试 2 次');
    // An end whose call has no row of its own marks the end only.
    const alone = document.createElement('div');
    alone.innerHTML = renderActivityRow(ev('failed', line, { coded: failure }));
    expect(alone.querySelector('.act-row__text')?.textContent).toBe('任务失败');
  });
});

describe('the sign-in request', () => {
  const view = (record: TaskRecord, open: boolean) => {
    const host = document.createElement('div');
    host.innerHTML = renderConversation({
      task: record,
      running: record.status === 'running',
      isActivityOpen: () => open,
      isIntermediateOpen: () => false,
      composer: replyComposerModel(context, record, false),
    });
    return host;
  };
  it('stands out as a notice and stays while the task waits, also with the activity folded', () => {
    setLanguage('zh');
    const waiting = [
      ev('started', 's', { task: 'q' }),
      ev('tool_call', 'wait_for_login', { id: 'call_wait' }),
      ev('sign_in', 'xhs_login_required', { id: 'call_wait', site: 'xhs' }),
    ];
    for (const open of [false, true]) {
      const host = view(task({ status: 'running', events: waiting }), open);
      const notice = host.querySelector('.task-sign-in-notice');
      expect(notice?.textContent).toBe('当前 chrome 尚未登录 小红书。请在已连接的 chrome 中完成登录，登录后任务会继续。');
      expect(notice?.getAttribute('role')).toBe('status');
      // Once, and never as a tool row.
      expect(host.querySelectorAll('.act-row--assistant')).toHaveLength(0);
      expect(host.querySelectorAll('.act-row--sign-in')).toHaveLength(0);
    }
    // Progress of the wait keeps it.
    const progressing = [...waiting, ev('tool_progress', 'p', { phase: 'reading' })];
    expect(view(task({ status: 'running', events: progressing }), false).querySelector('.task-sign-in-notice')).not.toBeNull();

    // Signed in: the wait's end, or its call's result, ends the notice; the
    // request stays in the activity, drawn as a notice row.
    const [started, call, request] = waiting;
    for (const ended of [
      [started, call, { ...request, ended_at: 9000 }],
      [...waiting, ev('tool_result', 'wait_for_login', { id: 'call_wait' }), ev('tool_call', 'search', { id: 'c2' })],
    ]) {
      const after = view(task({ status: 'running', events: ended }), true);
      expect(after.querySelector('.task-sign-in-notice')).toBeNull();
      expect(after.querySelector('.act-row--sign-in')?.textContent).toContain('当前 chrome 尚未登录 小红书');
    }
    // Another call's result leaves it; a task no longer running shows none.
    const other = [...waiting, ev('tool_result', 'x', { id: 'c9' })];
    expect(view(task({ status: 'running', events: other }), false).querySelector('.task-sign-in-notice')).not.toBeNull();
    expect(view(task({ status: 'interrupted', events: waiting }), false).querySelector('.task-sign-in-notice')).toBeNull();
    // The request as older tasks carried it, an "assistant" row.
    const older = [started, call, ev('assistant', 'instagram_login_required')];
    expect(view(task({ status: 'running', events: older }), false).querySelector('.task-sign-in-notice')?.textContent).toContain(
      'Instagram',
    );
    setLanguage('en');
  });
});

describe('a kept sign-in row', () => {
  // It ends with how the wait ended and how long it took.
  it.each([
    ['signed_in', 1_000, '12 秒后已登录。', 'Signed in after 12 s.'],
    ['timed_out', 1_000, '12 秒内未登录。', 'Not signed in within 12 s.'],
    ['signed_in', undefined, '已登录。', 'Signed in.'],
    ['stopped', 1_000, '等待已停止。', 'The wait was stopped.'],
  ])('%s', (outcome, requested, zh, en) => {
    const row = (language: 'en' | 'zh') => {
      setLanguage(language);
      const host = document.createElement('div');
      host.innerHTML = renderActivityRow(
        ev('sign_in', 'xhs_login_required', { id: 'c', site: 'xhs', requested_at: requested, ended_at: 13_000, outcome }),
      );
      return host.querySelector('.act-row--sign-in')?.textContent ?? '';
    };
    expect(row('zh').endsWith(`后任务会继续。${zh}`)).toBe(true);
    expect(row('en').endsWith(`after you sign in. ${en}`)).toBe(true);
  });

  it('says nothing of an end that older tasks did not keep', () => {
    setLanguage('en');
    const host = document.createElement('div');
    host.innerHTML = renderActivityRow(ev('sign_in', 'xhs_login_required', { id: 'c', site: 'xhs', ended_at: 9 }));
    expect(host.textContent?.endsWith('after you sign in.')).toBe(true);
  });
});

describe('a continued task', () => {
  it('names its model the same way in every turn', () => {
    const events = [
      ev('queued', 'task queued'),
      ev('started', 'started', { task: 'first question', model: 'deepseek:deepseek-v4-pro' }),
      ev('assistant', 'first answer'),
      ev('done', 'done'),
      ev('queued', 'task queued'),
      ev('started', 'started', { task: 'follow-up', model: 'deepseek:deepseek-v4-pro' }),
      ev('assistant', 'second answer'),
    ];
    const view = render(task({ provider: 'deepseek', model: 'deepseek-v4-pro', events, final_text: 'second answer' }));
    const metas = [...view.querySelectorAll('.conv-meta')].map((meta) => meta.textContent ?? '');
    expect(metas).toHaveLength(2);
    for (const meta of metas) {
      expect(meta).toContain('deepseek-v4-pro');
      expect(meta).not.toContain('deepseek:');
    }
  });
});

describe('a run that ended interrupted', () => {
  it('shows no done row, and its end in the language of the face', () => {
    const cause = 'browser connection lost and automatic recovery failed: browser profile /p is already in use by another browser; close it and retry';
    const events = [
      ev('queued', 'task queued'),
      ev('started', 'started', { task: 'q' }),
      ev('tool_error', 'navigate_site (0.1s): CDP session is closed'),
      ev('done', 'done'),
      ev('interrupted', cause),
    ];
    setLanguage('zh');
    const record = task({ status: 'interrupted', events, error: cause });
    const view = document.createElement('div');
    view.innerHTML = renderConversation({
      task: record,
      running: false,
      isActivityOpen: () => true,
      isIntermediateOpen: () => false,
      composer: replyComposerModel(context, record, false),
    });
    expect(view.querySelectorAll('.act-row--tool_error')).toHaveLength(1);
    const rows = [...view.querySelectorAll('.act-row')].map((row) => row.textContent ?? '');
    expect(rows.some((row) => row.startsWith('✓'))).toBe(false);
    expect(view.querySelectorAll('.act-row--done')).toHaveLength(0);
    expect(view.querySelector('.act-row--interrupted')?.textContent).toContain('浏览器连接已断开，自动恢复失败：');
    expect(view.querySelector('.conv-error')?.textContent).toContain('浏览器连接已断开，自动恢复失败：');
    setLanguage('en');
  });
});

describe('composer', () => {
  it.each([
    [{ key: 'Enter', shiftKey: false, isComposing: false, keyCode: 13 }, true],
    [{ key: 'Enter', shiftKey: true, isComposing: false, keyCode: 13 }, false],
    [{ key: 'Enter', shiftKey: false, isComposing: true, keyCode: 13 }, false],
    [{ key: 'Enter', shiftKey: false, isComposing: false, keyCode: 229 }, false],
    [{ key: 'a', shiftKey: false, isComposing: false, keyCode: 65 }, false],
  ])('%j sends: %s', (keyEvent, expected) => {
    expect(isSendShortcut(keyEvent)).toBe(expected);
  });

  it.each([
    [['dy', 'x'], 'auto', ['auto']],
    [['auto'], 'linkedin', ['linkedin']],
    [['xhs'], 'xhs', null],
    [['xhs', 'x'], 'xhs', ['x']],
    [['xhs'], 'dy', ['xhs', 'dy']],
  ])('choosing in %j the source %s gives %j', (current, id, expected) => {
    expect(nextSources(current, id)).toEqual(expected);
  });
});

describe('live metrics', () => {
  it('counts a step once while a long model call repeats its event', () => {
    const events = [
      ev('started', 'started', { task: 'first question', model: 'gpt-x' }),
      ev('step', '', { step: 1 }),
      ev('step', 'model still answering (30 s)', { step: 1 }),
      ev('step', 'model still answering (60 s)', { step: 1 }),
      ev('step', '', { step: 2 }),
    ];
    const record = task({ status: 'running', finished_at: null, events });
    expect(liveMetricsText(record)).toContain('2 steps');
  });
});
