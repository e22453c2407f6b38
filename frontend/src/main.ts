// The desktop entry: start-up, the top bar, the redraw of the view into #app,
// the back-end events, page-wide click handlers and the return refresh.
import './style.css';
import * as account from './account';
import {
  backendState,
  configureBridge,
  dragRegionAttribute,
  getVersion,
  invoke,
  listen,
  onBackendStateChange,
  onReconnect,
  reconnectNow,
} from './bridge';
import { escapeHtml } from './html';
import { applyDocumentLanguage, browserLaunchFailure, translate } from './i18n';
import { attachDraw, requestRedraw } from './redraw';
import * as settings from './settings';
import { parseCoded, type Coded } from './coded';
import { apiErrorNotice, preflightNotice } from './task_errors';
import * as tasks from './tasks';
import * as update from './update';
import { terminalKinds, type BrowserStatus, type ShellContext, type TaskEvent, type TaskSnapshot } from './types';
import * as voice from './voice';

let browserStatus: BrowserStatus = { state: 'disconnected', reason: 'starting' };
// Why the browser norva starts last failed to start, until one starts: a
// retry in progress ("connecting") does not hide it.
let lastLaunchReason: string | null = null;

export function setBrowserStatus(status: BrowserStatus): void {
  if (status.state === 'connected') lastLaunchReason = null;
  else if (typeof status.reason === 'string' && browserLaunchFailure(status.reason)) lastLaunchReason = status.reason;
  browserStatus = lastLaunchReason && status.state !== 'connected' ? { ...status, last_launch_failure: lastLaunchReason } : status;
}
// The sidebar as the person left it in a wide window; a narrow one folds it
// away by itself and opens it over the thread only when asked, until a task
// is chosen.
let sidebarOpen = true;
let narrowSidebarOpen = false;
const narrowWindow = typeof window !== 'undefined' && window.matchMedia ? window.matchMedia('(max-width: 699px)') : null;
narrowWindow?.addEventListener?.('change', () => {
  narrowSidebarOpen = false;
  renderShell();
});

function sidebarShown(): boolean {
  return narrowWindow?.matches ? narrowSidebarOpen : sidebarOpen;
}

function closeNarrowSidebar(): void {
  if (!narrowWindow?.matches || !narrowSidebarOpen) return;
  narrowSidebarOpen = false;
  renderShell();
}
let windowFocused = typeof document !== 'undefined' ? document.hasFocus() : false;

// ---- runtime error notice ----

// `taskId`: the task whose event raised it, which its card tells once the
// task is on screen.
type CurrentNotice = { key: string; kind: 'command' | 'api'; error: unknown; coded?: Coded | null; taskId?: string };
let currentNotice: CurrentNotice | null = null;
let noticeTimer: ReturnType<typeof setTimeout> | null = null;
const recentApiErrors = new Map<string, number>();
let dismissalInstalled = false;

export const noticeTimings = { dismissMs: 5000, repeatWindowMs: 30000 };

export function showNotice(notice: CurrentNotice): void {
  currentNotice = notice;
  if (noticeTimer) clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => {
    if (currentNotice?.key === notice.key) dismissNotice();
  }, noticeTimings.dismissMs);
}

export function dismissNotice(): void {
  currentNotice = null;
  if (noticeTimer) clearTimeout(noticeTimer);
  noticeTimer = null;
  document.querySelector('.runtime-error-notice')?.remove();
  // The page no longer holds the notice that was drawn.
  if (drawn) drawn.parts.notices = renderBackendNotice();
}

export function installNoticeDismissal(): void {
  if (dismissalInstalled) return;
  dismissalInstalled = true;
  document.addEventListener('click', (event) => {
    const hit = event
      .composedPath()
      .some((node) => node instanceof Element && node.hasAttribute('data-runtime-error-dismiss'));
    if (!hit) return;
    event.preventDefault();
    event.stopPropagation();
    dismissNotice();
  });
}

export function renderErrorNotice(): string {
  if (!currentNotice) return '';
  // Raised for a task off screen: once that task is in view, its card says it.
  if (currentNotice.taskId !== undefined && tasks.taskOnScreen(currentNotice.taskId)) {
    currentNotice = null;
    if (noticeTimer) clearTimeout(noticeTimer);
    noticeTimer = null;
    return '';
  }
  const notice =
    currentNotice.kind === 'api'
      ? apiErrorNotice(String(currentNotice.error), currentNotice.coded ?? null)
      : preflightNotice(currentNotice.error);
  if (!notice) return '';
  return `<aside class="runtime-error-notice" role="alert" aria-live="assertive"><div class="runtime-error-notice__copy"><div class="runtime-error-notice__heading"><i class="runtime-error-notice__dot" aria-hidden="true"></i><p class="runtime-error-notice__title">${escapeHtml(
    notice.title,
  )}</p></div><p class="runtime-error-notice__message">${escapeHtml(
    notice.message,
  )}</p><p class="runtime-error-notice__meta">${escapeHtml(
    notice.meta,
  )}</p></div><button type="button" class="icon-button runtime-error-notice__dismiss" data-runtime-error-dismiss aria-label="${escapeHtml(
    translate('task.apiErrorDismissAria'),
  )}">×</button></aside>`;
}

export function notifyTaskCommandError(error: unknown): boolean {
  const notice = preflightNotice(error);
  if (!notice) return false;
  showNotice({ key: `command:${notice.fingerprint}`, kind: 'command', error });
  return true;
}

export function noticeForTaskEvent(event: TaskEvent): boolean {
  const text = typeof event.text === 'string' ? event.text : '';
  if (!text.trim()) return false;
  if (event.kind === 'api_error') console.error('agent task API error:', text);
  // A failure of the task on screen is told by its own card; the notice is
  // for a task the person is not looking at.
  if (tasks.taskOnScreen(event.task_id)) return false;
  if (event.kind === 'failed') {
    const notice = preflightNotice(text);
    if (!notice) return false;
    showNotice({ key: `${event.task_id}:${notice.fingerprint}`, kind: 'command', error: text, taskId: event.task_id });
    return true;
  }
  if (event.kind !== 'api_error') return false;
  const coded = parseCoded(event.coded);
  const notice = apiErrorNotice(text, coded);
  const key = `${event.task_id}:${notice.fingerprint}`;
  const now = Date.now();
  const last = recentApiErrors.get(key);
  if (last !== undefined && last > now - noticeTimings.repeatWindowMs) return false;
  recentApiErrors.set(key, now);
  for (const [candidate, at] of recentApiErrors) {
    if (at <= now - noticeTimings.repeatWindowMs) recentApiErrors.delete(candidate);
  }
  showNotice({ key, kind: 'api', error: text, coded, taskId: event.task_id });
  return true;
}

// ---- norva not answering ----

// One calm notice while norva is gone (or no longer knows this page); the
// bridge retries on its own and the notice leaves when norva is back.
export function renderBackendNotice(): string {
  const state = backendState();
  if (state === 'reachable') return '';
  const ended = state === 'session_ended';
  return `<aside class="backend-notice" role="status" aria-live="polite"><i class="backend-notice__dot" aria-hidden="true"></i><div class="backend-notice__copy"><p class="backend-notice__title">${escapeHtml(
    translate(ended ? 'app.sessionEnded' : 'app.notRunning'),
  )}</p><p class="backend-notice__message">${escapeHtml(
    translate(ended ? 'app.sessionEndedHint' : 'app.notRunningHint'),
  )}</p></div></aside>`;
}

// ---- update check ----
// The check and relaunch live in their own module; the shell runs them on
// start-up, focus, visibility, blur and task ends.
function runUpdateCheck(): void {
  void update.checkForUpdate();
}
function idleRelaunchTest(): void {
  update.relaunchIfIdle();
}

// ---- redraw ----

// The context handed to every module: its status is always the current one,
// so a binding that outlives a redraw never acts on a stale status.
export function shellContext(): ShellContext {
  return {
    get status() {
      return browserStatus;
    },
    rerender: renderShell,
    notifyTaskCommandError,
    hasActiveTask: tasks.hasActiveTask,
  };
}

const panelGlyph =
  '<svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><rect x="3" y="4.5" width="18" height="15" rx="2.5"/><line x1="9.5" y1="4.5" x2="9.5" y2="19.5"/></svg>';

// The picker belongs to the signed-in account. Without a cloud service (no
// hosted model listed) there is no account to sign in to, and the picker is
// offered to everyone so an own API key works on a fresh install.
function modelPickerShown(): boolean {
  return account.isLoggedIn() || !cloudOffered();
}

function cloudOffered(): boolean {
  return account.cloudAvailable() && tasks.hostedModelOffered();
}

function renderTopbar(context: ShellContext): string {
  const drag = dragRegionAttribute;
  return `<header class="topbar" ${drag}>
    <div class="topbar-left${sidebarShown() ? ' topbar-left--bordered' : ''}" ${drag}>
      <button type="button" id="sidebar-toggle" class="icon-button" aria-label="${escapeHtml(
        translate(sidebarShown() ? 'sidebar.collapseAria' : 'sidebar.expandAria'),
      )}" aria-expanded="${sidebarShown()}">${panelGlyph}</button>${update.renderUpdateChip()}
    </div>
    <div class="topbar-controls" ${drag}>${account.render(modelPickerShown() ? tasks.renderAccountConfig() : '', {
      cloud: cloudOffered(),
    })}${settings.render(context)}</div>
  </header>`;
}

// The whole view is one tree in #app, in five parts: the top bar, the
// notices, the history sidebar, the workspace and its overlays. Each draw
// builds every part's markup (the sidebar's only when its key changed) and
// replaces on the page only the parts whose markup changed; a part's
// bindings run again only when it was replaced. The tree is the same as one
// drawn whole from the same state.
type Parts = { topbar: string; notices: string; sidebar: string | null; workspace: tasks.WorkspaceMarkup; overlays: string };
type Drawn = { app: HTMLElement; shell: Element; body: Element; stack: Element; main: Element; parts: Parts };
let drawn: Drawn | null = null;

function fragment(html: string): DocumentFragment {
  const template = document.createElement('template');
  template.innerHTML = html;
  return template.content;
}

// Replaces the nodes between `after` (or the start of `parent`) and `before`.
function replaceBetween(parent: Element, after: Node | null, before: Node, html: string): void {
  let node = after ? after.nextSibling : parent.firstChild;
  while (node && node !== before) {
    const next = node.nextSibling;
    node.remove();
    node = next;
  }
  parent.insertBefore(fragment(html), before);
}

// The sidebar, and the scrim a narrow window shows behind it (a wide one never does).
function sidebarMarkup(): string {
  return `${tasks.renderSidebar()}<div class="sidebar-scrim" data-sidebar-scrim></div>`;
}

function bindSidebarPart(context: ShellContext, body: Element): void {
  tasks.bindSidebar(context);
  body.querySelector('[data-sidebar-scrim]')?.addEventListener('click', closeNarrowSidebar);
  // Choosing a task, or a new one, in a narrow window folds the list away,
  // drawn after the choice's own handlers have run.
  body.querySelector('.sidebar')?.addEventListener('click', (event) => {
    if (!narrowWindow?.matches || !narrowSidebarOpen) return;
    if (!(event.target as Element | null)?.closest('.task-row-open, #sidebar-new')) return;
    narrowSidebarOpen = false;
    setTimeout(renderShell, 0);
  });
}

function drawWhole(app: HTMLElement, context: ShellContext, parts: Parts): void {
  app.innerHTML = `<div class="shell">
  ${parts.topbar}
  ${parts.notices}
  <div class="body">
    ${parts.sidebar === null ? '' : sidebarMarkup()}
    <div class="workspace-stack"><main class="workspace-main">${parts.workspace.whole}</main>${parts.overlays}</div>
  </div>
</div>`;
  const shell = app.firstElementChild!;
  const body = shell.querySelector(':scope > .body')!;
  const stack = body.querySelector(':scope > .workspace-stack')!;
  const main = stack.querySelector(':scope > main')!;
  drawn = { app, shell, body, stack, main, parts };
  bindTopbar(context, shell.querySelector(':scope > header.topbar')!);
  if (parts.sidebar !== null) bindSidebarPart(context, body);
  tasks.bindWorkspace(context, main);
  tasks.bindOverlays(context, stack.querySelector(':scope > .workspace-overlay-root')!);
  tasks.afterDraw(context, app);
}

function drawChanged(current: Drawn, context: ShellContext, parts: Parts): void {
  const last = current.parts;
  const { shell, body, stack, main } = current;
  if (parts.topbar !== last.topbar) {
    const topbar = fragment(parts.topbar).firstElementChild!;
    shell.querySelector(':scope > header.topbar')?.replaceWith(topbar);
    bindTopbar(context, topbar);
  }
  if (parts.notices !== last.notices) {
    replaceBetween(shell, shell.querySelector(':scope > header.topbar'), body, `\n  ${parts.notices}\n  `);
  }
  if (parts.sidebar !== last.sidebar) {
    replaceBetween(body, null, stack, `\n    ${parts.sidebar === null ? '' : sidebarMarkup()}\n    `);
    if (parts.sidebar !== null) bindSidebarPart(context, body);
  }
  if (parts.workspace.whole !== last.workspace.whole) tasks.drawWorkspace(context, main, last.workspace, parts.workspace);
  if (parts.overlays !== last.overlays) {
    const overlays = fragment(parts.overlays).firstElementChild!;
    stack.querySelector(':scope > .workspace-overlay-root')?.replaceWith(overlays);
    tasks.bindOverlays(context, overlays);
  }
  current.parts = parts;
  tasks.afterDraw(context, current.app);
}

function bindTopbar(context: ShellContext, topbar: Element): void {
  document.getElementById('sidebar-toggle')?.addEventListener('click', () => {
    if (narrowWindow?.matches) narrowSidebarOpen = !narrowSidebarOpen;
    else sidebarOpen = !sidebarOpen;
    renderShell();
  });
  installNoticeDismissal();
  tasks.bindHeader(context);
  account.bind(context, {
    onOpen: () => settings.closePopover(),
    onAccountChanged: async () => {
      await Promise.all([settings.loadConfig(), tasks.refreshModels().catch(() => []), voice.refresh()]);
      if (account.isLoggedIn()) await tasks.selectNorvaAgent();
    },
  });
  settings.bind(context, () => account.closePopover(), topbar);
  update.bindUpdateChip();
}

// Draws the view now: whole the first time (or when `whole`, or when #app
// no longer holds what was drawn), else only what changed.
export function drawShell({ whole = false } = {}): void {
  const app = document.getElementById('app');
  if (!app) return;
  const context = shellContext();
  const parts: Parts = {
    topbar: renderTopbar(context),
    notices: `${renderErrorNotice()}${renderBackendNotice()}`,
    sidebar: sidebarShown() ? tasks.sidebarDrawKey() : null,
    workspace: tasks.workspaceMarkup(context),
    overlays: tasks.renderWorkspaceOverlays(),
  };
  keepingComposerFocus(() => {
    if (whole || !drawn || drawn.app !== app || app.firstElementChild !== drawn.shell) drawWhole(app, context, parts);
    else drawChanged(drawn, context, parts);
  });
}

// A draw whose composer markup changed (a hint came or went, the browser's
// status or the models were read again) replaces the box someone may be
// typing in. The new box holds the same draft; it takes the focus and the
// selection over, so the next key still lands in it instead of on the page.
function keepingComposerFocus(draw: () => void): void {
  const typing = document.activeElement;
  if (!(typing instanceof HTMLTextAreaElement) || typing.id !== 'composer-input') {
    draw();
    return;
  }
  const { value, selectionStart, selectionEnd, selectionDirection } = typing;
  draw();
  const input = document.getElementById('composer-input');
  // Another face's box (a reply's, another task's) is not the one typed in.
  if (input === typing || !(input instanceof HTMLTextAreaElement) || input.value !== value) return;
  input.focus({ preventScroll: true });
  input.setSelectionRange(selectionStart, selectionEnd, selectionDirection);
}

attachDraw(() => drawShell());

// The context's `rerender`: the view is drawn again before the next frame is
// painted, once however often it was asked for.
export function renderShell(): void {
  requestRedraw();
}

// ---- page-wide handlers ----

let outsideClickInstalled = false;
function installOutsideClick(): void {
  if (outsideClickInstalled) return;
  outsideClickInstalled = true;
  // Escape folds the list a narrow window opened over the thread, as a
  // click on the scrim does; a dialog or a menu takes it first.
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || event.defaultPrevented || !narrowWindow?.matches || !narrowSidebarOpen) return;
    if (document.querySelector('dialog[open], [role="dialog"][aria-modal="true"]')) return;
    event.preventDefault();
    closeNarrowSidebar();
    document.getElementById('sidebar-toggle')?.focus();
  });
  document.addEventListener('click', (event) => {
    const path = event.composedPath();
    const inside = (className: string) =>
      path.some((node) => node instanceof Element && node.classList.contains(className));
    let closed = false;
    if (settings.isOpen() && !inside('settings-menu')) {
      settings.closePopover();
      closed = true;
    }
    if (account.isOpen() && !inside('auth-menu')) {
      account.closePopover();
      closed = true;
    }
    if (update.isRestartWarningOpen() && !inside('update-chip-wrap')) {
      update.closeRestartWarning();
      closed = true;
    }
    if (closed) renderShell();
  });
}

// Web links open in the user's browser; the scheme is lower-cased so the back
// end's exact "http://"/"https://" test accepts it. Any other scheme is kept
// from navigating the window, which would hand it to the system. In-page
// fragment links are left alone.
export function installExternalLinkHandler(): void {
  document.addEventListener(
    'click',
    (event) => {
      const anchor = event
        .composedPath()
        .find((node): node is HTMLAnchorElement => node instanceof Element && node.tagName === 'A');
      if (!anchor) return;
      const href = anchor.getAttribute('href') ?? '';
      const web = /^(https?):\/\//i.exec(href);
      if (web) {
        event.preventDefault();
        const url = web[1].toLowerCase() + href.slice(web[1].length);
        invoke('open_external', { url }).catch((error) => console.error('open_external failed:', error));
        return;
      }
      // Any other target (another scheme, or a relative address that would
      // replace this page) is kept from navigating the window.
      if (href.startsWith('#') || !anchor.hasAttribute('href')) return;
      event.preventDefault();
    },
    true,
  );
}

export async function refreshOnReturn(): Promise<void> {
  if (backendState() !== 'reachable') {
    // Nothing to refresh from; try reaching norva at once instead.
    reconnectNow();
    return;
  }
  invoke('cdp_refresh').catch((error) => console.error('cdp_refresh failed:', error));
  try {
    await tasks.refreshModels();
    renderShell();
  } catch (error) {
    console.error('agent_list_models refresh failed:', error);
  }
  void voice.refresh();
  runUpdateCheck();
}

function handleTaskEvent(event: TaskEvent): void {
  const context = shellContext();
  const noticeShown = noticeForTaskEvent(event);
  const needsRedraw = tasks.appendTaskEvent(event);
  if (needsRedraw || noticeShown) renderShell();
  if (event.kind === 'tool_result') {
    void tasks.loadTaskNotes(event.task_id, context);
    void tasks.loadTaskArtifacts(event.task_id, context);
  }
  const snapshotStatus = event.snapshot?.status ?? '';
  const terminal =
    terminalKinds.has(event.kind) || ['completed', 'failed', 'cancelled', 'interrupted'].includes(snapshotStatus);
  if (terminal) {
    runUpdateCheck();
    void tasks.loadTaskNotes(event.task_id, context);
    void tasks.loadTaskArtifacts(event.task_id, context);
    idleRelaunchTest();
    void voice.refresh();
  }
}

// Counts cdp:status_changed events, so a status read that an event overtook
// can be dropped.
let statusEvents = 0;

async function loadBrowserStatus({ keepNewer = false } = {}): Promise<void> {
  const seen = statusEvents;
  try {
    const status = await invoke<BrowserStatus>('cdp_status');
    if (keepNewer && statusEvents !== seen) return;
    setBrowserStatus(status);
  } catch (error) {
    console.error('initial cdp_status failed:', error);
  }
}

async function loadTaskList(): Promise<void> {
  try {
    tasks.setTasks(await invoke<TaskSnapshot[]>('agent_task_list'));
  } catch (error) {
    console.error('agent_task_list failed:', error);
  }
}

// After the event stream was re-established, reload what may have been missed
// while it was down; merging makes repeats harmless. Histories are read again
// as their tasks are shown (the shown one at once, by the redraw).
async function resynchronise(): Promise<void> {
  // An event that arrives meanwhile (a connect right after norva came back)
  // is newer than this read.
  await loadBrowserStatus({ keepNewer: true });
  await loadTaskList();
  tasks.forgetLoadedHistories();
  renderShell();
  void refreshOnReturn();
}

export async function startApp(): Promise<void> {
  applyDocumentLanguage();
  configureBridge({ unreachableText: () => translate('app.notRunning') });
  onBackendStateChange(() => renderShell());
  try {
    await listen<BrowserStatus>('cdp:status_changed', ({ payload }) => {
      statusEvents += 1;
      setBrowserStatus(payload);
      renderShell();
    });
    await listen<TaskEvent>('agent_task:event', ({ payload }) => handleTaskEvent(payload));
    await listen<{ run_dir?: string }>('agent_task:notes_updated', ({ payload }) => {
      if (typeof payload?.run_dir === 'string') tasks.handleBackgroundMediaUpdate(payload.run_dir, shellContext());
    });
    await listen('voice_input:route', ({ payload }) => voice.setTranscriptionRoute(payload));
  } catch (error) {
    console.error('event subscription failed:', error);
    return;
  }
  onReconnect(() => void resynchronise());
  // The reads the first draw needs go out together; their results are taken
  // in the order they always were.
  const configured = Promise.all([settings.loadConfig(), account.loadSession()]);
  const statusRead = loadBrowserStatus();
  const modelsRead = invoke<Parameters<typeof tasks.setModels>[0]>('agent_list_models').then(
    (models) => ({ models }),
    (error) => {
      console.error('agent_list_models failed:', error);
      return null;
    },
  );
  const listRead = loadTaskList();
  const versionRead = getVersion().then(
    (version) => ({ version }),
    (error) => {
      console.error('getVersion failed:', error);
      return null;
    },
  );
  await configured;
  await statusRead;
  const listed = await modelsRead;
  if (listed) tasks.setModels(listed.models);
  await listRead;
  update.attachUpdateHost({
    rerender: renderShell,
    hasActiveTask: tasks.hasActiveTask,
    isWindowFocused: () => windowFocused,
    hasUnsentWork: () => tasks.hasUnsentDraft() || account.signInInProgress(),
  });
  const read = await versionRead;
  if (read) {
    settings.setAppVersion(read.version);
    update.setCurrentVersion(read.version);
  }
  await tasks.prepareArtifactDownloads();
  renderShell();
  void voice.initialize(renderShell);
  installOutsideClick();
  installExternalLinkHandler();
  const context = shellContext();
  void tasks.loadSelectedTaskNotes(context);
  void tasks.loadSelectedTaskArtifacts(context);
  runUpdateCheck();
  window.addEventListener('focus', () => {
    windowFocused = true;
    void refreshOnReturn();
    void tasks.revalidateArtifactDownloads(shellContext());
  });
  window.addEventListener('blur', () => {
    windowFocused = false;
    idleRelaunchTest();
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') void refreshOnReturn();
  });
}

export function isWindowFocused(): boolean {
  return windowFocused;
}

if (!import.meta.env.VITEST) void startApp();
