// The settings control: reads the browser source that the workspace needs and
// shows the application version. The full settings popover is a later module.
import { invoke } from './bridge';
import { escapeHtml } from './html';
import { translate } from './i18n';
import type { ShellContext } from './types';

export type SettingsConfig = {
  chrome_source: string;
  chrome_profile_dir?: string;
  chrome_profile_dir_default?: string;
  output_dir?: string;
  output_dir_default?: string;
};

let config: SettingsConfig | null = null;
let loadError = '';
let appVersion = '';
let open = false;

export async function loadConfig(): Promise<void> {
  try {
    config = await invoke<SettingsConfig>('config_get');
    loadError = '';
  } catch (error) {
    console.error('config_get failed:', error);
    loadError = translate('settings.loadFailed');
  }
}

export function isRemoteProfile(): boolean {
  return config?.chrome_source === 'remote';
}

export function isManagedProfile(): boolean {
  return config?.chrome_source === 'managed';
}

export function setAppVersion(version: string): void {
  appVersion = version;
}

export function isOpen(): boolean {
  return open;
}

export function closePopover(): void {
  open = false;
}

const gearIcon =
  '<svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="3"/><path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z"/></svg>';

export function render(_context: ShellContext): string {
  const popover = open
    ? `<div class="topbar-popover settings-popover" role="dialog" aria-label="${escapeHtml(translate('settings.aria'))}">
        <p class="settings-group-label">${escapeHtml(translate('settings.title'))}</p>
        ${loadError ? `<p class="t-small result-error" role="alert">${escapeHtml(loadError)}</p>` : ''}
        <p class="settings-version">${escapeHtml(translate('settings.version'))} ${escapeHtml(appVersion)}</p>
      </div>`
    : '';
  return `<div class="settings-menu">
    <button type="button" id="settings-toggle" class="icon-button${open ? ' icon-button-active' : ''}" aria-label="${escapeHtml(
      translate('settings.aria'),
    )}" aria-expanded="${open}">${gearIcon}</button>${popover}</div>`;
}

export function bind(context: ShellContext, onOpen: () => void): void {
  document.getElementById('settings-toggle')?.addEventListener('click', (event) => {
    event.stopPropagation();
    open = !open;
    if (open) onOpen();
    context.rerender();
  });
}
