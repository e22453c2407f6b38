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
  const coded = (code: string, params: Record<string, unknown>) => ({ code, params });

  // The card says what the failure's code says; the English line beside it
  // is the model's and is not read.
  it.each([
    [
      coded('model.authentication_error', { provider: 'openai', status: 401 }),
      'model authentication failed',
      'OpenAI rejected the API key you provided. update it in the account menu at the top right.',
      'error code: authentication_error · HTTP 401',
    ],
    [
      coded('model.service_unavailable', { provider: 'deepseek', status: 503 }),
      'model service is unavailable',
      'DeepSeek is temporarily unavailable. wait briefly and send the task again.',
      'error code: http_503 · HTTP 503',
    ],
    [
      coded('model.model_not_activated', { provider: 'qwen', status: 403, vendor_code: 'model_not_activated' }),
      'selected model is not enabled',
      'the account for your Qwen API key does not have the selected model enabled. this task has stopped and will not retry automatically. enable the model in the provider console, or use an enabled model or API key and send the task again.',
      'error code: model_not_activated · HTTP 403',
    ],
    [
      coded('model.authentication_error', { provider: 'norva', status: 401, request_id: 'r1' }),
      'model authentication failed',
      'your norva account is signed out. sign in, then send the task again.',
      'error code: authentication_error · HTTP 401 · request r1',
    ],
    [
      coded('model.context_length_exceeded', { provider: 'kimi', status: 400, vendor_code: 'invalid_request_error', attempts: 2 }),
      'the conversation is too long for the model',
      'Kimi cannot take a request this long, and sending it again will not help. start a new task, or shorten the request, then send it.',
      'error code: invalid_request_error · HTTP 400 · 2 attempts',
    ],
    [
      coded('model.network_connect_error', { provider: 'kimi', attempts: 3 }),
      'model connection failed',
      'norva could not reach Kimi. check the network and proxy settings, then try again.',
      'error code: network_connect_error · 3 attempts',
    ],
    [
      coded('model.network_timeout', { provider: 'qwen' }),
      'model response timed out',
      'norva timed out while waiting for Qwen. check the network and proxy settings, then try again.',
      'error code: network_timeout',
    ],
    // A reply cut off mid-way: the service answered, the connection broke.
    [
      coded('model.connection_lost', { provider: 'norva', attempts: 3 }),
      "the model's connection was lost",
      'Norva answered, but the connection broke off before its reply was complete. send the task again; if it keeps happening, check the network and proxy settings.',
      'error code: connection_lost · 3 attempts',
    ],
    // A streamed server_error has no status: the service's own fault.
    [
      coded('model.service_unavailable', { provider: 'openai-codex', vendor_code: 'server_error', attempts: 3 }),
      'model service is unavailable',
      'OpenAI Codex is temporarily unavailable. wait briefly and send the task again.',
      'error code: server_error · 3 attempts',
    ],
    [
      coded('model.api_error', { provider: 'openrouter', status: 400 }),
      'model request failed',
      'OpenRouter could not complete the request. try again or switch to another configured model.',
      'error code: api_error · HTTP 400',
    ],
  ])('%j', (failure, title, message, meta) => {
    const notice = apiErrorNotice('API error: some line the window does not read', failure);
    expect(notice).toMatchObject({ title, message, meta });
  });

  // The last failure decides, whatever kind the earlier attempts met: the
  // line's tail names a 503 and a dead peer, the code a rate limit.
  it('words the failure that ended the call, not what the line says of earlier attempts', () => {
    const line =
      'API error: deepseek API error | status=429 | message=slow down (after 2 earlier attempts: deepseek: HTTP request failed: POST https://api.deepseek.com/chat/completions: the peer stopped answering: no reply to keep-alive probes for 90 s; deepseek API error | status=503 | message=busy)';
    const notice = apiErrorNotice(line, coded('model.rate_limit_error', { provider: 'deepseek', status: 429, attempts: 3 }));
    expect(notice).toMatchObject({
      title: 'model requests are too frequent',
      message: 'DeepSeek is rate limiting the API key you provided. wait briefly and send the task again.',
      meta: 'error code: rate_limit_error · HTTP 429 · 3 attempts',
    });
    setLanguage('zh');
    expect(apiErrorNotice(line, coded('model.rate_limit_error', { provider: 'deepseek', status: 429, attempts: 3 }))).toMatchObject({
      title: '模型请求过于频繁',
      message: 'DeepSeek 正在限制您提供的 API Key 的请求频率。请稍后重新发送任务。',
      meta: '错误码：rate_limit_error · HTTP 429 · 共尝试 3 次',
    });
    expect(apiErrorNotice(line, coded('model.connection_lost', { provider: 'kimi' }))).toMatchObject({
      title: '模型连接中断',
      message: 'Kimi 已应答，但连接在回复完成前中断。请重新发送任务；如果反复出现，请检查网络和代理设置。',
    });
  });

  // A record written before failures had codes: the plain card, naming the
  // last failure's provider and status from the line.
  it.each([
    ['kimi API error | status=500 | message=internal error | code=null', 'Kimi', 'error code: api_error · HTTP 500'],
    [
      'API error: kimi: HTTP request failed: POST http://127.0.0.1:9/v1/chat/completions: Couldn\'t connect to server (after 1 earlier attempt: kimi API error | status=503 | message=busy)',
      'Kimi',
      'error code: api_error',
    ],
    ['error sending request for url (https://api.anthropic.com/v1/messages): connect failed', 'Anthropic', 'error code: api_error'],
  ])('%s without a code', (text, provider, meta) => {
    expect(apiErrorNotice(text)).toMatchObject({
      title: 'model request failed',
      message: `${provider} could not complete the request. try again or switch to another configured model.`,
      meta,
    });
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
