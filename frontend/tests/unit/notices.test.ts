import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../src/i18n';
import { browserLaunchNotice, lastLaunchFailure } from '../../src/i18n';
import { noticeForTaskEvent, notifyTaskCommandError, renderErrorNotice, dismissNotice, setBrowserStatus, shellContext } from '../../src/main';
import { resetWorkspaceForTests, setTasks, state } from '../../src/tasks';
import type { TaskSnapshot } from '../../src/types';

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

  // The card of the task on screen says it; a notice would say it twice.
  it('is for a task the person is not looking at', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    setTasks([
      { task_id: 'shown', task: 'a', status: 'failed', created_at: 1 },
      { task_id: 'other', task: 'b', status: 'failed', created_at: 2 },
    ] as TaskSnapshot[]);
    state.selectedTaskId = 'shown';
    state.workspaceMode = 'detail';
    const failed = (task_id: string) => ({ task_id, kind: 'failed', text: 'preflight_model_config: missing API key for openai' });
    const apiError = (task_id: string) => ({ task_id, kind: 'api_error', text: `OpenAI API error | status=401 | request_id=req_${task_id}` });
    expect([failed('shown'), apiError('shown')].map(noticeForTaskEvent)).toEqual([false, false]);
    expect([failed('other'), apiError('other')].map(noticeForTaskEvent)).toEqual([true, true]);
    // From the compose pane no task is on screen, but the one a start in
    // flight makes is about to be: its failure may come before the reply.
    state.workspaceMode = 'compose';
    expect(noticeForTaskEvent(failed('shown'))).toBe(true);
    state.tasksBeforeStart = new Set(['shown', 'other']);
    expect([failed('new'), failed('other')].map(noticeForTaskEvent)).toEqual([false, true]);
    resetWorkspaceForTests();
  });

  // Raised while its task was off screen, it goes once the task is opened:
  // the task's card says it there. Another task's notice stays.
  it('goes once its task is in view', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    setTasks([
      { task_id: 'shown', task: 'a', status: 'failed', created_at: 1 },
      { task_id: 'other', task: 'b', status: 'failed', created_at: 2 },
    ] as TaskSnapshot[]);
    state.selectedTaskId = 'shown';
    state.workspaceMode = 'detail';
    expect(noticeForTaskEvent({ task_id: 'other', kind: 'api_error', text: 'OpenAI API error | status=401 | request_id=req_o' })).toBe(true);
    expect(renderErrorNotice()).toContain('runtime-error-notice');
    state.selectedTaskId = 'shown';
    expect(renderErrorNotice()).toContain('runtime-error-notice');
    state.selectedTaskId = 'other';
    expect(renderErrorNotice()).toBe('');
    state.selectedTaskId = 'shown';
    expect(renderErrorNotice()).toBe('');
    // A refusal of a command belongs to no task: it stays.
    expect(notifyTaskCommandError('{"code":"preflight_auth","detail":"x"}')).toBe(true);
    state.selectedTaskId = 'other';
    expect(renderErrorNotice()).toContain('runtime-error-notice');
    resetWorkspaceForTests();
  });
});

describe('a browser that could not start', () => {
  it('keeps its last launch failure through a retry, until a launch succeeds', () => {
    const failure = 'isolated profile browser launch failed: the browser /opt/chrome exited before it opened its debugging port';
    const said = () => browserLaunchNotice(lastLaunchFailure(shellContext().status));
    setBrowserStatus({ state: 'disconnected', reason: 'starting' });
    expect(said()).toBeNull();
    setBrowserStatus({ state: 'disconnected', reason: failure });
    const text = said();
    expect(text).toBe('无法启动浏览器：浏览器 /opt/chrome 在打开调试端口之前已退出。请把 NORVA_CHROME_EXECUTABLE 指向可用的 Chrome 或 Chromium，或安装 Chromium。');
    setBrowserStatus({ state: 'connecting' });
    expect(said()).toBe(text);
    setBrowserStatus({ state: 'connected' });
    expect(said()).toBeNull();
    setBrowserStatus({ state: 'connecting' });
    expect(said()).toBeNull();
  });
});
