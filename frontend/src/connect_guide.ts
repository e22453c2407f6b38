// The browser connect guide over the compose pane: its two steps, the poll of
// the browser's remote-debugging setting while it shows, and its buttons.
// Its state lives in the task store.
import { backendReachable, invoke } from './bridge';
import { escapeHtml } from './html';
import { translate } from './i18n';
import * as settings from './settings';
import { state } from './task_store';
import { errorText, type BrowserStatus, type ShellContext } from './types';

const remoteDebuggingShot = new URL('./assets/guide-remote-debugging.png', import.meta.url).href;
const allowPromptShot = new URL('./assets/guide-allow-prompt.png', import.meta.url).href;

export function renderConnectOverlay(status: BrowserStatus): string {
  const connecting = status.state === 'connecting';
  const ready = state.chromeSetupState === 'ready';
  const permission = state.chromeSetupState === 'permission_required';
  const alert = state.chromeSetupActionError || state.chromeSetupPollError;
  const t = (key: string) => escapeHtml(translate(key));
  const stepOneBody = permission
    ? `<p class="t-small subtle">${t('chrome.setupPermissionHelp')}</p><details class="t-small subtle"><summary>${t(
        'chrome.setupPermissionDevTitle',
      )}</summary><p>${t(
        'chrome.setupPermissionDevHelp',
      )}</p></details><button type="button" id="overlay-chrome-data-access" class="btn-primary connect-setup-action">${t(
        'chrome.setupOpenPrivacy',
      )}</button>`
    : `<img class="connect-setup-image" src="${escapeHtml(remoteDebuggingShot)}" alt="${t(
        'chrome.setupEnableImageAlt',
      )}" /><button type="button" id="overlay-remote-debugging-help" class="btn-primary connect-setup-action"${
        ready ? ' disabled' : ''
      }>${t('chrome.setupOpenSettings')}</button>`;
  return `<div class="connect-overlay" role="dialog" aria-label="${t('chrome.requiredAria')}">
  <h3 class="connect-overlay-head">${t('chrome.setupTitle')}</h3>
  <div class="connect-overlay-steps">
    <section class="connect-setup-step ${ready ? 'is-complete' : 'is-active'}">
      <div class="connect-setup-step-head"><span class="connect-setup-index">${ready ? '✓' : '1'}</span><h4 class="connect-setup-title">${t(
        permission ? 'chrome.setupPermissionTitle' : 'chrome.setupEnableTitle',
      )}</h4><span class="connect-setup-state">${t(ready ? 'chrome.setupDone' : 'chrome.setupWaiting')}</span></div>
      ${stepOneBody}
    </section>
    <section class="connect-setup-step${ready ? ' is-active' : ''}">
      <div class="connect-setup-step-head"><span class="connect-setup-index">2</span><h4 class="connect-setup-title">${t(
        'chrome.setupAllowTitle',
      )}</h4><span class="connect-setup-state">${t(connecting ? 'chrome.connecting' : 'chrome.setupWaiting')}</span></div>
      <img class="connect-setup-image" src="${escapeHtml(allowPromptShot)}" alt="${t('chrome.setupAllowImageAlt')}" />
      <button type="button" id="overlay-chrome-connect" class="btn-primary connect-setup-action"${
        !ready || connecting ? ' disabled' : ''
      }>${t(connecting ? 'chrome.connectingCta' : 'chrome.setupConnect')}</button>
    </section>
  </div>
  ${alert ? `<p class="t-small" role="alert">${escapeHtml(alert)}</p>` : ''}
</div>`;
}

function stopChromeSetupTimer(): void {
  if (state.chromeSetupTimer) {
    clearInterval(state.chromeSetupTimer);
    state.chromeSetupTimer = null;
  }
}

export function syncChromeSetupPolling(context: ShellContext, root: ParentNode = document): void {
  state.lastBrowserStatus = context.status;
  const connected = context.status.state === 'connected';
  if (
    !root.querySelector('.connect-overlay') ||
    connected ||
    settings.isRemoteProfile() ||
    settings.isManagedProfile()
  ) {
    stopChromeSetupTimer();
    if (connected) {
      state.chromeSetupState = 'ready';
      state.chromeSetupActionError = '';
      state.chromeSetupPollError = '';
    }
    return;
  }
  if (!state.chromeSetupTimer) {
    state.chromeSetupTimer = setInterval(() => void pollChromeSetup(context), 1000);
  }
  void pollChromeSetup(context);
}

export async function pollChromeSetup(context: ShellContext): Promise<void> {
  if (state.chromeSetupPolling || state.lastBrowserStatus.state === 'connected' || !backendReachable()) return;
  state.chromeSetupPolling = true;
  try {
    const value = await invoke<string>('cdp_remote_debugging_status');
    const changed = value !== state.chromeSetupState || state.chromeSetupPollError !== '';
    state.chromeSetupState = value;
    state.chromeSetupPollError = '';
    if (changed) {
      state.chromeSetupActionError = '';
      context.rerender();
    }
  } catch (error) {
    // norva itself gone: the page-wide notice says so, not this guide.
    if (!backendReachable()) return;
    const text = errorText(error);
    const changed = text !== state.chromeSetupPollError || state.chromeSetupState !== 'waiting';
    state.chromeSetupState = 'waiting';
    state.chromeSetupPollError = text;
    if (changed) context.rerender();
  } finally {
    state.chromeSetupPolling = false;
  }
}

export function bindConnectOverlay(context: ShellContext): void {
  document.getElementById('overlay-remote-debugging-help')?.addEventListener('click', async (event) => {
    event.preventDefault();
    state.chromeSetupActionError = '';
    context.rerender();
    try {
      await invoke('open_chrome_remote_debugging');
      void pollChromeSetup(context);
    } catch (error) {
      state.chromeSetupActionError = errorText(error);
      context.rerender();
    }
  });
  document.getElementById('overlay-chrome-data-access')?.addEventListener('click', async () => {
    state.chromeSetupActionError = '';
    context.rerender();
    try {
      await invoke('open_chrome_data_access_settings');
    } catch {
      state.chromeSetupActionError = translate('chrome.setupOpenPrivacyFailed');
      context.rerender();
    }
  });
  document.getElementById('overlay-chrome-connect')?.addEventListener('click', async () => {
    try {
      await invoke('cdp_connect');
    } catch (error) {
      console.error('cdp_connect failed:', error);
    }
  });
}

// Test support: back to the state of a fresh page.
