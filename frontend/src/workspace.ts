// The task workspace's views: the history sidebar, the compose pane or the
// selected task's conversation, the overlays (delete confirmation, Feishu
// dialog), and their bindings. They read the task store and call its commands.
import * as artifacts from './artifacts';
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
import { renderConnectOverlay } from './connect_guide';
import { bindFeishuDialog, renderFeishuDialog } from './feishu';
import { translate } from './i18n';
import { installNoteHandlers, resetNoteRegistry } from './notes';
import * as settings from './settings';
import { bindHistory, renderDeleteDialog, renderSidebarMarkup } from './task_history';
import {
  attachLivePatches,
  cancelTask,
  currentModel,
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

