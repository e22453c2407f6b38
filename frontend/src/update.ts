// Update check and relaunch, run by the desktop entry: look for an update at
// most every 30 minutes, install a found one at once, show the chip, and
// restart through `app_relaunch` when the chip is clicked or when nobody is
// using the window.
import { checkForUpdate as checkShellUpdater, downloadAndInstall, invoke, type UpdateHandle } from './bridge';
import { escapeHtml } from './html';
import { translate } from './i18n';

export type UpdateState = { phase: 'idle' | 'downloading' | 'ready'; version?: string };

export const UPDATE_CHECK_INTERVAL_MS = 1_800_000;

// What the relaunch must not throw away, asked of the shell each time.
export type UpdateHost = {
  rerender: () => void;
  hasActiveTask: () => boolean;
  isWindowFocused: () => boolean;
  hasUnsentWork: () => boolean;
};

const state = {
  update: { phase: 'idle' } as UpdateState,
  pendingUpdate: null as UpdateHandle | null,
  currentVersion: '',
  lastCheckAt: 0,
  restartWarningOpen: false,
  relaunching: false,
};

let host: UpdateHost = {
  rerender: () => undefined,
  hasActiveTask: () => false,
  isWindowFocused: () => true,
  hasUnsentWork: () => false,
};

export function attachUpdateHost(next: UpdateHost): void {
  host = next;
}

export function setCurrentVersion(version: string): void {
  state.currentVersion = version;
}

export function updateState(): UpdateState {
  return state.update;
}

export function isRestartWarningOpen(): boolean {
  return state.restartWarningOpen;
}

export function closeRestartWarning(): boolean {
  if (!state.restartWarningOpen) return false;
  state.restartWarningOpen = false;
  return true;
}

export async function checkForUpdate(now = Date.now()): Promise<void> {
  if (state.update.phase !== 'idle') return;
  if (now - state.lastCheckAt < UPDATE_CHECK_INTERVAL_MS) return;
  state.lastCheckAt = now;
  let found: UpdateHandle | null;
  try {
    found = await checkShellUpdater();
  } catch (error) {
    console.error('update check failed:', error);
    return;
  }
  if (!found) return;
  state.pendingUpdate = found;
  state.update = { phase: 'idle', version: found.version };
  void downloadAndInstallUpdate();
}

async function downloadAndInstallUpdate(): Promise<void> {
  const update = state.pendingUpdate;
  if (!update) return;
  state.update = { phase: 'downloading', version: state.update.version };
  host.rerender();
  try {
    await downloadAndInstall(update);
    state.update = { ...state.update, phase: 'ready' };
  } catch (error) {
    console.error('update download/install failed:', error);
    state.update = { phase: 'idle' };
  }
  host.rerender();
  relaunchIfIdle();
}

// Restarts by itself only when nothing would be lost: no task running or
// queued, the window in the background, no unsent draft and no sign-in step
// under way. The chip still restarts at once.
export function relaunchIfIdle(): void {
  if (state.update.phase !== 'ready') return;
  if (host.hasActiveTask() || host.isWindowFocused() || host.hasUnsentWork()) return;
  void relaunchApp();
}

export async function relaunchApp(): Promise<void> {
  if (state.relaunching) return;
  state.relaunching = true;
  try {
    await invoke('app_relaunch');
  } catch (error) {
    state.relaunching = false;
    console.error('relaunch failed:', error);
  }
}

function renderTooltip(): string {
  if (!state.currentVersion || !state.update.version) return '';
  return `<span class="update-tooltip" role="tooltip"><span class="update-tooltip-old">${escapeHtml(
    state.currentVersion,
  )}</span><span class="update-tooltip-arrow" aria-hidden="true">→</span><span class="update-tooltip-new">${escapeHtml(
    state.update.version,
  )}</span></span>`;
}

function renderWarning(): string {
  return `<div class="topbar-popover update-warn" role="dialog" aria-label="${escapeHtml(
    translate('update.restartToUpdate'),
  )}"><p class="t-small">${escapeHtml(
    translate('update.taskRunningWarn'),
  )}</p><div class="update-warn-actions"><button type="button" id="update-restart-anyway" class="btn-primary btn-compact">${escapeHtml(
    translate('update.restartAnyway'),
  )}</button><button type="button" id="update-restart-cancel" class="btn-ghost btn-compact">${escapeHtml(
    translate('update.later'),
  )}</button></div></div>`;
}

export function renderUpdateChip(): string {
  const phase = state.update.phase;
  if (phase === 'downloading') {
    return `<div class="update-chip-wrap"><button type="button" class="update-chip" role="status" aria-live="polite" disabled><span class="update-chip-glyph" aria-hidden="true">↓</span><span class="update-chip-label">${escapeHtml(
      translate('update.downloading'),
    )}</span></button>${renderTooltip()}</div>`;
  }
  if (phase === 'ready') {
    return `<div class="update-chip-wrap"><button type="button" id="update-chip" class="update-chip" aria-label="${escapeHtml(
      translate('update.restartToUpdate'),
    )}"><span class="update-chip-glyph" aria-hidden="true">↑</span><span class="update-chip-label">${escapeHtml(
      translate('update.chip'),
    )}</span></button>${state.restartWarningOpen ? renderWarning() : renderTooltip()}</div>`;
  }
  return '';
}

export function bindUpdateChip(): void {
  document.getElementById('update-chip')?.addEventListener('click', (event) => {
    event.stopPropagation();
    if (host.hasActiveTask()) {
      state.restartWarningOpen = true;
      host.rerender();
      return;
    }
    void relaunchApp();
  });
  document.getElementById('update-restart-anyway')?.addEventListener('click', () => {
    state.restartWarningOpen = false;
    void relaunchApp();
  });
  document.getElementById('update-restart-cancel')?.addEventListener('click', () => {
    state.restartWarningOpen = false;
    host.rerender();
  });
}

export function resetUpdateForTests(): void {
  Object.assign(state, {
    update: { phase: 'idle' },
    pendingUpdate: null,
    currentVersion: '',
    lastCheckAt: 0,
    restartWarningOpen: false,
    relaunching: false,
  });
}
