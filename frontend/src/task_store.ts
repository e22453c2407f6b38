// The task workspace's store: the page's one copy of the task list and
// everything around it (selection, drafts, sources, commands in flight), the
// merging of snapshots and events into it, the task commands, the model
// picker's choice and the connect guide's state. It draws nothing: the views
// read it and call its commands, and the live patches of a running task's
// view are handed to it by the view that draws it.
import * as account from './account';
import * as artifacts from './artifacts';
import { backendReachable, invoke } from './bridge';
import { resetNoteRegistry } from './notes';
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

// ---- live patches ----

// What the conversation view does in place for a running task between
// redraws; the view that draws it attaches them.
export type LivePatches = {
  patchLiveActivity: (task: TaskRecord, event: TaskEvent, shown: boolean) => void;
  patchTurnMetrics: (task: TaskRecord) => void;
  refreshSocialMaterials: (task: TaskRecord) => void;
};

let livePatches: LivePatches = {
  patchLiveActivity: () => undefined,
  patchTurnMetrics: () => undefined,
  refreshSocialMaterials: () => undefined,
};

export function attachLivePatches(patches: LivePatches): void {
  livePatches = patches;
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
  // The tasks the window knew when the start in flight was sent: a task
  // outside them is the one it makes, about to be shown.
  tasksBeforeStart: null as Set<string> | null,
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
  // An error's code goes with the error it words.
  const keptError = incoming.error === null || incoming.error === undefined;
  merged.error_coded = (keptError ? old.error_coded : incoming.error_coded) ?? null;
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
  // A sign-in request and its end are one event: the end arrives with a
  // number of its own, and the stored history numbers events its own way.
  if (event.kind === 'sign_in' && typeof event.id === 'string' && event.id) {
    return `${event.task_id}:sign_in:${event.id}:${String(event.site ?? '')}`;
  }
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
      result[at] = mergedRepeat(result[at], event);
    }
  }
  return result.sort(eventOrder);
}

// A repeat replaces the event, but a sign-in request keeps its place in the
// thread and takes only the end the repeat may carry.
function mergedRepeat(kept: TaskEvent, repeat: TaskEvent): TaskEvent {
  if (kept.kind !== 'sign_in') return repeat;
  if (typeof kept.ended_at === 'number' || typeof repeat.ended_at !== 'number') return kept;
  const merged: TaskEvent = { ...kept, ended_at: repeat.ended_at };
  if (typeof repeat.outcome === 'string') merged.outcome = repeat.outcome;
  if (typeof kept.requested_at !== 'number' && typeof repeat.requested_at === 'number') merged.requested_at = repeat.requested_at;
  return merged;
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
  const at = mergeKey === null ? -1 : task.events.findIndex((candidate) => eventMergeKey(candidate) === mergeKey);
  if (at >= 0) {
    const merged = mergedRepeat(task.events[at], event);
    if (merged === task.events[at] || event.kind !== 'sign_in') return false;
    task.events[at] = merged;
    return true;
  }
  task.events.push(event);
  return true;
}

// Whether the event starts or ends a sign-in request the thread shows: the
// request's notice is drawn outside the activity, so the view redraws.
function changesSignIn(task: TaskRecord, event: TaskEvent): boolean {
  if (event.kind === 'sign_in') return true;
  if (event.kind !== 'tool_result' && event.kind !== 'tool_error') return false;
  return task.events.some((candidate) => candidate.kind === 'sign_in' && candidate.id === event.id);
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
    record.error_coded = event.coded ?? null;
    record.target_id = null;
    dropActivityState(record.task_id);
    failedLocally = true;
  }
  const signIn = changesSignIn(record, event);
  const added = !isBlank(event.text) && addLiveEvent(record, event);
  if (added && !signIn && event.kind !== 'queued' && event.kind !== 'started') {
    livePatches.patchLiveActivity(record, event, state.selectedTaskId === record.task_id && state.workspaceMode === 'detail');
  }
  return carriesSnapshot || event.kind === 'queued' || event.kind === 'started' || failedLocally || (added && signIn);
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
    livePatches.patchTurnMetrics(record);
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
    livePatches.refreshSocialMaterials(record);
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
  state.tasksBeforeStart = new Set(state.tasks.map((task) => task.task_id));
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
    // A refused start stays under the composer, the draft kept, until the
    // person dismisses it or sends again.
    state.startError = errorText(error);
  } finally {
    state.startingTask = false;
    state.tasksBeforeStart = null;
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
    state.replyError = errorText(error);
  } finally {
    state.sendingReply = false;
    context.rerender();
  }
}

// Whether the task is, or is about to be, on screen: the one shown, or the
// one the start in flight makes, whose events may come before its reply.
export function taskOnScreen(taskId: string): boolean {
  if (state.tasksBeforeStart && !state.tasksBeforeStart.has(taskId)) return true;
  return state.workspaceMode !== 'compose' && selectedTask()?.task_id === taskId;
}

// The person closes the refusal under the composer.
export function dismissComposerError(context: ShellContext): void {
  state.startError = '';
  state.replyError = '';
  if (state.selectedTaskId) state.cancelErrors.delete(state.selectedTaskId);
  context.rerender();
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

// ---- model picker ----

export function modelIdOf(entry: ModelEntry | undefined): string {
  return entry?.model_id || entry?.default_model || '';
}

export function modelsOfProvider(provider: string): ModelEntry[] {
  return state.models.filter((entry) => entry.provider === provider);
}

export function selectModel(entry: ModelEntry | undefined): void {
  state.selectedModelId = modelIdOf(entry);
  state.selectedProvider = entry?.provider ?? '';
  if (entry && modelIdOf(entry)) state.modelByProvider.set(entry.provider, modelIdOf(entry));
  if (entry && entry.provider !== 'norva') state.lastOwnProvider = entry.provider;
}

export async function saveDefaultModel(entry: ModelEntry): Promise<void> {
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

export function ownKeyProviders(): { id: string; label: string }[] {
  const seen = new Map<string, string>();
  for (const entry of state.models) {
    if (entry.provider === 'norva' || seen.has(entry.provider)) continue;
    seen.set(entry.provider, entry.provider_display_name || entry.provider);
  }
  return [...seen].map(([id, label]) => ({ id, label }));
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

export function resetWorkspaceForTests(): void {
  if (state.pollTimer) clearInterval(state.pollTimer);
  if (state.chromeSetupTimer) clearInterval(state.chromeSetupTimer);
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
    tasksBeforeStart: null,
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

