// The task workspace's views: the history sidebar, the compose pane or the
// selected task's conversation, the overlays (delete confirmation, Feishu
// dialog), and their bindings. They read the task store and call its commands.
import * as artifacts from './artifacts';
import { renderConnectOverlay } from './connect_guide';
import {
  bindComposer,
  conversationMarkup,
  joinConversation,
  patchLiveActivity,
  patchTurnMetrics,
  placeThreadScroll,
  refreshSocialMaterials,
  renderComposePane,
  restoreThreadScroll,
  turnAnswerText,
  type ComposerModel,
  type ConversationMarkup,
} from './conversation';
import { bindFeishuDialog, renderFeishuDialog } from './feishu';
import { translate } from './i18n';
import { installNoteHandlers, resetNoteRegistry, syncNoteHoverState } from './notes';
import * as settings from './settings';
import { parsePreflightError } from './task_errors';
import {
  bindDeleteDialog,
  bindSidebarList,
  installHistoryHandlers,
  markCurrentRow,
  renderDeleteDialog,
  renderSidebarMarkup,
  sidebarKey,
} from './task_history';
import {
  attachLivePatches,
  cancelTask,
  currentModel,
  loadSelectedTaskHistory,
  openNewTask,
  replySites,
  selectedTask,
  sendReply,
  state,
  syncTaskPolling,
} from './task_store';
import { isActiveStatus, type ShellContext, type TaskRecord } from './types';
import * as voice from './voice';

attachLivePatches({ patchLiveActivity, patchTurnMetrics, refreshSocialMaterials });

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
    launchFailureShown: !running && parsePreflightError(task.error ?? '')?.code === 'preflight_browser_launch',
  };
}

export function shownTask(): TaskRecord | undefined {
  return state.workspaceMode === 'compose' ? undefined : selectedTask();
}

// The workspace's markup, and for a conversation its parts (see
// `conversationMarkup`) with the preview panel beside it.
export type WorkspaceMarkup = {
  whole: string;
  conversation: (ConversationMarkup & { preview: string }) | null;
};

export function workspaceMarkup(context: ShellContext): WorkspaceMarkup {
  const task = shownTask();
  if (!task) {
    const model = newTaskComposerModel(context);
    return { whole: renderComposePane(model, renderConnectOverlay(context.status)), conversation: null };
  }
  resetNoteRegistry(task.notes, task.run_dir);
  const running = isActiveStatus(task.status);
  const activityKey = (turn: number) => `${task.task_id}#${turn}`;
  const markup = conversationMarkup({
    task,
    running,
    isActivityOpen: (turn, fallback) => state.activityOpenState.get(activityKey(turn)) ?? fallback,
    isIntermediateOpen: (turn) => state.intermediateOpenState.get(activityKey(turn)) ?? false,
    composer: replyComposerModel(context, task, running),
  });
  const preview = artifacts.renderPreviewPanel(task.task_id);
  return {
    whole: `<div class="conversation-workspace">${joinConversation(markup)}${preview}</div>`,
    conversation: { ...markup, preview },
  };
}

export function renderWorkspace(context: ShellContext): string {
  return workspaceMarkup(context).whole;
}

export function renderWorkspaceOverlays(): string {
  const target = state.tasks.find((task) => task.task_id === state.deleteTargetId);
  return `<div class="workspace-overlay-root">${target ? renderDeleteDialog(target) : ''}${renderFeishuDialog(
    state.tasks,
  )}</div>`;
}

// ---- binding what was drawn ----

// The history sidebar, after it was drawn.
export function bindSidebar(context: ShellContext): void {
  document.getElementById('sidebar-new')?.addEventListener('click', () => openNewTask(context));
  bindSidebarList();
}

// The compose pane or the conversation, after it was drawn into `root` (its
// controls are looked up there, not in the whole page with its long history).
export function bindWorkspace(context: ShellContext, root: Document | Element = document): void {
  installNoteHandlers();
  bindComposerControls(context, root);
  bindHeadControls(context, root);
  bindFiles(context, root);
  bindActivityToggles(context, root);
  const task = shownTask();
  if (task) restoreThreadScroll(task.task_id, root);
  afterThreadDrawn(root);
}

function bindComposerControls(context: ShellContext, root: Document | Element): void {
  bindComposer(context, root);
  for (const element of root.querySelectorAll<HTMLElement>('[data-cancel-task]')) {
    element.addEventListener('click', () => void cancelTask(context, element.dataset.cancelTask ?? ''));
  }
}

function bindHeadControls(context: ShellContext, root: Document | Element): void {
  for (const element of root.querySelectorAll<HTMLButtonElement>('[data-resume-task]')) {
    element.addEventListener('click', () => {
      element.disabled = true;
      void sendReply(context, element.dataset.resumeTask ?? '', translate('task.resumePrompt'));
    });
  }
}

// Artifact cards of the thread and the preview panel, whichever `root` holds.
function bindFiles(context: ShellContext, root: Document | Element): void {
  artifacts.bindArtifactPreview(context, root);
  artifacts.bindArtifactMenus(context, root);
}

function afterThreadDrawn(root: Document | Element): void {
  const selected = selectedTask();
  if (selected && isActiveStatus(selected.status)) refreshSocialMaterials(selected);
  syncNoteHoverState(root);
}

function replaceWithMarkup(node: Element, html: string): Element {
  const template = document.createElement('template');
  template.innerHTML = html;
  const element = template.content.firstElementChild!;
  node.replaceWith(element);
  return element;
}

// Draws the workspace into `main` where it shows `last`: a conversation of
// the same face is patched part by part (a new selection replaces its
// head and thread, and keeps a composer whose markup did not change; a
// history that arrives replaces only the thread's content), anything else
// is drawn whole. Only what was replaced is bound again.
export function drawWorkspace(context: ShellContext, main: Element, last: WorkspaceMarkup | null, next: WorkspaceMarkup): void {
  const before = last?.conversation;
  const after = next.conversation;
  const section = main.firstElementChild?.firstElementChild;
  const head = section?.firstElementChild;
  const thread = head?.nextElementSibling;
  const dock = thread?.nextElementSibling;
  if (!before || !after || before.open !== after.open || !section || !head || !thread || !dock) {
    main.innerHTML = next.whole;
    bindWorkspace(context, main);
    return;
  }
  const taskId = shownTask()?.task_id ?? '';
  if (before.head !== after.head) bindHeadControls(context, replaceWithMarkup(head, after.head));
  if (before.threadOpen !== after.threadOpen) {
    const drawn = replaceWithMarkup(thread, `${after.threadOpen}${after.threadInner}</div></div>`);
    bindFiles(context, drawn);
    bindActivityToggles(context, drawn);
    restoreThreadScroll(taskId, section);
    afterThreadDrawn(drawn);
  } else if (before.threadInner !== after.threadInner && thread.firstElementChild) {
    thread.firstElementChild.innerHTML = after.threadInner;
    bindFiles(context, thread);
    bindActivityToggles(context, thread);
    placeThreadScroll(thread as HTMLElement, taskId);
    afterThreadDrawn(thread);
  }
  if (before.composer !== after.composer) {
    dock.innerHTML = after.composer;
    bindComposerControls(context, dock);
  }
  if (before.preview !== after.preview) {
    let node = section.nextSibling;
    while (node) {
      const following = node.nextSibling;
      node.remove();
      node = following;
    }
    const template = document.createElement('template');
    template.innerHTML = after.preview;
    section.after(template.content);
    const panel = section.nextElementSibling;
    if (panel) bindFiles(context, panel);
  }
}

// The overlays (delete confirmation, Feishu dialog), after they were drawn
// into `root`.
export function bindOverlays(context: ShellContext, root: ParentNode = document): void {
  bindFeishuDialog(
    context,
    (taskId, turn) => {
      const task = state.tasks.find((candidate) => candidate.task_id === taskId);
      return task ? turnAnswerText(task, turn) : null;
    },
    root,
  );
  bindDeleteDialog(context, root);
}

// After every draw, whatever it drew: the page-wide row and delete handlers
// (installed once on `root`), the current row's mark, and the polling that
// follows the selection.
export function afterDraw(context: ShellContext, root: HTMLElement): void {
  installHistoryHandlers(root, context);
  markCurrentRow(state.selectedTaskId, state.workspaceMode === 'compose');
  syncTaskPolling();
  loadSelectedTaskHistory(context);
}

// Everything, after the whole view was drawn.
export function bind(context: ShellContext, root: HTMLElement = document.body): void {
  bindSidebar(context);
  bindWorkspace(context, root.querySelector('main.workspace-main') ?? root);
  bindOverlays(context, root);
  afterDraw(context, root);
}

// What decides whether the sidebar is drawn again (see `sidebarKey`).
export function sidebarDrawKey(): string {
  return sidebarKey(state.tasks);
}

function bindActivityToggles(context: ShellContext, root: ParentNode): void {
  for (const toggle of root.querySelectorAll<HTMLElement>('[data-activity-turn]')) {
    toggle.addEventListener('click', () => {
      const task = selectedTask();
      if (!task) return;
      state.activityOpenState.set(`${task.task_id}#${toggle.dataset.activityTurn}`, !toggle.classList.contains('is-open'));
      context.rerender();
    });
  }
}

