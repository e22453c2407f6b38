// The history sidebar and the delete confirmation.
import { invoke } from './bridge';
import { escapeHtml } from './html';
import { formatDateTime, formatTaskCount, getLanguage, getTimezone, statusLabel, translate } from './i18n';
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

// ---- what is drawn again ----

// Everything the sidebar's markup depends on except which row is current:
// the rows are built again only when this changes, a new selection only
// moves the mark. Day labels ("today") and times follow the language, the
// display zone and the date.
export function sidebarKey(tasks: TaskRecord[]): string {
  const parts = [getLanguage(), getTimezone(), new Date().toDateString()];
  for (const task of tasks) parts.push(task.task_id, task.status, task.task, String(task.created_at));
  return parts.join('\u0000');
}

// The rows of the sidebar on the page and the one marked current.
let drawnRows: { list: HTMLElement; byId: Map<string, HTMLElement> | null; current: string | null } | null = null;

function rowsById(list: HTMLElement): Map<string, HTMLElement> {
  const byId = new Map<string, HTMLElement>();
  for (const row of list.children) {
    const id = (row.firstElementChild as HTMLElement | null)?.dataset.taskId;
    if (id !== undefined) byId.set(id, row as HTMLElement);
  }
  return byId;
}

// Marks the current row of the drawn sidebar, as its markup would.
export function markCurrentRow(selectedId: string | null, composing: boolean): void {
  const list = drawnRows?.list.isConnected ? drawnRows.list : document.querySelector<HTMLElement>('.sidebar-list');
  if (!list) return;
  const wanted = composing ? null : selectedId;
  if (!drawnRows || drawnRows.list !== list) {
    const marked = [...list.children].find((row) => row.classList.contains('task-row-active'));
    drawnRows = { list, byId: null, current: (marked?.firstElementChild as HTMLElement | null)?.dataset.taskId ?? null };
  }
  if (drawnRows.current === wanted) return;
  drawnRows.byId ??= rowsById(list);
  if (drawnRows.current !== null) drawnRows.byId.get(drawnRows.current)?.classList.remove('task-row-active');
  if (wanted !== null) drawnRows.byId.get(wanted)?.classList.add('task-row-active');
  drawnRows.current = wanted;
}

// ---- bindings ----

let historyContext: ShellContext | null = null;
const rootsWithHandlers = new WeakSet<HTMLElement>();
let escapeListenerInstalled = false;

function closeDialog(context: ShellContext): void {
  state.deleteTargetId = null;
  context.rerender();
}

function closestIn(root: HTMLElement, target: EventTarget | null, selector: string): HTMLElement | null {
  const found = target instanceof Element ? target.closest<HTMLElement>(selector) : null;
  return found && root.contains(found) ? found : null;
}

// One listener on the page's root, which outlives every redraw, serves all
// history rows and every delete control (the rows' and the conversation
// head's). A row selects on the press of the primary button, or on a click
// without a pointer (the keyboard).
export function installHistoryHandlers(root: HTMLElement, context: ShellContext): void {
  historyContext = context;
  if (rootsWithHandlers.has(root)) return;
  rootsWithHandlers.add(root);
  root.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || !historyContext) return;
    const row = closestIn(root, event.target, '.sidebar-list [data-task-id]');
    if (row) selectTask(historyContext, row.dataset.taskId ?? '');
  });
  root.addEventListener('click', (event) => {
    if (!historyContext) return;
    const control = closestIn(root, event.target, '[data-delete-task]');
    if (control) {
      event.stopPropagation();
      state.deleteTargetId = control.dataset.deleteTask ?? null;
      historyContext.rerender();
      return;
    }
    const row = closestIn(root, event.target, '.sidebar-list [data-task-id]');
    if (row && event.detail === 0) selectTask(historyContext, row.dataset.taskId ?? '');
  });
}

// After the sidebar was drawn: its scroll offset comes back and is kept.
export function bindSidebarList(): void {
  const list = document.querySelector<HTMLElement>('.sidebar-list');
  if (!list) return;
  // Drawn from the state of this draw: its current row is the selection's.
  drawnRows = { list, byId: null, current: state.workspaceMode === 'compose' ? null : state.selectedTaskId };
  if (state.sidebarScrollTop > 0) list.scrollTop = state.sidebarScrollTop;
  list.addEventListener('scroll', () => {
    state.sidebarScrollTop = list.scrollTop;
  });
}

// After the overlays were drawn: the delete confirmation, when it shows.
export function bindDeleteDialog(context: ShellContext, root: ParentNode = document): void {
  historyContext = context;
  if (!escapeListenerInstalled) {
    escapeListenerInstalled = true;
    document.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || state.deleteTargetId === null || !historyContext) return;
      closeDialog(historyContext);
    });
  }
  const scrim = root.querySelector<HTMLElement>('.modal-scrim[data-delete-dismiss]');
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
