// The settings control: the gear in the top bar and its popover (browser
// source with the connection state, language, time zone, output directory,
// version). Every control saves by itself, shows the choice at once, then
// re-reads the stored configuration so it ends up showing what was stored.
import { backendState, invoke } from './bridge';
import { refusalCoded, sayCoded } from './coded';
import { escapeHtml } from './html';
import { browserLaunchNotice, getLanguage, getTimezone, isLanguage, setLanguage, setTimezone, translate } from './i18n';
import type { ShellContext } from './types';

export type SettingsConfig = {
  chrome_source: string;
  chrome_profile_dir?: string;
  chrome_profile_dir_default?: string;
  output_dir?: string;
  output_dir_default?: string;
};

export type SettingsFormState = { timezone: string; output_dir: string; chrome_source: string };
type SaveStatus = '' | 'saving' | 'saved' | 'error';

export const timezoneChoices = [
  'Asia/Shanghai',
  'Asia/Hong_Kong',
  'Asia/Tokyo',
  'Asia/Singapore',
  'Europe/London',
  'Europe/Berlin',
  'America/New_York',
  'America/Los_Angeles',
  'UTC',
];

export const statusTimings = { savedMs: 1600, errorMs: 2600 };

const state = {
  open: false,
  config: null as SettingsConfig | null,
  loadFailed: false,
  form: null as SettingsFormState | null,
  status: '' as SaveStatus,
  statusTimer: null as ReturnType<typeof setTimeout> | null,
  version: '',
  // Why the output folder typed last was refused, in the window's language.
  outputRefusal: null as string | null,
};

let rerender: () => void = () => undefined;

export async function loadConfig(): Promise<void> {
  try {
    state.config = await invoke<SettingsConfig>('config_get');
    state.loadFailed = false;
  } catch (error) {
    console.error('config_get failed:', error);
    state.config = null;
    state.loadFailed = true;
  }
}

export function seedFormState(): void {
  state.form = {
    timezone: getTimezone(),
    output_dir: state.config?.output_dir ?? '',
    chrome_source: state.config?.chrome_source || 'existing',
  };
}

function chosenSource(): string {
  return state.form?.chrome_source ?? state.config?.chrome_source ?? '';
}

export function isRemoteProfile(): boolean {
  return chosenSource() === 'remote';
}

export function isManagedProfile(): boolean {
  return chosenSource() === 'managed';
}

export const isRemoteSelected = isRemoteProfile;

export function isSaving(): boolean {
  return state.status === 'saving';
}

export function setAppVersion(version: string): void {
  state.version = String(version ?? '').trim();
}

export function isOpen(): boolean {
  return state.open;
}

export function closePopover(): boolean {
  if (!state.open) return false;
  state.open = false;
  state.outputRefusal = null;
  return true;
}

function setStatus(status: SaveStatus, clearAfterMs: number): void {
  state.status = status;
  if (state.statusTimer) clearTimeout(state.statusTimer);
  state.statusTimer = setTimeout(() => {
    state.statusTimer = null;
    state.status = '';
    rerender();
  }, clearAfterMs);
  rerender();
}

const showSaved = () => setStatus('saved', statusTimings.savedMs);
const showSaveError = () => setStatus('error', statusTimings.errorMs);

export function systemTimeZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone ?? '';
  } catch {
    return '';
  }
}

// ---- markup ----

const gearIcon =
  '<svg width="15" height="15" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="3.2"/><path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z"/></svg>';

export function renderChromeManager(): string {
  const source = state.form?.chrome_source ?? state.config?.chrome_source ?? 'existing';
  const pressed = (value: string) =>
    value === 'managed' ? source === 'managed' : value === 'remote' ? source === 'remote' : source !== 'managed' && source !== 'remote';
  const saving = isSaving() ? ' disabled' : '';
  const buttons = [
    ['existing', 'settings.sourceExisting'],
    ['managed', 'settings.sourceManaged'],
    ['remote', 'settings.sourceRemote'],
  ]
    .map(
      ([value, key]) =>
        `<button type="button" class="seg-toggle__button" data-settings-source="${value}" aria-pressed="${pressed(value)}"${saving}>${escapeHtml(
          translate(key),
        )}</button>`,
    )
    .join('');
  return `<div class="chrome-manager"><div class="seg-toggle chrome-manager-toggle" role="group" aria-label="${escapeHtml(
    translate('settings.source'),
  )}">${buttons}</div></div>`;
}

function renderChromeGroup(context: ShellContext): string {
  const status = context.status.state;
  const dot = `badge-dot ${status === 'connected' ? 'badge-dot-ink' : 'badge-dot-hollow'}${status === 'connecting' ? ' badge-dot-pulse' : ''}`;
  const stateKey = status === 'connected' ? 'chrome.connected' : status === 'connecting' ? 'chrome.connecting' : 'chrome.disconnected';
  const actionKey = status === 'connected' ? 'chrome.disconnect' : status === 'connecting' ? 'chrome.connectingCta' : 'chrome.connectCta';
  const disabled = status === 'connecting' || isSaving() ? ' disabled' : '';
  return `<section class="settings-group settings-chrome"><div class="settings-chrome-heading"><span class="settings-group-label">Chrome</span><span class="badge"><i class="${dot}" aria-hidden="true"></i>${escapeHtml(
    translate(stateKey),
  )}</span></div>${renderChromeManager()}<button type="button" id="settings-chrome-action" class="btn-ghost auth-full-button"${disabled}>${escapeHtml(
    translate(actionKey),
  )}</button>${renderLaunchFailure(context)}</section>`;
}

// A browser norva could not start says which program and what to do, under
// the button that tried. Only the isolated profile starts a browser: once
// another source is chosen, that failure is no longer its state.
function renderLaunchFailure(context: ShellContext): string {
  const managed = state.form?.chrome_source === 'managed';
  const notice = managed && context.status.state === 'disconnected' ? browserLaunchNotice(context.status.reason) : null;
  return notice ? `<p class="t-small result-error settings-chrome-error" role="alert">${escapeHtml(notice)}</p>` : '';
}

function renderGeneralGroup(form: SettingsFormState): string {
  const language = getLanguage();
  const system = systemTimeZone();
  const options = [
    `<option value="system"${form.timezone === 'system' ? ' selected' : ''}>${escapeHtml(
      translate('settings.timezoneSystem') + (system ? ` · ${system}` : ''),
    )}</option>`,
    ...timezoneChoices.map(
      (zone) => `<option value="${zone}"${form.timezone === zone ? ' selected' : ''}>${zone}</option>`,
    ),
  ].join('');
  return `<section class="settings-group"><p class="settings-group-label">${escapeHtml(
    translate('settings.general'),
  )}</p><div class="settings-row"><span class="t-small settings-row-label">${escapeHtml(
    translate('settings.language'),
  )}</span><div class="language-toggle" role="group" aria-label="${escapeHtml(
    translate('language.switcherAria'),
  )}"><button type="button" class="language-toggle__button" data-settings-lang="zh" aria-pressed="${language === 'zh'}">中文</button><button type="button" class="language-toggle__button" data-settings-lang="en" aria-pressed="${
    language === 'en'
  }">en</button></div></div><div class="settings-row"><label class="t-small settings-row-label" for="settings-timezone">${escapeHtml(
    translate('settings.timezone'),
  )}</label><select id="settings-timezone" class="input-field settings-row-select">${options}</select></div></section>`;
}

function renderOutputGroup(form: SettingsFormState): string {
  return `<section class="settings-group"><p class="settings-group-label">${escapeHtml(
    translate('settings.output'),
  )}</p><div class="settings-field"><label class="t-small settings-field-label" for="settings-output-dir">${escapeHtml(
    translate('settings.outputDir'),
  )}</label><div class="settings-path-row"><input id="settings-output-dir" class="input-field settings-input-mono" type="text" spellcheck="false" placeholder="${escapeHtml(
    state.config?.output_dir_default ?? '',
  )}" value="${escapeHtml(form.output_dir)}" /><button type="button" class="btn-ghost btn-compact" data-settings-browse="settings-output-dir">${escapeHtml(
    translate('settings.browse'),
  )}</button></div>${
    state.outputRefusal ? `<p class="t-small result-error settings-field-error" role="alert">${escapeHtml(state.outputRefusal)}</p>` : ''
  }<p class="t-small subtle settings-field-hint">${escapeHtml(translate('settings.outputHint'))}</p></div></section>`;
}

// A read or write refused for the window's session says so, not that
// settings could not be loaded or saved: nothing this window sends works again.
function sessionEnded(): boolean {
  return backendState() === 'session_ended';
}

function renderStatusLine(): string {
  if (!state.status) return '';
  const failed = sessionEnded() ? 'app.sessionEndedCommand' : 'settings.saveFailed';
  const key = state.status === 'saving' ? 'common.saving' : state.status === 'saved' ? 'settings.saved' : failed;
  return `<p class="t-small subtle settings-status${state.status === 'error' ? ' result-error' : ''}">${escapeHtml(translate(key))}</p>`;
}

function renderVersionLine(): string {
  return state.version
    ? `<p class="settings-version" aria-label="${escapeHtml(translate('settings.version'))}">${escapeHtml(state.version)}</p>`
    : '';
}

export function render(context: ShellContext): string {
  let popover = '';
  if (state.open) {
    if (!state.form && state.config) seedFormState();
    let body: string;
    if (state.loadFailed) {
      const failed = sessionEnded() ? 'app.sessionEndedCommand' : 'settings.loadFailed';
      body = `<p class="t-small subtle result-error">${escapeHtml(translate(failed))}</p>`;
    }
    else if (!state.config || !state.form) body = `<p class="t-small subtle">${escapeHtml(translate('common.loading'))}</p>`;
    else body = `${renderChromeGroup(context)}${renderGeneralGroup(state.form)}${renderOutputGroup(state.form)}${renderStatusLine()}`;
    popover = `<div class="topbar-popover settings-popover" role="dialog" aria-label="${escapeHtml(
      translate('settings.title'),
    )}">${body}${renderVersionLine()}</div>`;
  }
  return `<div class="settings-menu"><button type="button" id="settings-toggle" class="icon-button${
    state.open ? ' icon-button-active' : ''
  }" aria-label="${escapeHtml(translate('settings.aria'))}" aria-expanded="${state.open}">${gearIcon}</button>${popover}</div>`;
}

// ---- writes ----

export async function selectChromeSource(context: ShellContext, source: string): Promise<void> {
  if (!state.form || state.form.chrome_source === source) return;
  state.form.chrome_source = source;
  state.status = 'saving';
  context.rerender();
  try {
    await invoke('config_set', { key: 'chrome.profile', value: source });
    await loadConfig();
    seedFormState();
    const status = context.status;
    const reconnect =
      source === 'managed' && !context.hasActiveTask() && (status.state !== 'connected' || status.managed !== true);
    if (reconnect) {
      if (status.state === 'connected') await invoke('cdp_disconnect');
      await invoke('cdp_connect');
    }
    showSaved();
  } catch (error) {
    console.error('config_set chrome.profile failed:', error);
    await loadConfig();
    seedFormState();
    showSaveError();
  }
}

export async function commitOutputDir(context: ShellContext, value: string): Promise<void> {
  if (!state.form || !state.config) return;
  const trimmed = value.trim();
  if (trimmed === (state.config.output_dir ?? '').trim()) return;
  state.form.output_dir = trimmed;
  state.status = 'saving';
  context.rerender();
  try {
    if (trimmed) await invoke('config_set', { key: 'runs.dir', value: trimmed });
    else await invoke('config_unset', { key: 'runs.dir' });
    state.outputRefusal = null;
    await loadConfig();
    seedFormState();
    showSaved();
  } catch (error) {
    console.error('config write runs.dir failed:', error);
    // A folder that cannot be made is refused here, where it was typed: the
    // field keeps it and says why, in the window's language.
    const refusal = sayCoded(refusalCoded(error));
    await loadConfig();
    seedFormState();
    if (refusal && state.form) {
      state.outputRefusal = refusal;
      state.form.output_dir = trimmed;
      state.status = '';
      context.rerender();
      return;
    }
    state.outputRefusal = null;
    showSaveError();
  }
}

// The desktop's folder dialog, opened at the folder in use; the chosen one
// is saved as if typed. Without a dialog (none installed) the field takes
// the folder typed.
export async function browseForFolder(context: ShellContext, button: HTMLElement): Promise<void> {
  const field = document.getElementById(button.dataset.settingsBrowse ?? '') as HTMLInputElement | null;
  const start = field?.value.trim() || state.config?.output_dir_default || '';
  let chosen: string | null;
  try {
    chosen = await invoke<string | null>('choose_folder', start ? { start } : {});
  } catch (error) {
    console.error('choose_folder failed:', error);
    field?.focus();
    return;
  }
  if (!chosen) return;
  if (field) field.value = chosen;
  await commitOutputDir(context, chosen);
}

// Binds the control's elements, looked up in `root` (the top bar drawn with it).
export function bind(context: ShellContext, onOpen: () => void, root: ParentNode = document): void {
  rerender = context.rerender;
  document.getElementById('settings-toggle')?.addEventListener('click', (event) => {
    event.stopPropagation();
    if (!state.open) onOpen();
    state.open = !state.open;
    state.outputRefusal = null;
    if (state.open) {
      if (state.loadFailed || !state.config) {
        void loadConfig().then(() => {
          seedFormState();
          context.rerender();
        });
      }
      seedFormState();
    }
    context.rerender();
  });
  for (const button of root.querySelectorAll<HTMLElement>('[data-settings-source]')) {
    button.addEventListener('click', () => void selectChromeSource(context, button.dataset.settingsSource ?? ''));
  }
  if (!state.open || !state.form) return;
  document.getElementById('settings-chrome-action')?.addEventListener('click', () => {
    const command = context.status.state === 'connected' ? 'cdp_disconnect' : 'cdp_connect';
    invoke(command).catch((error) => {
      console.error(`${command} failed:`, error);
      state.status = 'error';
      context.rerender();
    });
  });
  for (const button of root.querySelectorAll<HTMLElement>('[data-settings-lang]')) {
    button.addEventListener('click', () => {
      const next = button.dataset.settingsLang;
      if (!isLanguage(next) || next === getLanguage()) return;
      setLanguage(next);
      context.rerender();
    });
  }
  document.getElementById('settings-timezone')?.addEventListener('change', (event) => {
    const zone = (event.target as HTMLSelectElement).value;
    if (state.form) state.form.timezone = zone;
    setTimezone(zone);
    showSaved();
  });
  document.getElementById('settings-output-dir')?.addEventListener('change', (event) => {
    void commitOutputDir(context, (event.target as HTMLInputElement).value);
  });
  for (const button of root.querySelectorAll<HTMLElement>('[data-settings-browse]')) {
    button.addEventListener('click', () => void browseForFolder(context, button));
  }
}

export function resetSettingsForTests(): void {
  if (state.statusTimer) clearTimeout(state.statusTimer);
  Object.assign(state, {
    open: false,
    config: null,
    loadFailed: false,
    form: null,
    status: '',
    statusTimer: null,
    version: '',
    outputRefusal: null,
  });
}
