import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../src/i18n';
import { apiErrorNotice, isApiErrorText, parseApiError, parsePreflightError, preflightNotice } from '../../src/task_errors';

beforeEach(() => setLanguage('en'));

describe('preflight failures', () => {
  it.each([
    ['a record', { code: 'preflight_browser', detail: 'chrome is gone' }],
    ['its JSON text', '{"code":"preflight_browser","detail":"chrome is gone"}'],
    ['the text form', 'preflight_browser:   chrome is gone'],
    ['an Error carrying the JSON text', new Error('{"code":"preflight_browser","detail":"chrome is gone"}')],
  ])('are recognised from %s', (_form, error) => {
    expect(parsePreflightError(error)).toEqual({ code: 'preflight_browser', detail: 'chrome is gone' });
  });

  it.each([
    ['JSON whose code is not a preflight code', '{"code":"other","detail":"preflight_auth"}'],
    ['a plain message', 'select at least one platform'],
    ['an upper-case code', 'PREFLIGHT_AUTH'],
    ['JSON null', 'null'],
  ])('are not found in %s', (_form, error) => {
    expect(parsePreflightError(error)).toBeNull();
  });

  it('gives the sign-in notice and keeps an unknown code in the meta line', () => {
    expect(preflightNotice('{"code":"preflight_auth","detail":"sign in before using Norva Agent"}')).toEqual({
      title: 'task cannot start yet',
      message: 'your norva account is signed out. sign in, then send the task again.',
      meta: 'error code: preflight_auth',
      fingerprint: 'preflight_auth:sign in before using Norva Agent',
    });
    setLanguage('zh');
    const unknown = preflightNotice('preflight_quantum');
    expect(unknown?.title).toBe('任务暂时无法开始');
    expect(unknown?.meta).toBe('错误码：preflight_quantum');
    expect(unknown?.message).toContain('无法完成任务启动检查');
  });

  it('says so when no cloud service is configured, for the hosted browser and the hosted model', () => {
    const remote = preflightNotice(
      '{"code":"preflight_browser_remote","detail":"failed to lease a remote browser: norva cloud service is not configured"}',
    );
    expect(remote?.message).toBe(
      'norva cloud service is not configured, so the hosted browser is unavailable. choose a chrome on this computer in settings, then try again.',
    );
    expect(preflightNotice('preflight_auth: norva cloud service is not configured')?.message).toMatch(
      /^norva cloud service is not configured, so Norva Agent is unavailable/,
    );
    // A hosted browser that fails for another reason keeps the network hint.
    expect(preflightNotice('preflight_browser_remote: lease timed out')?.message).toMatch(/check your network/);
  });

  // Each code's text names what the code names, with what its detail carries.
  it.each([
    [
      { code: 'preflight_disk_full', detail: '/mnt/full/runs' },
      'the disk that holds the runs folder (/mnt/full/runs) is full. free some space on it, or choose another folder under settings → output folder, then send the task again.',
      '存放运行目录（/mnt/full/runs）的磁盘已满。请释放该磁盘的空间，或在设置 → 输出目录 中换一个文件夹，然后重新发送任务。',
    ],
    [
      {
        code: 'preflight_browser_launch',
        detail: 'browser connect failed: isolated profile browser launch failed: the browser /opt/c exited before it opened its debugging port',
      },
      'norva could not start the browser: the browser /opt/c exited before it opened its debugging port. point NORVA_CHROME_EXECUTABLE at a working Chrome or Chromium, or install Chromium, then try again.',
      'norva 无法启动浏览器：浏览器 /opt/c 在打开调试端口之前已退出。请把 NORVA_CHROME_EXECUTABLE 指向可用的 Chrome 或 Chromium，或安装 Chromium，然后重试。',
    ],
    [
      { code: 'preflight_browser_launch', detail: 'chrome not found: NORVA_CHROME_EXECUTABLE=/x is not an executable file' },
      'norva could not start the browser: NORVA_CHROME_EXECUTABLE=/x is not an executable file. point NORVA_CHROME_EXECUTABLE at a working Chrome or Chromium, or install Chromium, then try again.',
      'norva 无法启动浏览器：NORVA_CHROME_EXECUTABLE=/x 不是可执行文件。请把 NORVA_CHROME_EXECUTABLE 指向可用的 Chrome 或 Chromium，或安装 Chromium，然后重试。',
    ],
    [
      { code: 'preflight_run_record', detail: 'task has no conversation session' },
      "norva could not read this task's record in the runs folder. check that the folder under settings → output folder is on a disk that is present and writable, then try again.",
      'norva 无法读取此任务在运行目录中的记录。请确认设置 → 输出目录 所在的磁盘可用且可写，然后重试。',
    ],
  ])('%j reads in both languages', (error, en, zh) => {
    expect(preflightNotice(error)?.message).toBe(en);
    setLanguage('zh');
    expect(preflightNotice(error)?.message).toBe(zh);
  });
});

describe('provider failures', () => {
  it.each([
    [
      'API error: openai API error | status=401 | message=bad key',
      'authentication_error',
      'model authentication failed',
      'OpenAI rejected the API key you provided. update it in the account menu at the top right.',
      'error code: authentication_error · HTTP 401',
    ],
    [
      'deepseek API error | status=503',
      'http_503',
      'model service is unavailable',
      'DeepSeek is temporarily unavailable. wait briefly and send the task again.',
      'error code: http_503 · HTTP 503',
    ],
    [
      'error sending request for url (https://api.anthropic.com/v1/messages): os error 10060 connect failed',
      'network_timeout',
      'model response timed out',
      'norva timed out while waiting for Anthropic. check the network and proxy settings, then try again.',
      'error code: network_timeout',
    ],
    [
      'qwen API error | status=403 | code=model_not_activated',
      'model_not_activated',
      'selected model is not enabled',
      null,
      'error code: model_not_activated · HTTP 403',
    ],
    ['qwen API error | status=403', 'permission_denied', 'model access was denied', null, 'error code: permission_denied · HTTP 403'],
    [
      'norva API error | status=401 | request_id=r1',
      'authentication_error',
      'model authentication failed',
      'your norva account is signed out. sign in, then send the task again.',
      'error code: authentication_error · HTTP 401 · request r1',
    ],
    // A call asked more than once: the failure that ended it decides, the
    // earlier attempts beside it do not.
    [
      'API error: deepseek API error | status=429 | message=slow down (after 2 earlier attempts: deepseek: HTTP request failed: POST https://api.deepseek.com/chat/completions: the peer stopped answering: no reply to keep-alive probes for 90 s; deepseek API error | status=503 | message=busy)',
      'rate_limit_error',
      'model requests are too frequent',
      'DeepSeek is rate limiting the API key you provided. wait briefly and send the task again.',
      'error code: rate_limit_error · HTTP 429',
    ],
    // A request too long for the model: its own card, whose advice can help.
    [
      'API error: kimi API error | status=400 | message=context too long | code=context_length_exceeded (after 1 earlier attempt: kimi API error | status=503 | message=busy)',
      'context_length_exceeded',
      'the conversation is too long for the model',
      'Kimi cannot take a request this long, and sending it again will not help. start a new task, or shorten the request, then send it.',
      'error code: context_length_exceeded · HTTP 400',
    ],
    [
      "API error: deepseek API error | status=400 | message=This model's maximum context length is 131072 tokens. However, you requested 140000 tokens. | type=invalid_request_error",
      'invalid_request_error',
      'the conversation is too long for the model',
      'DeepSeek cannot take a request this long, and sending it again will not help. start a new task, or shorten the request, then send it.',
      'error code: invalid_request_error · HTTP 400',
    ],
    // A failure met on every attempt, or on the last ones, named once with
    // its count: the line's ending is no part of what decides.
    [
      'API error: kimi: HTTP request failed: POST http://127.0.0.1:9/v1/chat/completions: Couldn\'t connect to server (on all 3 attempts)',
      'network_connect_error',
      'model connection failed',
      'norva could not reach Kimi. check the network and proxy settings, then try again.',
      'error code: network_connect_error',
    ],
    [
      'API error: anthropic: HTTP request failed: POST https://127.0.0.1:4/v1/messages: Couldn\'t connect to server (on the last 2 attempts, after 1 earlier attempt: anthropic: HTTP request failed: POST https://127.0.0.1:4/v1/messages: the peer stopped answering: no reply to keep-alive probes for 3 s)',
      'network_connect_error',
      'model connection failed',
      'norva could not reach Anthropic. check the network and proxy settings, then try again.',
      'error code: network_connect_error',
    ],
    // A transport failure names its provider by the line's own label, on
    // any host, and says what kind of failure it was.
    [
      'API error: openrouter: HTTP request failed: POST https://127.0.0.1:8443/api/v1/chat/completions: the peer stopped answering: no reply to keep-alive probes for 90 s',
      'network_connect_error',
      'model connection failed',
      'norva could not reach OpenRouter. check the network and proxy settings, then try again.',
      'error code: network_connect_error',
    ],
    [
      'API error: qwen: HTTP request timed out: POST http://127.0.0.1:7/v1/chat/completions: nothing received for 120 s',
      'network_timeout',
      'model response timed out',
      'norva timed out while waiting for Qwen. check the network and proxy settings, then try again.',
      'error code: network_timeout',
    ],
    // A code the body gave as null is no code.
    ...[
      'kimi API error | status=500 | message=internal error | code=null',
      'kimi API error | status=500 | body={"error":{"message":"internal error","code":null}}',
    ].map(
      (line): [string, string, string, string | null, string] => [
        line,
        'http_500',
        'model service is unavailable',
        'Kimi is temporarily unavailable. wait briefly and send the task again.',
        'error code: http_500 · HTTP 500',
      ],
    ),
    [
      'API error: norva API error | status=401 | request_id=r2 (after 1 earlier attempt: norva: HTTP request failed: POST https://cloud.example/v1/chat: the peer stopped answering: no reply to keep-alive probes for 90 s)',
      'authentication_error',
      'model authentication failed',
      'your norva account is signed out. sign in, then send the task again.',
      'error code: authentication_error · HTTP 401 · request r2',
    ],
  ])('%s → %s', (text, category, title, message, meta) => {
    const notice = apiErrorNotice(text);
    expect(notice.title).toBe(title);
    if (message) expect(notice.message).toBe(message);
    expect(notice.meta).toBe(meta);
    expect(notice.meta).toContain(category);
  });

  it('reads the JSON body of a failure, inside "response" too', () => {
    const parsed = parseApiError(
      'OpenAI Responses request failed: {"response":{"status":429,"request_id":"req_7","error":{"code":"rate_limit_exceeded","type":"requests","message":"slow down"}}}',
    );
    expect(parsed).toMatchObject({
      provider: 'OpenAI',
      statusText: '429',
      status: 429,
      code: 'rate_limit_exceeded',
      type: 'requests',
      message: 'slow down',
      requestId: 'req_7',
    });
    expect(apiErrorNotice('garbage {"error": {"message": "x"').fingerprint).toContain('the model provider');
  });

  it.each([
    ['Anthropic API error | status=500', true],
    ['Chat Completions request failed: boom', true],
    ['stream ended without response.completed', true],
    ['the browser went away', false],
  ])('%s is an API error text: %s', (text, expected) => {
    expect(isApiErrorText(text)).toBe(expected);
  });
});
