// The task workspace: the page's one copy of the task list and everything
// around it (selection, drafts, sources, commands in flight), the model
// picker's choice and the browser connect guide's state.
import * as account from './account';
import * as artifacts from './artifacts';
import { backendReachable, invoke } from './bridge';
import {
  bindComposer,
  patchLiveActivity,
  patchTurnMetrics,
  refreshSocialMaterials,
  renderComposePane,
  renderConversation,
  restoreThreadScroll,
  turnAnswerText,
  type ComposerModel,
} from './conversation';
import { bindFeishuDialog, renderFeishuDialog } from './feishu';
import { escapeHtml } from './html';
import { translate } from './i18n';
import { installNoteHandlers, resetNoteRegistry, siteLabel } from './notes';
import * as settings from './settings';
import { bindHistory, renderDeleteDialog, renderSidebarMarkup } from './task_history';
import {
  endStatuses,
  errorText,
  isActiveStatus,
  type ArtifactEntry,
  type BrowserStatus,
  type ModelEntry,
  type NoteRecord,
  type ShellContext,
  type TaskEvent,
  type TaskRecord,
  type TaskSnapshot,
} from './types';
import * as voice from './voice';

// ---- research sources ----

export const sourceOptions = ['auto', 'xhs', 'dy', 'tiktok', 'instagram', 'linkedin', 'x'];
const sourcesStorageKey = 'norva-research-sources';

const sparkleIcon =
  '<svg width="18" height="18" viewBox="0 0 20 20" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linejoin="round"><path d="M10 2.5c.6 3.9 2.6 5.9 6.5 6.5-3.9.6-5.9 2.6-6.5 6.5-.6-3.9-2.6-5.9-6.5-6.5 3.9-.6 5.9-2.6 6.5-6.5Z"/></svg>';
const linkedinIcon =
  "data:image/svg+xml," +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path fill="#0A66C2" d="M20.45 20.45h-3.56v-5.57c0-1.33-.02-3.04-1.85-3.04-1.85 0-2.14 1.45-2.14 2.94v5.67H9.34V9h3.41v1.56h.05c.48-.9 1.64-1.85 3.37-1.85 3.6 0 4.27 2.37 4.27 5.46v6.28ZM5.34 7.43a2.06 2.06 0 1 1 0-4.13 2.06 2.06 0 0 1 0 4.13ZM7.12 20.45H3.56V9h3.56v11.45ZM22.22 0H1.77C.79 0 0 .77 0 1.73v20.54C0 23.23.79 24 1.77 24h20.45c.98 0 1.78-.77 1.78-1.73V1.73C24 .77 23.2 0 22.22 0Z"/></svg>',
  );

const logoUrls: Record<string, string> = {
  xhs: new URL('./assets/logo-xhs.png', import.meta.url).href,
  dy: new URL('./assets/logo-tiktok.png', import.meta.url).href,
  tiktok: new URL('./assets/logo-tiktok.png', import.meta.url).href,
  instagram: new URL('./assets/logo-instagram.png', import.meta.url).href,
  x: new URL('./assets/logo-x.png', import.meta.url).href,
};

// The composer's sources and the note cards name sites alike.
export const sourceLabel = siteLabel;

export function sourceIcon(id: string): string {
  if (id === 'auto') return `<span class="platform-icon" aria-hidden="true">${sparkleIcon}</span>`;
  const url = id === 'linkedin' ? linkedinIcon : logoUrls[id];
  if (!url) return '';
  return `<span class="platform-icon" aria-hidden="true"><img src="${escapeHtml(url)}" alt="" /></span>`;
}

export function loadStoredSources(): string[] | null {
  try {
    const raw = window.localStorage.getItem(sourcesStorageKey);
    const parsed: unknown = raw === null ? null : JSON.parse(raw);
    if (!Array.isArray(parsed)) return null;
    const kept = sourceOptions.filter((id) => parsed.includes(id));
    if (kept.includes('auto')) return ['auto'];
    return kept.length ? kept : null;
  } catch {
    return null;
  }
}

export function storeSources(list: string[]): void {
  try {
    window.localStorage.setItem(sourcesStorageKey, JSON.stringify(list));
  } catch {
    // The choice still holds for this session.
  }
}

// ---- state ----

type ThreadScroll = { top: number; pinned: boolean };

const storedSources = loadStoredSources();

export const state = {
  workspaceMode: 'compose' as 'compose' | 'detail',
  tasks: [] as TaskRecord[],
  selectedTaskId: null as string | null,
  pendingEvents: new Map<string, TaskEvent[]>(),
  // Tasks whose stored history has been asked for since the last reconnect.
  historiesRequested: new Set<string>(),
  newTaskDraft: '',
  replyDraft: '',
  startingTask: false,
  sendingReply: false,
  startError: '',
  replyError: '',
  cancellingTasks: new Set<string>(),
  cancelErrors: new Map<string, string>(),
  newTaskSources: storedSources ?? ['auto'],
  sourcesChosen: storedSources !== null,
  sourcesExpanded: false,
  replySourceOverrides: new Map<string, string[]>(),
  activityOpenState: new Map<string, boolean>(),
  intermediateOpenState: new Map<string, boolean>(),
  threadScroll: new Map<string, ThreadScroll>(),
  deleteTargetId: null as string | null,
  sidebarScrollTop: 0,
  pollTimer: null as ReturnType<typeof setInterval> | null,
  notesTimers: new Map<string, ReturnType<typeof setTimeout>>(),
  // model picker
  models: [] as ModelEntry[],
  selectedProvider: '',
  selectedModelId: '',
  modelByProvider: new Map<string, string>(),
  lastOwnProvider: '',
  apiKeyDraft: '',
  savingApiKey: false,
  switchingKeyMode: false,
  modelError: '',
  // connect guide
  chromeSetupState: 'waiting',
  chromeSetupActionError: '',
  chromeSetupPollError: '',
  chromeSetupTimer: null as ReturnType<typeof setInterval> | null,
  chromeSetupPolling: false,
  lastBrowserStatus: { state: 'disconnected' } as BrowserStatus,
};

export type WorkspaceState = typeof state;

export function statusRank(status: string): number {
  if (status === 'queued') return 0;
  if (status === 'running') return 1;
  return 2;
}

export function selectedTask(): TaskRecord | undefined {
  if (state.selectedTaskId) {
    const found = state.tasks.find((task) => task.task_id === state.selectedTaskId);
    if (found) return found;
  }
  let newest: TaskRecord | undefined;
  for (const task of state.tasks) if (!newest || task.created_at > newest.created_at) newest = task;
  return newest;
}

export function hasActiveTask(): boolean {
  return state.tasks.some((task) => isActiveStatus(task.status));
}

// Text typed but not sent yet (a task, a reply or an API key) that a
// relaunch would throw away.
export function hasUnsentDraft(): boolean {
  return [state.newTaskDraft, state.replyDraft, state.apiKeyDraft].some((draft) => draft.trim() !== '');
}

function dropActivityState(taskId: string): void {
  for (const mapKey of [...state.activityOpenState.keys()]) {
    if (mapKey.startsWith(`${taskId}#`)) state.activityOpenState.delete(mapKey);
  }
}

// ---- merging ----

const keepWhenMissing = [
  'started_at',
  'finished_at',
  'run_id',
  'run_dir',
  'final_text',
  'error',
  'steps',
  'input_tokens',
  'output_tokens',
  'cached_input_tokens',
  'cache_creation_input_tokens',
  'estimated_cost',
  'cost_currency',
  'degraded_reason',
] as const;

export function mergeSnapshot(old: TaskSnapshot, incoming: TaskSnapshot): TaskSnapshot {
  if ((incoming.run_dir ?? null) !== (old.run_dir ?? null)) return { ...incoming };
  const merged: TaskSnapshot = { ...incoming };
  merged.status = statusRank(old.status) > statusRank(incoming.status) ? old.status : incoming.status;
  for (const field of keepWhenMissing) {
    const value = incoming[field];
    (merged as Record<string, unknown>)[field] = value === null || value === undefined ? old[field] ?? null : value;
  }
  if (endStatuses.has(incoming.status)) {
    merged.target_id = incoming.target_id ?? null;
    merged.partial = incoming.partial === true;
  } else {
    merged.target_id = incoming.target_id ?? old.target_id ?? null;
    merged.partial = incoming.partial === true || old.partial === true;
  }
  return merged;
}

export function eventMergeKey(event: TaskEvent): string | null {
  if (event.kind === 'api_error') {
    const match = /(?:^|\|\s*)request_id=([^|\s]+)/.exec(event.text ?? '');
    if (match) return `${event.task_id}:api_error:${match[1]}`;
  }
  if ((event.sequence ?? 0) > 0) return `${event.task_id}:sequence:${event.sequence}`;
  return null;
}

export function eventOrder(a: TaskEvent, b: TaskEvent): number {
  const sa = a.sequence ?? 0;
  const sb = b.sequence ?? 0;
  if (sa > 0 && sb > 0 && sa !== sb) return sa - sb;
  const ca = a.created_at ?? 0;
  const cb = b.created_at ?? 0;
  return ca - cb;
}

const isBlank = (text: unknown) => typeof text !== 'string' || text.trim() === '';

export function mergeTaskEvents(existing: TaskEvent[], incoming: TaskEvent[]): TaskEvent[] {
  const result: TaskEvent[] = [];
  const positions = new Map<string, number>();
  for (const event of [...existing, ...incoming]) {
    if (isBlank(event.text)) continue;
    const mergeKey = eventMergeKey(event);
    if (mergeKey === null) {
      result.push(event);
      continue;
    }
    const at = positions.get(mergeKey);
    if (at === undefined) {
      positions.set(mergeKey, result.length);
      result.push(event);
    } else {
      result[at] = event;
    }
  }
  return result.sort(eventOrder);
}

export function addLiveEvent(task: TaskRecord, event: TaskEvent): boolean {
  if (event.kind === 'tool_progress') {
    const at = task.events.findIndex(
      (candidate) => candidate.kind === 'tool_progress' && candidate.id === event.id && candidate.phase === event.phase,
    );
    if (at >= 0) {
      task.events[at] = event;
      return true;
    }
  }
  const mergeKey = eventMergeKey(event);
  if (mergeKey !== null && task.events.some((candidate) => eventMergeKey(candidate) === mergeKey)) return false;
  task.events.push(event);
  return true;
}

function takePending(taskId: string): TaskEvent[] {
  const pending = state.pendingEvents.get(taskId) ?? [];
  state.pendingEvents.delete(taskId);
  return pending;
}

export function upsertTaskSnapshot(snapshot: TaskSnapshot): TaskRecord {
  const pending = takePending(snapshot.task_id);
  const record = state.tasks.find((task) => task.task_id === snapshot.task_id);
  if (record) {
    const wasActive = isActiveStatus(record.status);
    const merged = mergeSnapshot(record, snapshot);
    const { events, notes, artifacts: files } = record;
    for (const field of Object.keys(record)) delete (record as Record<string, unknown>)[field];
    Object.assign(record, merged, { events: mergeTaskEvents(events, pending) });
    if (notes !== undefined) record.notes = notes;
    if (files !== undefined) record.artifacts = files;
    if (endStatuses.has(record.status)) {
      state.cancellingTasks.delete(record.task_id);
      state.cancelErrors.delete(record.task_id);
    }
    if (wasActive && !isActiveStatus(record.status)) dropActivityState(record.task_id);
    return record;
  }
  const created: TaskRecord = { ...snapshot, events: mergeTaskEvents([], pending) };
  // A task born while the window listens gets its whole history live.
  state.historiesRequested.add(created.task_id);
  state.tasks.push(created);
  if (!state.selectedTaskId) state.selectedTaskId = created.task_id;
  return created;
}

export function setTasks(snapshots: TaskSnapshot[]): void {
  const mentioned = new Set<string>();
  const next: TaskRecord[] = [];
  for (const snapshot of snapshots) {
    const existing = state.tasks.find((task) => task.task_id === snapshot.task_id);
    const base = existing ? mergeSnapshot(existing, snapshot) : { ...snapshot };
    const record: TaskRecord = {
      ...base,
      events: mergeTaskEvents(existing?.events ?? [], takePending(snapshot.task_id)),
    };
    if (existing?.artifacts) record.artifacts = existing.artifacts;
    mentioned.add(snapshot.task_id);
    next.push(record);
  }
  for (const task of state.tasks) if (!mentioned.has(task.task_id)) next.push(task);
  state.tasks = next;
  artifacts.pruneArtifactDownloads(next.map((task) => task.task_id));
  if (!state.selectedTaskId && next.length) {
    state.selectedTaskId = selectedTask()?.task_id ?? null;
  }
}

export function setTaskEvents(taskId: string, events: TaskEvent[]): boolean {
  if (!events.length) return false;
  const record = state.tasks.find((task) => task.task_id === taskId);
  if (!record) {
    state.pendingEvents.set(taskId, mergeTaskEvents(state.pendingEvents.get(taskId) ?? [], events));
    return false;
  }
  const before = record.events.length;
  record.events = mergeTaskEvents(record.events, events);
  return record.events.length !== before && taskId === state.selectedTaskId;
}

// A task's stored history is read when the task is first shown, not every
// task's at start: with a long history, asking for all of them at once held
// up the first draw and froze the window. Live events merge with it.
export async function loadTaskHistory(taskId: string, context: ShellContext): Promise<void> {
  if (state.historiesRequested.has(taskId)) return;
  state.historiesRequested.add(taskId);
  try {
    const events = await invoke<TaskEvent[]>('agent_task_events', { taskId });
    if (setTaskEvents(taskId, Array.isArray(events) ? events : [])) context.rerender();
  } catch (error) {
    state.historiesRequested.delete(taskId);  // asked again when next shown
    console.error('agent_task_events failed:', error);
  }
}

// The history of the task the workspace shows (or would show).
export function loadSelectedTaskHistory(context: ShellContext): void {
  const task = selectedTask();
  if (task) void loadTaskHistory(task.task_id, context);
}

// After the event stream was down, histories may have missed events: each is
// read again when its task is next shown.
export function forgetLoadedHistories(): void {
  state.historiesRequested.clear();
}

export function appendTaskEvent(event: TaskEvent): boolean {
  const carriesSnapshot = !!event.snapshot;
  if (event.snapshot) upsertTaskSnapshot(event.snapshot);
  const record = state.tasks.find((task) => task.task_id === event.task_id);
  if (!record) {
    state.pendingEvents.set(event.task_id, mergeTaskEvents(state.pendingEvents.get(event.task_id) ?? [], [event]));
    return carriesSnapshot;
  }
  let failedLocally = false;
  if (event.kind === 'api_error' && isActiveStatus(record.status)) {
    record.status = 'failed';
    record.finished_at = event.created_at || Date.now();
    record.error = event.text;
    record.target_id = null;
    dropActivityState(record.task_id);
    failedLocally = true;
  }
  if (!isBlank(event.text) && addLiveEvent(record, event) && event.kind !== 'queued' && event.kind !== 'started') {
    patchLiveActivity(record, event, state.selectedTaskId === record.task_id && state.workspaceMode === 'detail');
  }
  return carriesSnapshot || event.kind === 'queued' || event.kind === 'started' || failedLocally;
}

// ---- notes ----

export function setTaskNotes(taskId: string, notes: NoteRecord[]): boolean {
  const record = state.tasks.find((task) => task.task_id === taskId);
  if (!record) return false;
  record.notes = notes;
  return taskId === state.selectedTaskId;
}

export async function loadTaskNotes(taskId: string, context: ShellContext): Promise<void> {
  try {
    const notes = await invoke<NoteRecord[]>('agent_task_notes', { taskId });
    if (setTaskNotes(taskId, Array.isArray(notes) ? notes : [])) context.rerender();
  } catch (error) {
    console.error('agent_task_notes failed:', error);
  }
}

export async function loadSelectedTaskNotes(context: ShellContext): Promise<void> {
  const task = selectedTask();
  if (task) await loadTaskNotes(task.task_id, context);
}

export function handleBackgroundMediaUpdate(runDir: string, context: ShellContext): void {
  const task = state.tasks.find((candidate) => candidate.run_dir === runDir);
  if (!task) return;
  const pending = state.notesTimers.get(runDir);
  if (pending) clearTimeout(pending);
  state.notesTimers.set(
    runDir,
    setTimeout(() => {
      state.notesTimers.delete(runDir);
      void loadTaskNotes(task.task_id, context);
    }, 350),
  );
}

// ---- artifacts ----

export function setTaskArtifacts(taskId: string, files: ArtifactEntry[]): boolean {
  const record = state.tasks.find((task) => task.task_id === taskId);
  if (!record) return false;
  record.artifacts = files;
  artifacts.artifactListChanged(taskId, files);
  return taskId === state.selectedTaskId;
}

artifacts.attachArtifactHost({
  setTaskArtifacts,
  selectedTaskId: () => selectedTask()?.task_id ?? null,
  taskArtifacts: (taskId) => state.tasks.find((task) => task.task_id === taskId)?.artifacts,
  setIntermediateOpen: (taskId, turn, open) => state.intermediateOpenState.set(`${taskId}#${turn}`, open),
});

export const loadTaskArtifacts = artifacts.loadTaskArtifacts;
export const loadSelectedTaskArtifacts = artifacts.loadSelectedTaskArtifacts;
export const prepareArtifactDownloads = artifacts.prepareArtifactDownloads;
export const revalidateArtifactDownloads = artifacts.revalidateArtifactDownloads;

// ---- polling the selected running task ----

export function syncTaskPolling(): void {
  const task = selectedTask();
  const active = !!task && isActiveStatus(task.status);
  if (active && !state.pollTimer) {
    state.pollTimer = setInterval(() => void pollSelectedTask(), 2000);
  } else if (!active && state.pollTimer) {
    clearInterval(state.pollTimer);
    state.pollTimer = null;
  }
}

export async function pollSelectedTask(): Promise<void> {
  // While norva does not answer only the event stream retries.
  if (!backendReachable()) return;
  const task = selectedTask();
  if (!task || !isActiveStatus(task.status)) {
    syncTaskPolling();
    return;
  }
  const taskId = task.task_id;
  try {
    const snapshot = await invoke<TaskSnapshot>('agent_task_get', { taskId });
    const record = upsertTaskSnapshot(snapshot);
    patchTurnMetrics(record);
  } catch (error) {
    console.error('agent_task_get poll failed:', error);
  }
  try {
    const notes = await invoke<NoteRecord[]>('agent_task_notes', { taskId });
    const record = state.tasks.find((candidate) => candidate.task_id === taskId);
    if (!record) return;
    if (JSON.stringify(notes) === JSON.stringify(record.notes ?? [])) return;
    record.notes = Array.isArray(notes) ? notes : [];
    resetNoteRegistry(record.notes, record.run_dir);
    refreshSocialMaterials(record);
  } catch (error) {
    console.error('agent_task_notes poll failed:', error);
  }
}

// ---- task commands ----

export function currentModel(): ModelEntry | undefined {
  return state.models.find(
    (entry) => entry.provider === state.selectedProvider && modelIdOf(entry) === state.selectedModelId,
  );
}

export async function startTask(context: ShellContext): Promise<void> {
  const text = state.newTaskDraft.trim();
  if (!text || state.startingTask) return;
  state.sourcesExpanded = false;
  state.startingTask = true;
  state.startError = '';
  context.rerender();
  const entry = currentModel();
  try {
    const snapshot = await invoke<TaskSnapshot>('agent_task_start', {
      task: text,
      sites: state.newTaskSources,
      provider: entry?.provider || state.selectedProvider || null,
      model: (entry && modelIdOf(entry)) || state.selectedModelId || null,
    });
    const record = upsertTaskSnapshot(snapshot);
    state.selectedTaskId = record.task_id;
    state.workspaceMode = 'detail';
    state.newTaskDraft = '';
  } catch (error) {
    console.error('agent_task_start failed:', error);
    state.startError = context.notifyTaskCommandError(error) ? '' : errorText(error);
  } finally {
    state.startingTask = false;
    context.rerender();
  }
}

export function replySites(task: TaskRecord): string[] {
  const override = state.replySourceOverrides.get(task.task_id);
  if (override) return override;
  if (Array.isArray(task.sites) && task.sites.length) return task.sites;
  return ['xhs'];
}

export async function sendReply(context: ShellContext, taskId: string, message: string): Promise<void> {
  if (!message.trim() || state.sendingReply) return;
  const task = state.tasks.find((candidate) => candidate.task_id === taskId);
  state.sourcesExpanded = false;
  state.sendingReply = true;
  state.replyError = '';
  state.threadScroll.set(taskId, { top: 0, pinned: true });
  context.rerender();
  try {
    const snapshot = await invoke<TaskSnapshot>('agent_task_reply', {
      taskId,
      message,
      sites: task ? replySites(task) : ['xhs'],
    });
    state.replySourceOverrides.delete(taskId);
    upsertTaskSnapshot(snapshot);
    state.replyDraft = '';
  } catch (error) {
    console.error('agent_task_reply failed:', error);
    state.replyError = context.notifyTaskCommandError(error) ? '' : errorText(error);
  } finally {
    state.sendingReply = false;
    context.rerender();
  }
}

function focusLater(id: string, whenTaskSelected: string): void {
  requestAnimationFrame(() => {
    if (state.selectedTaskId === whenTaskSelected) document.getElementById(id)?.focus();
  });
}

export async function cancelTask(context: ShellContext, taskId: string): Promise<void> {
  if (!taskId || state.cancellingTasks.has(taskId)) return;
  state.cancelErrors.delete(taskId);
  state.cancellingTasks.add(taskId);
  context.rerender();
  focusLater('composer-stop', taskId);
  let failed = false;
  try {
    const snapshot = await invoke<TaskSnapshot>('agent_task_cancel', { taskId });
    state.cancelErrors.delete(taskId);
    upsertTaskSnapshot(snapshot);
  } catch (error) {
    failed = true;
    console.error('agent_task_cancel failed:', error);
    state.cancelErrors.set(taskId, errorText(error));
  } finally {
    state.cancellingTasks.delete(taskId);
    context.rerender();
    focusLater(failed ? 'composer-stop' : 'composer-input', taskId);
  }
}

export function selectTask(context: ShellContext, taskId: string): void {
  voice.cancelRecording();
  artifacts.closeArtifactPreview();
  state.selectedTaskId = taskId;
  if (state.sourcesChosen) state.sourcesExpanded = false;
  state.workspaceMode = 'detail';
  state.replyDraft = '';
  state.replyError = '';
  context.rerender();
  void loadTaskNotes(taskId, context);
  void artifacts.loadTaskArtifacts(taskId, context);
}

export function openNewTask(context: ShellContext): void {
  voice.cancelRecording();
  artifacts.closeArtifactPreview();
  if (state.sourcesChosen) state.sourcesExpanded = false;
  state.workspaceMode = 'compose';
  context.rerender();
}

export function removeTask(taskId: string): void {
  const ordered = [...state.tasks].sort((a, b) => b.created_at - a.created_at);
  const position = ordered.findIndex((task) => task.task_id === taskId);
  state.tasks = state.tasks.filter((task) => task.task_id !== taskId);
  state.pendingEvents.delete(taskId);
  state.cancellingTasks.delete(taskId);
  state.cancelErrors.delete(taskId);
  state.threadScroll.delete(taskId);
  dropActivityState(taskId);
  artifacts.forgetTaskArtifacts(taskId);
  if (state.selectedTaskId === taskId) {
    voice.cancelRecording();
    const next = ordered[position + 1] ?? ordered[position - 1];
    if (next && next.task_id !== taskId) {
      state.selectedTaskId = next.task_id;
    } else {
      state.selectedTaskId = null;
      state.workspaceMode = 'compose';
    }
  }
}

// ---- rendering ----

export function renderSidebar(): string {
  return renderSidebarMarkup(state.tasks, state.selectedTaskId, state.workspaceMode === 'compose');
}

function composerCommon(context: ShellContext) {
  return {
    sourcesExpanded: state.sourcesExpanded,
    status: context.status,
    remoteProfile: settings.isRemoteProfile(),
    managedProfile: settings.isManagedProfile(),
    chromeSetupState: state.chromeSetupState,
    chromeSetupError: state.chromeSetupActionError || state.chromeSetupPollError,
    voice: voice.composerState(),
  };
}

export function newTaskComposerModel(context: ShellContext): ComposerModel {
  const entry = currentModel();
  return {
    ...composerCommon(context),
    mode: 'new',
    sites: state.newTaskSources,
    value: state.newTaskDraft,
    submitting: state.startingTask,
    cancelling: false,
    error: state.startError,
    modelReady: !!entry && entry.has_key === true,
    running: false,
  };
}

export function replyComposerModel(context: ShellContext, task: TaskRecord, running: boolean): ComposerModel {
  return {
    ...composerCommon(context),
    mode: 'reply',
    taskId: task.task_id,
    sites: replySites(task),
    value: state.replyDraft,
    submitting: state.sendingReply,
    cancelling: state.cancellingTasks.has(task.task_id),
    error: state.cancelErrors.get(task.task_id) || state.replyError,
    modelReady: true,
    running,
  };
}

export function shownTask(): TaskRecord | undefined {
  return state.workspaceMode === 'compose' ? undefined : selectedTask();
}

export function renderWorkspace(context: ShellContext): string {
  const task = shownTask();
  if (!task) {
    const model = newTaskComposerModel(context);
    return renderComposePane(model, renderConnectOverlay(context.status));
  }
  resetNoteRegistry(task.notes, task.run_dir);
  const running = isActiveStatus(task.status);
  const activityKey = (turn: number) => `${task.task_id}#${turn}`;
  return `<div class="conversation-workspace">${renderConversation({
    task,
    running,
    isActivityOpen: (turn, fallback) => state.activityOpenState.get(activityKey(turn)) ?? fallback,
    isIntermediateOpen: (turn) => state.intermediateOpenState.get(activityKey(turn)) ?? false,
    composer: replyComposerModel(context, task, running),
  })}${artifacts.renderPreviewPanel(task.task_id)}</div>`;
}

export function renderWorkspaceOverlays(): string {
  const target = state.tasks.find((task) => task.task_id === state.deleteTargetId);
  return `<div class="workspace-overlay-root">${target ? renderDeleteDialog(target) : ''}${renderFeishuDialog(
    state.tasks,
  )}</div>`;
}

export function bind(context: ShellContext): void {
  const list = document.querySelector<HTMLElement>('.sidebar-list');
  if (list) list.scrollTop = state.sidebarScrollTop;
  bindFeishuDialog(context, (taskId, turn) => {
    const task = state.tasks.find((candidate) => candidate.task_id === taskId);
    return task ? turnAnswerText(task, turn) : null;
  });
  document.getElementById('sidebar-new')?.addEventListener('click', () => openNewTask(context));
  bindComposer(context);
  bindActivityToggles(context);
  installNoteHandlers();
  artifacts.bindArtifactPreview(context);
  artifacts.bindArtifactMenus(context);
  for (const element of document.querySelectorAll<HTMLElement>('[data-cancel-task]')) {
    element.addEventListener('click', () => void cancelTask(context, element.dataset.cancelTask ?? ''));
  }
  for (const element of document.querySelectorAll<HTMLButtonElement>('[data-resume-task]')) {
    element.addEventListener('click', () => {
      element.disabled = true;
      void sendReply(context, element.dataset.resumeTask ?? '', translate('task.resumePrompt'));
    });
  }
  bindHistory(context);
  const task = shownTask();
  if (task) restoreThreadScroll(task.task_id);
  syncTaskPolling();
  const selected = selectedTask();
  if (selected && isActiveStatus(selected.status)) refreshSocialMaterials(selected);
}

function bindActivityToggles(context: ShellContext): void {
  for (const toggle of document.querySelectorAll<HTMLElement>('[data-activity-turn]')) {
    toggle.addEventListener('click', () => {
      const task = selectedTask();
      if (!task) return;
      state.activityOpenState.set(`${task.task_id}#${toggle.dataset.activityTurn}`, !toggle.classList.contains('is-open'));
      context.rerender();
    });
  }
}

// ---- model picker ----

export function modelIdOf(entry: ModelEntry | undefined): string {
  return entry?.model_id || entry?.default_model || '';
}

function modelsOfProvider(provider: string): ModelEntry[] {
  return state.models.filter((entry) => entry.provider === provider);
}

export function selectModel(entry: ModelEntry | undefined): void {
  state.selectedModelId = modelIdOf(entry);
  state.selectedProvider = entry?.provider ?? '';
  if (entry && modelIdOf(entry)) state.modelByProvider.set(entry.provider, modelIdOf(entry));
  if (entry && entry.provider !== 'norva') state.lastOwnProvider = entry.provider;
}

async function saveDefaultModel(entry: ModelEntry): Promise<void> {
  const id = modelIdOf(entry);
  if (!id) return;
  try {
    await invoke('agent_set_default_model', { provider: entry.provider, model: id });
  } catch (error) {
    console.error('agent_set_default_model failed:', error);
  }
}

function rememberProviderModels(list: ModelEntry[]): void {
  for (const entry of list) {
    if (!entry.provider || state.modelByProvider.has(entry.provider)) continue;
    const siblings = list.filter((candidate) => candidate.provider === entry.provider);
    const chosen =
      siblings.find((candidate) => modelIdOf(candidate) === entry.selected_model) ??
      siblings.find((candidate) => candidate.recommended) ??
      entry;
    if (modelIdOf(chosen)) state.modelByProvider.set(entry.provider, modelIdOf(chosen));
  }
}

export function preferredModelOf(provider: string): ModelEntry | undefined {
  const entries = modelsOfProvider(provider);
  if (!entries.length) return undefined;
  const remembered = state.modelByProvider.get(provider);
  return (
    entries.find((entry) => remembered && modelIdOf(entry) === remembered) ??
    entries.find((entry) => entry.selected_model && modelIdOf(entry) === entry.selected_model) ??
    entries.find((entry) => entry.recommended) ??
    entries[0]
  );
}

function ownKeyProviders(): { id: string; label: string }[] {
  const seen = new Map<string, string>();
  for (const entry of state.models) {
    if (entry.provider === 'norva' || seen.has(entry.provider)) continue;
    seen.set(entry.provider, entry.provider_display_name || entry.provider);
  }
  return [...seen].map(([id, label]) => ({ id, label }));
}

function modelOptionLabel(entry: ModelEntry): string {
  const label = entry.display_name || modelIdOf(entry);
  return entry.recommended ? `${label} (${translate('agent.defaultModel')})` : label;
}

// Without a cloud service the back end lists no hosted model; the hosted
// fallback for a signed-out user then does not apply, so an own key works on
// a fresh install.
export function hostedModelOffered(): boolean {
  return state.models.some((entry) => entry.provider === 'norva');
}

export function setModels(list: ModelEntry[]): void {
  state.models = Array.isArray(list) ? list : [];
  rememberProviderModels(state.models);
  if (!account.isLoggedIn() && hostedModelOffered()) {
    selectModel(state.models.find((entry) => entry.provider === 'norva'));
    return;
  }
  if (currentModel()) return;
  selectModel(
    state.models.find((entry) => entry.is_default) ??
      state.models.find((entry) => entry.has_key) ??
      state.models[0],
  );
}

export async function refreshModels(): Promise<ModelEntry[]> {
  const list = await invoke<ModelEntry[]>('agent_list_models');
  setModels(list);
  return list;
}

export async function selectNorvaAgent(): Promise<void> {
  const entry =
    state.models.find((candidate) => candidate.provider === 'norva' && candidate.recommended) ??
    state.models.find((candidate) => candidate.provider === 'norva');
  if (!entry) return;
  selectModel(entry);
  await saveDefaultModel(entry);
}

export function renderAccountConfig(): string {
  const entry = currentModel();
  const ownKey = !!entry && state.selectedProvider !== 'norva';
  const toggleDisabled = state.savingApiKey || state.switchingKeyMode || state.models.length === 0;
  let html = `<div class="agent-account-config"><label class="agent-own-key-toggle t-small"><input type="checkbox" id="agent-own-key" aria-controls="agent-own-key-fields" aria-expanded="${ownKey}"${
    ownKey ? ' checked' : ''
  }${toggleDisabled ? ' disabled' : ''} /><span>${escapeHtml(translate('agent.useOwnKey'))}</span></label>`;
  if (ownKey) {
    html += `<div id="agent-own-key-fields" class="agent-own-key-fields">${renderModelFields(entry)}</div>`;
  } else if (state.modelError) {
    html += `<p class="t-small result-error" role="alert">${escapeHtml(state.modelError)}</p>`;
  }
  return `${html}</div>`;
}

function renderModelFields(entry: ModelEntry): string {
  const listsDisabled = state.savingApiKey || state.startingTask || state.switchingKeyMode;
  const providers = ownKeyProviders();
  const providerShown = state.selectedProvider || entry.provider || providers[0]?.id || '';
  const shown = entry.provider === providerShown ? entry : preferredModelOf(providerShown);
  const entries = modelsOfProvider(providerShown);
  const providerOptions = providers
    .map(
      (provider) =>
        `<option value="${escapeHtml(provider.id)}"${provider.id === providerShown ? ' selected' : ''}>${escapeHtml(
          provider.label,
        )}</option>`,
    )
    .join('');
  const modelOptions = entries
    .map(
      (candidate) =>
        `<option value="${escapeHtml(modelIdOf(candidate))}"${candidate === shown ? ' selected' : ''}>${escapeHtml(
          modelOptionLabel(candidate),
        )}</option>`,
    )
    .join('');
  let html = `<section class="agent-config-field"><label class="t-small" for="agent-provider-select">${escapeHtml(
    translate('agent.provider'),
  )}</label><select id="agent-provider-select" class="input-field agent-model-select"${
    listsDisabled ? ' disabled' : ''
  }>${providerOptions}</select></section>`;
  html += `<section class="agent-config-field"><label class="t-small" for="agent-model-select">${escapeHtml(
    translate('agent.modelVersion'),
  )}</label><select id="agent-model-select" class="input-field agent-model-select" data-provider="${escapeHtml(
    providerShown,
  )}"${listsDisabled || !entries.length ? ' disabled' : ''}>${modelOptions}</select></section>`;
  if (shown && shown.provider !== 'norva') {
    let placeholder = translate('agent.pasteApiKey');
    if (shown.has_key) {
      placeholder =
        shown.credential_kind === 'codex_oauth'
          ? translate('agent.chatgptConnected')
          : shown.credential_preview || translate('agent.pasteApiKey');
    }
    html += `<div class="agent-config-key"><label class="t-small" for="agent-header-key-input">${escapeHtml(
      translate('agent.apiKey'),
    )}</label><div class="agent-config-key-row"><input id="agent-header-key-input" class="input-field" type="password" autocomplete="off" placeholder="${escapeHtml(
      placeholder,
    )}" value="${escapeHtml(state.apiKeyDraft)}"${state.savingApiKey ? ' disabled' : ''} /><button type="button" id="agent-header-key-save" class="btn-primary btn-compact" data-provider="${escapeHtml(
      shown.provider,
    )}"${state.savingApiKey ? ' disabled' : ''}>${escapeHtml(
      translate(state.savingApiKey ? 'common.saving' : 'common.save'),
    )}</button></div>${
      state.modelError ? `<p class="t-small result-error">${escapeHtml(state.modelError)}</p>` : ''
    }</div>`;
  }
  return html;
}

export function bindHeader(context: ShellContext): void {
  const ownKey = document.getElementById('agent-own-key') as HTMLInputElement | null;
  ownKey?.addEventListener('change', async () => {
    const ticked = ownKey.checked;
    const previous = currentModel();
    const target = ticked
      ? state.lastOwnProvider ||
        state.models.find((entry) => entry.provider !== 'norva' && entry.has_key)?.provider ||
        ownKeyProviders()[0]?.id ||
        ''
      : 'norva';
    const entry = preferredModelOf(target);
    if (!entry || state.switchingKeyMode) {
      context.rerender();
      return;
    }
    state.apiKeyDraft = '';
    state.modelError = '';
    state.switchingKeyMode = true;
    selectModel(entry);
    context.rerender();
    try {
      await invoke('agent_set_default_model', { provider: entry.provider, model: modelIdOf(entry) });
    } catch (error) {
      selectModel(previous);
      state.modelError = errorText(error);
    } finally {
      state.switchingKeyMode = false;
      context.rerender();
    }
  });
  const providerSelect = document.getElementById('agent-provider-select') as HTMLSelectElement | null;
  providerSelect?.addEventListener('change', () => {
    state.apiKeyDraft = '';
    state.modelError = '';
    const entry = preferredModelOf(providerSelect.value);
    selectModel(entry);
    if (entry) void saveDefaultModel(entry);
    context.rerender();
  });
  const modelSelect = document.getElementById('agent-model-select') as HTMLSelectElement | null;
  modelSelect?.addEventListener('change', () => {
    const value = modelSelect.value;
    const provider = modelSelect.dataset.provider ?? '';
    if (!value || !provider || (provider === state.selectedProvider && value === state.selectedModelId)) return;
    state.apiKeyDraft = '';
    state.modelError = '';
    const entry = state.models.find((candidate) => candidate.provider === provider && modelIdOf(candidate) === value);
    selectModel(entry);
    if (entry) void saveDefaultModel(entry);
    context.rerender();
  });
  const keyInput = document.getElementById('agent-header-key-input') as HTMLInputElement | null;
  keyInput?.addEventListener('input', () => {
    state.apiKeyDraft = keyInput.value;
    state.modelError = '';
  });
  const keySave = document.getElementById('agent-header-key-save') as HTMLButtonElement | null;
  keySave?.addEventListener('click', async () => {
    const provider = keySave.dataset.provider ?? '';
    const apiKey = state.apiKeyDraft.trim();
    if (!provider || !apiKey || state.savingApiKey) return;
    state.savingApiKey = true;
    state.modelError = '';
    context.rerender();
    try {
      await invoke('agent_save_api_key', { provider, apiKey });
      setModels(await invoke<ModelEntry[]>('agent_list_models'));
      state.apiKeyDraft = '';
    } catch (error) {
      state.modelError = errorText(error);
    } finally {
      state.savingApiKey = false;
      context.rerender();
    }
  });
}

// ---- browser connect guide ----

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

export function syncChromeSetupPolling(context: ShellContext): void {
  state.lastBrowserStatus = context.status;
  const connected = context.status.state === 'connected';
  if (
    !document.querySelector('.connect-overlay') ||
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
export function resetWorkspaceForTests(): void {
  if (state.pollTimer) clearInterval(state.pollTimer);
  stopChromeSetupTimer();
  for (const timer of state.notesTimers.values()) clearTimeout(timer);
  const fresh = loadStoredSources();
  Object.assign(state, {
    workspaceMode: 'compose',
    tasks: [],
    selectedTaskId: null,
    pendingEvents: new Map(),
    newTaskDraft: '',
    replyDraft: '',
    startingTask: false,
    sendingReply: false,
    startError: '',
    replyError: '',
    cancellingTasks: new Set(),
    cancelErrors: new Map(),
    newTaskSources: fresh ?? ['auto'],
    sourcesChosen: fresh !== null,
    sourcesExpanded: false,
    replySourceOverrides: new Map(),
    activityOpenState: new Map(),
    intermediateOpenState: new Map(),
    threadScroll: new Map(),
    deleteTargetId: null,
    sidebarScrollTop: 0,
    pollTimer: null,
    notesTimers: new Map(),
    models: [],
    selectedProvider: '',
    selectedModelId: '',
    modelByProvider: new Map(),
    lastOwnProvider: '',
    apiKeyDraft: '',
    savingApiKey: false,
    switchingKeyMode: false,
    modelError: '',
    chromeSetupState: 'waiting',
    chromeSetupActionError: '',
    chromeSetupPollError: '',
    chromeSetupTimer: null,
    chromeSetupPolling: false,
    lastBrowserStatus: { state: 'disconnected' },
  });
}
