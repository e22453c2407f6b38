import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../src/i18n';
import { noticeForTaskEvent, notifyTaskCommandError, renderErrorNotice, dismissNotice } from '../../src/main';

beforeEach(() => {
  vi.useFakeTimers();
  setLanguage('zh');
  document.body.innerHTML = '<div id="app"></div>';
});
afterEach(() => {
  dismissNotice();
  vi.useRealTimers();
});

describe('runtime error notice', () => {
  it('takes preflight command errors only and dismisses itself after five seconds', () => {
    expect(notifyTaskCommandError('select at least one platform')).toBe(false);
    expect(notifyTaskCommandError('{"code":"preflight_auth","detail":"sign in before using Norva Agent"}')).toBe(true);
    const host = document.getElementById('app')!;
    host.innerHTML = renderErrorNotice();
    expect(host.textContent).toContain('任务暂时无法开始');
    expect(host.textContent).toContain('错误码：preflight_auth');
    vi.advanceTimersByTime(4999);
    expect(document.querySelector('.runtime-error-notice')).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(document.querySelector('.runtime-error-notice')).toBeNull();
    expect(renderErrorNotice()).toBe('');
  });

  it('shows one notice per request id within thirty seconds', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const event = { task_id: 't', kind: 'api_error', text: 'OpenAI API error | status=401 | request_id=req_1' };
    expect(noticeForTaskEvent(event)).toBe(true);
    vi.advanceTimersByTime(29_999);
    expect(noticeForTaskEvent(event)).toBe(false);
    vi.advanceTimersByTime(1);
    expect(noticeForTaskEvent(event)).toBe(true);
    expect(noticeForTaskEvent({ ...event, task_id: 'u' })).toBe(true);
    expect(noticeForTaskEvent({ task_id: 't', kind: 'failed', text: '  ' })).toBe(false);
    expect(noticeForTaskEvent({ task_id: 't', kind: 'failed', text: 'preflight_model_config: missing API key for openai' })).toBe(true);
  });
});
