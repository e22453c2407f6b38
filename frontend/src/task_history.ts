// The history sidebar and the delete confirmation.
import { invoke } from './bridge';
import { escapeHtml } from './html';
import { formatDateTime, formatTaskCount, statusLabel, translate } from './i18n';
import {
  loadSelectedTaskArtifacts,
  loadSelectedTaskNotes,
  removeTask,
  selectTask,
  state,
} from './task_store';
import { isActiveStatus, type ShellContext, type TaskRecord } from './types';

const glyphs: Record<string, string> = {
  queued: '',
  running: '',
  completed: '✓',
  failed: '×',
  cancelled: '−',
  interrupted: '!',
};

export function statusGlyph(status: string): string {
  return glyphs[status] ?? '';
}

export function renderSidebarMarkup(tasks: TaskRecord[], selectedId: string | null, composing: boolean): string {
  const ordered = tasks
    .map((task, index) => ({ task, index }))
    .sort((a, b) => b.task.created_at - a.task.created_at || a.index - b.index)
    .map(({ task }) => task);
  const rows = ordered.length
    ? ordered
        .map((task) => {
          const current = !composing && task.task_id === selectedId;
          const label = statusLabel(task.status);
          const deleteButton = isActiveStatus(task.status)
            ? ''
            : `<button type="button" class="task-row-delete" data-delete-task="${escapeHtml(task.task_id)}" aria-label="${escapeHtml(
                `${translate('task.deleteAria')} · ${task.task}`,
              )}" title="${escapeHtml(translate('task.deleteAria'))}">×</button>`;
          return `<div class="task-row${current ? ' task-row-active' : ''}"><button type="button" class="task-row-open" data-task-id="${escapeHtml(
            task.task_id,
          )}"><span class="task-row-glyph task-row-glyph-${escapeHtml(task.status)}" aria-hidden="true" title="${escapeHtml(
            label,
          )}">${statusGlyph(task.status)}</span><span class="task-row-main"><span class="task-row-title">${escapeHtml(
            task.task,
          )}</span><span class="task-row-meta">${escapeHtml(label)} · ${escapeHtml(
            formatDateTime(task.created_at),
          )}</span></span></button>${deleteButton}</div>`;
        })
        .join('')
    : `<p class="t-small placeholder task-list-empty">${escapeHtml(translate('task.noTasks'))}</p>`;
  return `<aside class="sidebar" aria-label="${escapeHtml(translate('task.historyAria'))}">
  <div class="sidebar-head"><button type="button" id="sidebar-new" class="sidebar-new"><span class="sidebar-new-glyph" aria-hidden="true">+</span>${escapeHtml(
    translate('task.new'),
  )}</button></div>
  <div class="sidebar-list-head"><p class="t-eyebrow result-label">${escapeHtml(translate('task.history'))}</p><span class="t-small subtle">${escapeHtml(
    formatTaskCount(tasks.length),
  )}</span></div>
  <div class="sidebar-list">${rows}</div>
</aside>`;
}

export function renderDeleteDialog(task: TaskRecord): string {
  const t = (key: string) => escapeHtml(translate(key));
  return `<div class="modal-scrim" data-delete-dismiss><div class="confirm-dialog" role="alertdialog" aria-modal="true" aria-label="${t(
    'task.deleteAria',
  )}"><p class="confirm-dialog-title">${t('task.deleteQuestion')}</p><p class="t-small confirm-dialog-task">“${escapeHtml(
    task.task,
  )}”</p><p class="t-small subtle">${t(
    'task.deleteWarn',
  )}</p><div class="confirm-dialog-actions"><button type="button" id="confirm-delete-keep" class="btn-ghost btn-compact">${t(
    'task.deleteKeep',
  )}</button><button type="button" id="confirm-delete-commit" class="btn-primary btn-compact">${t(
    'task.delete',
  )}</button></div></div></div>`;
}

let escapeContext: ShellContext | null = null;
let escapeListenerInstalled = false;

function closeDialog(context: ShellContext): void {
  state.deleteTargetId = null;
  context.rerender();
}

export function bindHistory(context: ShellContext): void {
  const list = document.querySelector<HTMLElement>('.sidebar-list');
  list?.addEventListener('scroll', () => {
    state.sidebarScrollTop = list.scrollTop;
  });
  for (const row of document.querySelectorAll<HTMLElement>('[data-task-id]')) {
    const id = row.dataset.taskId ?? '';
    row.addEventListener('pointerdown', (event) => {
      if (event.button === 0) selectTask(context, id);
    });
    row.addEventListener('click', (event) => {
      if (event.detail === 0) selectTask(context, id);
    });
  }
  for (const control of document.querySelectorAll<HTMLElement>('[data-delete-task]')) {
    control.addEventListener('click', (event) => {
      event.stopPropagation();
      state.deleteTargetId = control.dataset.deleteTask ?? null;
      context.rerender();
    });
  }
  escapeContext = context;
  if (!escapeListenerInstalled) {
    escapeListenerInstalled = true;
    document.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || state.deleteTargetId === null || !escapeContext) return;
      closeDialog(escapeContext);
    });
  }
  const scrim = document.querySelector<HTMLElement>('.modal-scrim[data-delete-dismiss]');
  if (!scrim) return;
  scrim.addEventListener('click', (event) => {
    if (event.target === scrim) closeDialog(context);
  });
  document.getElementById('confirm-delete-keep')?.addEventListener('click', () => closeDialog(context));
  const commit = document.getElementById('confirm-delete-commit') as HTMLButtonElement | null;
  commit?.addEventListener('click', async () => {
    const taskId = state.deleteTargetId;
    if (taskId === null) return;
    commit.disabled = true;
    state.deleteTargetId = null;
    try {
      await invoke('agent_task_delete', { taskId });
      removeTask(taskId);
      void loadSelectedTaskNotes(context);
      void loadSelectedTaskArtifacts(context);
    } catch (error) {
      console.error('agent_task_delete failed:', error);
    }
    context.rerender();
  });
  const keep = document.getElementById('confirm-delete-keep');
  if (keep && !scrim.contains(document.activeElement)) keep.focus();
}
