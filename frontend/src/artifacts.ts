// Generated files of a task: cards under each turn, their "more" menu (show
// in the file manager, Save As), the preview panel beside the conversation,
// and the remembered downloads checked against the back end.
import Papa from 'papaparse';
import { invoke } from './bridge';
import { escapeHtml } from './html';
import { translate } from './i18n';
import { renderMarkdownPreview } from './markdown';
import { whenDrawn } from './redraw';
import { errorText, type ArtifactEntry, type ShellContext } from './types';

type ArtifactHost = {
  setTaskArtifacts: (taskId: string, artifacts: ArtifactEntry[]) => boolean;
  selectedTaskId: () => string | null;
  taskArtifacts: (taskId: string) => ArtifactEntry[] | undefined;
  setIntermediateOpen: (taskId: string, turn: number, open: boolean) => void;
};

export type ArtifactPreview = {
  taskId: string;
  path: string;
  name: string;
  kind: string;
  sizeBytes: number;
  version: string;
  previewKind: string;
  status: 'loading' | 'ready' | 'error';
  sheetIndex: number;
  text?: string;
  blobUrl?: string;
  error?: string;
};

export type DownloadEntry =
  | { status: 'downloaded'; destination: string; identity: string }
  | { status: 'downloading' }
  | { status: 'download_failed' };

export const previewLimits = {
  defaultWidth: 560,
  minWidth: 320,
  maxWidth: 1200,
  conversationRoom: 360,
  overlayBreakpoint: 760,
  keyStep: 32,
  csvChars: 131_072,
  csvRows: 500,
  csvColumns: 80,
  csvCellChars: 8_192,
  sheetColumns: 80,
};

const downloadsKey = 'norva.artifact-downloads.v2';
const widthKey = 'norva.artifact-preview-width.v1';

let host: ArtifactHost | null = null;
let artifactPreview: ArtifactPreview | null = null;
let previewWidth = loadPreviewWidth();
let previewGeneration = 0;
const artifactLoadGeneration = new Map<string, number>();
let resizeObserver: ResizeObserver | null = null;
let artifactDownloads = new Map<string, DownloadEntry>();
let menusInstalled = false;

export function attachArtifactHost(next: ArtifactHost): void {
  host = next;
}

export function currentPreview(): ArtifactPreview | null {
  return artifactPreview;
}

export function currentPreviewWidth(): number {
  return previewWidth;
}

// ---- small helpers ----

function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

const badgeLabels: [string, string[]][] = [
  ['JSON', ['json', 'jsonl']],
  ['CSV', ['csv', 'tsv']],
  ['XLS', ['xls', 'xlsx', 'xlsm', 'ods']],
  ['DOC', ['doc', 'docx', 'odt', 'rtf']],
  ['PDF', ['pdf']],
  ['PPT', ['ppt', 'pptx', 'odp']],
  ['MD', ['md', 'markdown']],
  ['IMG', ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg']],
  ['ZIP', ['zip', '7z', 'rar', 'tar', 'gz']],
];

export function fileBadgeLabel(name: string): string {
  const extension = extensionOf(name);
  return badgeLabels.find(([, list]) => list.includes(extension))?.[0] ?? 'FILE';
}

export function fileIcon(name: string): string {
  return `<svg width="22" height="22" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M5 2.5h9l5 5v14H5z"/><path d="M14 2.5v5h5"/><text x="12" y="17.5" text-anchor="middle" font-family="ui-monospace, monospace" font-size="5.2" font-weight="700" fill="currentColor" stroke="none">${fileBadgeLabel(
    name,
  )}</text></svg>`;
}

export function formatFileSize(bytes: unknown): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '—';
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  const units: [number, string][] = [
    [1024 ** 2, 'KB'],
    [1024 ** 3, 'MB'],
  ];
  for (const [limit, unit] of units) {
    if (bytes < limit) {
      const value = bytes / (limit / 1024);
      return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${unit}`;
    }
  }
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

export function isIntermediate(entry: ArtifactEntry): boolean {
  return /^artifacts[\\/]/.test(entry.relative_path ?? '');
}

function downloadKey(taskId: string, path: string): string {
  return `${taskId}\u0000${path}`;
}

function splitKey(key: string): [string, string] | null {
  const at = key.indexOf('\u0000');
  if (at <= 0 || at === key.length - 1) return null;
  return [key.slice(0, at), key.slice(at + 1)];
}

export function downloadEntry(taskId: string, path: string): DownloadEntry | undefined {
  return artifactDownloads.get(downloadKey(taskId, path));
}

const frame = (callback: () => void) =>
  typeof requestAnimationFrame === 'function' ? requestAnimationFrame(callback) : setTimeout(callback, 0);

// ---- loading ----

export function artifactListChanged(taskId: string, list: ArtifactEntry[]): void {
  const preview = artifactPreview;
  if (!preview || preview.taskId !== taskId) return;
  const entry = list.find((item) => item.path === preview.path);
  if (!entry || entry.preview_kind !== preview.previewKind || entry.version !== preview.version) closeArtifactPreview();
}

export async function loadTaskArtifacts(taskId: string, context: ShellContext): Promise<void> {
  if (!host) return;
  const generation = (artifactLoadGeneration.get(taskId) ?? 0) + 1;
  artifactLoadGeneration.set(taskId, generation);
  try {
    const list = await invoke<ArtifactEntry[]>('agent_task_artifacts', { taskId });
    if (artifactLoadGeneration.get(taskId) !== generation) return;
    const selected = host.setTaskArtifacts(taskId, Array.isArray(list) ? list : []);
    const removed = await revalidateDownloads(taskId);
    if (selected || removed) context.rerender();
  } catch (error) {
    console.error('agent_task_artifacts failed:', error);
  }
}

export async function loadSelectedTaskArtifacts(context: ShellContext): Promise<void> {
  const id = host?.selectedTaskId();
  if (id) await loadTaskArtifacts(id, context);
}

export function forgetTaskArtifacts(taskId: string): void {
  artifactLoadGeneration.delete(taskId);
  if (artifactPreview?.taskId === taskId) closeArtifactPreview();
  let removed = false;
  for (const key of [...artifactDownloads.keys()]) {
    if (key.startsWith(`${taskId}\u0000`)) {
      artifactDownloads.delete(key);
      removed = true;
    }
  }
  if (removed) persistArtifactDownloads();
}

// ---- download record ----

export function restoreArtifactDownloads(): void {
  artifactDownloads = new Map();
  try {
    const raw = window.localStorage.getItem(downloadsKey);
    if (raw === null) return;
    const list = JSON.parse(raw);
    if (!Array.isArray(list)) throw new Error('stored downloads are not a list');
    const text = (value: unknown) => typeof value === 'string' && value !== '';
    for (const item of list) {
      if (!item || typeof item !== 'object') continue;
      const { taskId, sourcePath, destination, identity } = item as Record<string, unknown>;
      if (!text(taskId) || !text(sourcePath) || !text(destination) || !text(identity)) continue;
      artifactDownloads.set(downloadKey(taskId as string, sourcePath as string), {
        status: 'downloaded',
        destination: destination as string,
        identity: identity as string,
      });
    }
  } catch (error) {
    console.error('artifact download state restore failed:', error);
  }
}

export function persistArtifactDownloads(): void {
  const list: { taskId: string; sourcePath: string; destination: string; identity: string }[] = [];
  for (const [key, entry] of artifactDownloads) {
    const parts = splitKey(key);
    if (!parts || entry.status !== 'downloaded' || !entry.destination || !entry.identity) continue;
    list.push({ taskId: parts[0], sourcePath: parts[1], destination: entry.destination, identity: entry.identity });
  }
  try {
    window.localStorage.setItem(downloadsKey, JSON.stringify(list));
  } catch (error) {
    console.error('artifact download state persist failed:', error);
  }
}

export function pruneArtifactDownloads(taskIds: Iterable<string>): void {
  const known = new Set(taskIds);
  let removed = false;
  for (const key of [...artifactDownloads.keys()]) {
    const parts = splitKey(key);
    if (!parts || !known.has(parts[0])) {
      artifactDownloads.delete(key);
      removed = true;
    }
  }
  if (removed) persistArtifactDownloads();
}

async function revalidateDownloads(taskId?: string): Promise<boolean> {
  const candidates: [string, string, string, { destination: string; identity: string }][] = [];
  for (const [key, entry] of artifactDownloads) {
    const parts = splitKey(key);
    if (!parts || entry.status !== 'downloaded' || !entry.destination || !entry.identity) continue;
    if (taskId !== undefined && parts[0] !== taskId) continue;
    candidates.push([key, parts[0], parts[1], entry]);
  }
  if (!candidates.length) return false;
  const answers = await Promise.all(
    candidates.map(async ([, task, path, entry]) => {
      try {
        return await invoke<boolean>('agent_task_artifact_download_exists', {
          taskId: task,
          path,
          downloadPath: entry.destination,
          downloadIdentity: entry.identity,
        });
      } catch (error) {
        console.error('agent_task_artifact_download_exists failed:', error);
        return true;
      }
    }),
  );
  let removed = false;
  candidates.forEach(([key, , , checked], index) => {
    if (answers[index] !== false) return;
    const now = artifactDownloads.get(key);
    if (now?.status === 'downloaded' && now.destination === checked.destination && now.identity === checked.identity) {
      artifactDownloads.delete(key);
      removed = true;
    }
  });
  if (removed) persistArtifactDownloads();
  return removed;
}

export async function prepareArtifactDownloads(): Promise<void> {
  restoreArtifactDownloads();
  await revalidateDownloads();
}

export async function revalidateArtifactDownloads(context: ShellContext): Promise<void> {
  if (await revalidateDownloads()) context.rerender();
}

// ---- panel width ----

export function loadPreviewWidth(): number {
  try {
    const stored = Number(window.localStorage.getItem(widthKey));
    if (Number.isFinite(stored) && stored >= previewLimits.minWidth) return Math.min(stored, previewLimits.maxWidth);
  } catch {
    // storage unavailable: the default applies
  }
  return previewLimits.defaultWidth;
}

export function previewBounds(workspaceWidth: number): { min: number; max: number } {
  const room = workspaceWidth <= previewLimits.overlayBreakpoint ? workspaceWidth : workspaceWidth - previewLimits.conversationRoom;
  const capped = Math.max(0, Math.min(previewLimits.maxWidth, room));
  return { min: Math.min(previewLimits.minWidth, capped), max: capped };
}

// ---- rendering ----

const moreGlyph =
  '<svg width="18" height="18" viewBox="0 0 24 24" fill="currentColor" aria-hidden="true"><circle cx="5" cy="12" r="1.6"/><circle cx="12" cy="12" r="1.6"/><circle cx="19" cy="12" r="1.6"/></svg>';
const closeGlyph =
  '<svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" aria-hidden="true"><path d="m6 6 12 12M18 6 6 18"/></svg>';

export function renderArtifactMenu(taskId: string, entry: { name: string; path: string }, variant: 'card' | 'preview'): string {
  const download = downloadEntry(taskId, entry.path);
  const saving = download?.status === 'downloading';
  const ids = `data-artifact-path="${escapeHtml(entry.path)}"`;
  return `<details class="artifact-menu artifact-menu--${variant}" data-artifact-menu><summary class="${
    variant === 'card' ? 'artifact-card__action' : 'artifact-preview__action'
  }" aria-label="${escapeHtml(translate('artifact.moreAria', { name: entry.name }))}" title="${escapeHtml(
    translate('artifact.more'),
  )}">${moreGlyph}</summary><div class="artifact-menu__items"><button type="button" data-artifact-reveal="${escapeHtml(
    taskId,
  )}" ${ids}>${escapeHtml(translate('artifact.openInFinder'))}</button><button type="button" data-artifact-save="${escapeHtml(
    taskId,
  )}" ${ids}${saving ? ' disabled aria-busy="true"' : ''}>${escapeHtml(
    translate(saving ? 'artifact.saving' : 'artifact.saveAs'),
  )}</button>${
    download?.status === 'download_failed'
      ? `<span class="artifact-menu__status is-error t-small" role="alert">${escapeHtml(translate('artifact.saveFailed'))}</span>`
      : ''
  }</div></details>`;
}

function renderCard(taskId: string, entry: ArtifactEntry): string {
  const previewing = artifactPreview?.taskId === taskId && artifactPreview.path === entry.path;
  const inner = `<span class="artifact-card__icon" aria-hidden="true">${fileIcon(entry.name)}</span><span class="artifact-card__copy"><span class="artifact-card__name">${escapeHtml(
    entry.name,
  )}</span><span class="artifact-card__meta">${escapeHtml(formatFileSize(entry.size_bytes))}</span></span>`;
  const main = entry.preview_kind
    ? `<button type="button" class="artifact-card__main" data-artifact-preview="${escapeHtml(taskId)}" data-artifact-path="${escapeHtml(
        entry.path,
      )}" aria-label="${escapeHtml(translate('artifact.previewAria', { name: entry.name }))}" aria-pressed="${previewing}">${inner}</button>`
    : `<div class="artifact-card__main artifact-card__main--static">${inner}</div>`;
  return `<div class="artifact-card${previewing ? ' is-previewing' : ''}" title="${escapeHtml(entry.relative_path)}">${main}${renderArtifactMenu(
    taskId,
    entry,
    'card',
  )}</div>`;
}

function renderCardList(taskId: string, entries: ArtifactEntry[]): string {
  if (!entries.length) return '';
  return `<div class="artifact-cards" aria-label="${escapeHtml(translate('artifact.listAria'))}">${entries
    .map((entry) => renderCard(taskId, entry))
    .join('')}</div>`;
}

export function renderArtifactSection(
  taskId: string,
  artifacts: ArtifactEntry[] | undefined,
  turn: number,
  intermediateOpen: boolean,
): string {
  const files = (artifacts ?? []).filter((entry) => entry.turn_index === turn);
  const deliverables = files.filter((entry) => !isIntermediate(entry));
  const intermediates = files.filter(isIntermediate);
  let html = renderCardList(taskId, deliverables);
  if (intermediates.length) {
    html += `<details class="artifact-intermediates" data-intermediate-turn="${turn}"${intermediateOpen ? ' open' : ''}><summary class="t-small">${escapeHtml(
      translate('artifact.intermediate', { count: intermediates.length }),
    )}</summary>${renderCardList(taskId, intermediates)}</details>`;
  }
  return html;
}

export function renderPreviewTable(rows: string[][], columns: number, note?: string): string {
  const body = rows
    .map((row, index) => {
      const cells: string[] = [];
      for (let column = 0; column < columns; column += 1) {
        const value = escapeHtml(row[column] ?? '');
        cells.push(index === 0 ? `<th scope="col">${value}</th>` : `<td>${value}</td>`);
      }
      return `<tr><th class="artifact-preview__row-number" scope="row">${index + 1}</th>${cells.join('')}</tr>`;
    })
    .join('');
  return `<div class="artifact-preview__sheet"><table><tbody>${body}</tbody></table>${
    note ? `<p class="artifact-preview__limit">${escapeHtml(note)}</p>` : ''
  }</div>`;
}

export function renderCsvPreview(text: string, delimiter: string): string {
  const limits = previewLimits;
  const head = text.slice(0, limits.csvChars);
  const parsed = Papa.parse<string[]>(head, { delimiter, skipEmptyLines: false, preview: limits.csvRows + 1 });
  const data = Array.isArray(parsed.data) ? parsed.data : [];
  // Empty lines are kept as rows, but the line feed that ends the file's
  // last line starts no row of its own.
  const last = data[data.length - 1];
  if (/[\r\n]$/.test(head) && Array.isArray(last) && last.length === 1 && last[0] === '') data.pop();
  let truncated = text.length > limits.csvChars || data.length > limits.csvRows;
  const rows = data.slice(0, limits.csvRows).map((row) => {
    const fields = Array.isArray(row) ? row : [];
    if (fields.length > limits.csvColumns) truncated = true;
    return fields.slice(0, limits.csvColumns).map((field) => {
      const value = String(field ?? '');
      if (value.length <= limits.csvCellChars) return value;
      truncated = true;
      return `${value.slice(0, limits.csvCellChars)}…`;
    });
  });
  const columns = Math.min(limits.csvColumns, rows.reduce((widest, row) => Math.max(widest, row.length), 0));
  const note = truncated ? translate('artifact.previewTableLimit', { rows: limits.csvRows, columns: limits.csvColumns }) : undefined;
  return renderPreviewTable(rows, columns, note);
}

type Workbook = { sheets: { name: string; truncated: boolean; rows: string[][] }[]; sheet_count: number; truncated: boolean };

export function parseWorkbookPreview(text: string): Workbook | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  if (!Array.isArray(record.sheets) || typeof record.truncated !== 'boolean') return null;
  if (!Number.isSafeInteger(record.sheet_count) || (record.sheet_count as number) < 0) return null;
  for (const sheet of record.sheets) {
    if (!sheet || typeof sheet !== 'object') return null;
    const { name, truncated, rows } = sheet as Record<string, unknown>;
    if (typeof name !== 'string' || typeof truncated !== 'boolean' || !Array.isArray(rows)) return null;
    if (!rows.every((row) => Array.isArray(row) && row.every((cell) => typeof cell === 'string'))) return null;
  }
  return record as unknown as Workbook;
}

function errorState(detail?: string): string {
  return `<div class="artifact-preview__state artifact-preview__state--error"><span>${escapeHtml(translate('artifact.previewFailed'))}</span>${
    detail !== undefined ? `<small>${escapeHtml(detail)}</small>` : ''
  }</div>`;
}

// The reader's text for a workbook past one of the bounds that keep its
// preview cheap: no fault of the file, so the panel names the bound and
// offers the file itself.
const tooLargePrefix = 'too large to preview: ';

function tooLargeState(preview: ArtifactPreview): string {
  const error = preview.error ?? '';
  const bound = error.slice(error.indexOf(tooLargePrefix) + tooLargePrefix.length);
  const ids = `data-artifact-path="${escapeHtml(preview.path)}"`;
  const task = escapeHtml(preview.taskId);
  return `<div class="artifact-preview__state artifact-preview__state--large"><span>${escapeHtml(
    translate('artifact.previewTooLarge'),
  )}</span><small>${escapeHtml(bound)}</small><div class="artifact-preview__offer"><button type="button" class="btn-ghost" data-artifact-reveal="${task}" ${ids}>${escapeHtml(
    translate('artifact.openInFinder'),
  )}</button><button type="button" class="btn-ghost" data-artifact-save="${task}" ${ids}>${escapeHtml(
    translate('artifact.saveAs'),
  )}</button></div></div>`;
}

export function renderWorkbookPreview(text: string, sheetIndex: number): string {
  const workbook = parseWorkbookPreview(text);
  if (!workbook) return errorState();
  if (!workbook.sheets.length) {
    return `<div class="artifact-preview__state">${escapeHtml(translate('artifact.previewWorkbookEmpty'))}</div>`;
  }
  const shown = Math.max(0, Math.min(workbook.sheets.length - 1, sheetIndex));
  const sheet = workbook.sheets[shown];
  const columns = Math.min(previewLimits.sheetColumns, sheet.rows.reduce((widest, row) => Math.max(widest, row.length), 0));
  const tabs = workbook.sheets
    .map(
      (item, index) =>
        `<button type="button" class="artifact-preview__workbook-tab${index === shown ? ' is-active' : ''}" id="artifact-preview-sheet-tab-${index}" data-artifact-preview-sheet="${index}" role="tab" aria-selected="${
          index === shown
        }" aria-controls="artifact-preview-sheet-panel" tabindex="${index === shown ? 0 : -1}">${escapeHtml(item.name)}</button>`,
    )
    .join('');
  const sheetNote = sheet.truncated ? translate('artifact.previewWorksheetLimit') : undefined;
  const limit = workbook.truncated
    ? `<p class="artifact-preview__workbook-limit">${escapeHtml(
        translate('artifact.previewWorkbookLimit', { shown: workbook.sheets.length, total: workbook.sheet_count }),
      )}</p>`
    : '';
  return `<div class="artifact-preview__workbook"><div class="artifact-preview__workbook-tabs" role="tablist" aria-label="${escapeHtml(
    translate('artifact.previewWorkbookSheets'),
  )}">${tabs}</div><section id="artifact-preview-sheet-panel" class="artifact-preview__workbook-sheet" role="tabpanel" aria-labelledby="artifact-preview-sheet-tab-${shown}">${renderPreviewTable(
    sheet.rows,
    columns,
    sheetNote,
  )}</section>${limit}</div>`;
}

export function formatTextPreview(name: string, text: string): string {
  if (!/\.json$/i.test(name)) return text;
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

export function renderPreviewBody(preview: ArtifactPreview): string {
  if (preview.status === 'loading') {
    return `<div class="artifact-preview__state"><span class="spinner" aria-hidden="true"></span>${escapeHtml(
      translate('artifact.previewLoading'),
    )}</div>`;
  }
  if (preview.status === 'error') {
    return preview.error?.includes(tooLargePrefix) ? tooLargeState(preview) : errorState(preview.error ?? '');
  }
  const text = preview.text ?? '';
  switch (preview.previewKind) {
    case 'markdown':
      return `<article class="artifact-preview__markdown result-md">${renderMarkdownPreview(text)}</article>`;
    case 'csv':
      return renderCsvPreview(text, preview.kind === 'TSV' ? '\t' : ',');
    case 'text':
      return `<pre class="artifact-preview__text">${escapeHtml(formatTextPreview(preview.name, text))}</pre>`;
    case 'spreadsheet':
      return renderWorkbookPreview(text, preview.sheetIndex);
    case 'pdf':
      if (preview.blobUrl) {
        return `<object class="artifact-preview__pdf" data="${escapeHtml(preview.blobUrl)}" type="application/pdf"><p>${escapeHtml(
          translate('artifact.previewPdfUnavailable'),
        )}</p></object>`;
      }
      break;
    case 'image':
      if (preview.blobUrl) {
        return `<div class="artifact-preview__image-wrap"><img class="artifact-preview__image" src="${escapeHtml(
          preview.blobUrl,
        )}" alt="${escapeHtml(preview.name)}" /></div>`;
      }
      break;
  }
  return errorState();
}

export function renderPreviewPanel(selectedTaskId: string | null): string {
  const preview = artifactPreview;
  if (!preview || preview.taskId !== selectedTaskId) return '';
  return `<aside class="artifact-preview" style="--artifact-preview-width: ${previewWidth}px" aria-label="${escapeHtml(
    translate('artifact.previewPanelAria', { name: preview.name }),
  )}"><div class="artifact-preview__resize" data-artifact-preview-resize role="separator" aria-orientation="vertical" aria-label="${escapeHtml(
    translate('artifact.previewResize'),
  )}" aria-valuemin="${previewLimits.minWidth}" aria-valuemax="${previewLimits.maxWidth}" aria-valuenow="${previewWidth}" tabindex="0"></div><header class="artifact-preview__head"><div class="artifact-preview__identity"><span class="artifact-preview__name" title="${escapeHtml(
    preview.name,
  )}">${escapeHtml(preview.name)}</span><span class="artifact-preview__meta">${escapeHtml(
    formatFileSize(preview.sizeBytes),
  )}</span></div><div class="artifact-preview__actions">${renderArtifactMenu(
    preview.taskId,
    preview,
    'preview',
  )}<button type="button" class="artifact-preview__action" data-artifact-preview-close aria-label="${escapeHtml(
    translate('artifact.previewClose'),
  )}" title="${escapeHtml(translate('artifact.previewClose'))}">${closeGlyph}</button></div></header><div class="artifact-preview__body">${renderPreviewBody(
    preview,
  )}</div></aside>`;
}

// ---- preview behaviour ----

const imageTypes: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  bmp: 'image/bmp',
};

// The request of the preview being loaded: closing the panel, or opening
// another preview, closes it, and the back end stops reading the file.
let previewRequest: AbortController | null = null;

export function closeArtifactPreview(): void {
  previewGeneration += 1;
  previewRequest?.abort();
  previewRequest = null;
  resizeObserver?.disconnect();
  resizeObserver = null;
  if (artifactPreview?.blobUrl) URL.revokeObjectURL(artifactPreview.blobUrl);
  artifactPreview = null;
}

function cardButton(taskId: string, path: string): HTMLElement | null {
  return (
    [...document.querySelectorAll<HTMLElement>('[data-artifact-preview]')].find(
      (element) => element.dataset.artifactPreview === taskId && element.dataset.artifactPath === path,
    ) ?? null
  );
}

function focusPanelClose(onlyWhenIdle: boolean): void {
  frame(() => {
    if (onlyWhenIdle && document.activeElement && document.activeElement !== document.body) return;
    document.querySelector<HTMLElement>('[data-artifact-preview-close]')?.focus();
  });
}

export async function openArtifactPreview(context: ShellContext, taskId: string, path: string): Promise<void> {
  if (!taskId || !path) return;
  if (artifactPreview && artifactPreview.taskId === taskId && artifactPreview.path === path && artifactPreview.status !== 'error') return;
  const entry = host?.taskArtifacts(taskId)?.find((item) => item.path === path);
  if (!entry || !entry.preview_kind) return;
  closeArtifactPreview();
  previewGeneration += 1;
  const generation = previewGeneration;
  artifactPreview = {
    taskId,
    path,
    name: entry.name,
    kind: entry.kind,
    sizeBytes: entry.size_bytes,
    version: entry.version,
    previewKind: entry.preview_kind,
    status: 'loading',
    sheetIndex: 0,
  };
  context.rerender();
  focusPanelClose(false);
  let outcome: Partial<ArtifactPreview>;
  const request = new AbortController();
  previewRequest = request;
  try {
    const result = await invoke<ArrayBuffer | unknown>('agent_task_artifact_preview', { taskId, path }, { signal: request.signal });
    const bytes =
      result instanceof ArrayBuffer
        ? new Uint8Array(result)
        : Array.isArray(result)
          ? Uint8Array.from(result as number[])
          : new TextEncoder().encode(typeof result === 'string' ? result : JSON.stringify(result));
    if (entry.preview_kind === 'pdf' || entry.preview_kind === 'image') {
      const type = entry.preview_kind === 'pdf' ? 'application/pdf' : (imageTypes[extensionOf(entry.name)] ?? 'application/octet-stream');
      outcome = { status: 'ready', blobUrl: URL.createObjectURL(new Blob([bytes], { type })) };
    } else {
      outcome = { status: 'ready', text: new TextDecoder('utf-8', { fatal: true }).decode(bytes) };
    }
  } catch (error) {
    outcome = { status: 'error', error: errorText(error) };
  }
  if (previewRequest === request) previewRequest = null;
  if (generation !== previewGeneration || artifactPreview?.path !== path || artifactPreview.taskId !== taskId) {
    if (outcome.blobUrl) URL.revokeObjectURL(outcome.blobUrl);
    return;
  }
  artifactPreview = { ...artifactPreview, ...outcome };
  context.rerender();
  focusPanelClose(true);
}

function showSheet(context: ShellContext, index: number): void {
  if (!artifactPreview || index === artifactPreview.sheetIndex) return;
  artifactPreview.sheetIndex = index;
  context.rerender();
  frame(() => document.getElementById(`artifact-preview-sheet-tab-${index}`)?.focus());
}

export function bindArtifactPreview(context: ShellContext, root: ParentNode = document): void {
  for (const button of root.querySelectorAll<HTMLElement>('[data-artifact-preview]')) {
    button.addEventListener('click', () =>
      void openArtifactPreview(context, button.dataset.artifactPreview ?? '', button.dataset.artifactPath ?? ''),
    );
  }
  root.querySelector('[data-artifact-preview-close]')?.addEventListener('click', () => {
    const shown = artifactPreview;
    closeArtifactPreview();
    context.rerender();
    if (shown) frame(() => cardButton(shown.taskId, shown.path)?.focus());
  });
  const tabs = [...root.querySelectorAll<HTMLElement>('[data-artifact-preview-sheet]')];
  for (const tab of tabs) {
    const index = Number(tab.dataset.artifactPreviewSheet);
    tab.addEventListener('click', () => showSheet(context, index));
    tab.addEventListener('keydown', (event) => {
      const count = tabs.length;
      const moves: Record<string, number> = {
        ArrowLeft: (index - 1 + count) % count,
        ArrowRight: (index + 1) % count,
        Home: 0,
        End: count - 1,
      };
      if (!(event.key in moves)) return;
      event.preventDefault();
      showSheet(context, moves[event.key]);
    });
  }
  for (const details of root.querySelectorAll<HTMLDetailsElement>('details[data-intermediate-turn]')) {
    details.addEventListener('toggle', () => {
      const taskId = host?.selectedTaskId();
      if (taskId) host?.setIntermediateOpen(taskId, Number(details.dataset.intermediateTurn), details.open);
    });
  }
  bindPreviewResize(root);
}

export function bindPreviewResize(root: ParentNode = document): void {
  const handle = root.querySelector<HTMLElement>('[data-artifact-preview-resize]');
  const panel = handle?.closest<HTMLElement>('.artifact-preview');
  const workspace = panel?.closest<HTMLElement>('.conversation-workspace');
  if (!handle || !panel || !workspace) return;
  const apply = (width: number, store: boolean) => {
    const bounds = previewBounds(workspace.getBoundingClientRect().width);
    const next = Math.round(Math.max(bounds.min, Math.min(bounds.max, width)));
    previewWidth = next;
    panel.style.setProperty('--artifact-preview-width', `${next}px`);
    handle.setAttribute('aria-valuemin', String(Math.round(bounds.min)));
    handle.setAttribute('aria-valuemax', String(Math.round(bounds.max)));
    handle.setAttribute('aria-valuenow', String(next));
    if (store) {
      try {
        window.localStorage.setItem(widthKey, String(next));
      } catch {
        // the width still applies for this session
      }
    }
  };
  apply(previewWidth, false);
  resizeObserver?.disconnect();
  resizeObserver = typeof ResizeObserver === 'function' ? new ResizeObserver(() => apply(previewWidth, false)) : null;
  resizeObserver?.observe(workspace);
  let drag: { pointer: number; x: number; width: number } | null = null;
  handle.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    try {
      handle.setPointerCapture(event.pointerId);
    } catch {
      // synthetic pointers cannot be captured
    }
    drag = { pointer: event.pointerId, x: event.clientX, width: panel.getBoundingClientRect().width };
    handle.classList.add('is-resizing');
    event.preventDefault();
  });
  handle.addEventListener('pointermove', (event) => {
    if (drag && event.pointerId === drag.pointer) apply(drag.width + (drag.x - event.clientX), false);
  });
  const release = (event: PointerEvent) => {
    if (!drag || event.pointerId !== drag.pointer) return;
    drag = null;
    handle.classList.remove('is-resizing');
    try {
      handle.releasePointerCapture(event.pointerId);
    } catch {
      // already released
    }
    apply(previewWidth, true);
  };
  handle.addEventListener('pointerup', release);
  handle.addEventListener('pointercancel', release);
  handle.addEventListener('keydown', (event) => {
    const bounds = previewBounds(workspace.getBoundingClientRect().width);
    const targets: Record<string, number> = {
      ArrowLeft: previewWidth + previewLimits.keyStep,
      ArrowRight: previewWidth - previewLimits.keyStep,
      Home: bounds.min,
      End: bounds.max,
    };
    if (!(event.key in targets)) return;
    event.preventDefault();
    apply(targets[event.key], true);
  });
}

// ---- menus ----

function findMenu(variant: 'card' | 'preview', taskId: string, path: string): HTMLDetailsElement | null {
  for (const button of document.querySelectorAll<HTMLElement>('[data-artifact-save]')) {
    if (button.dataset.artifactSave !== taskId || button.dataset.artifactPath !== path) continue;
    const menu = button.closest<HTMLDetailsElement>('details[data-artifact-menu]');
    if (menu?.classList.contains(`artifact-menu--${variant}`)) return menu;
  }
  return null;
}

function installMenuDismissal(): void {
  if (menusInstalled) return;
  menusInstalled = true;
  document.addEventListener('click', (event) => {
    const target = event.target instanceof Node ? event.target : null;
    for (const menu of document.querySelectorAll<HTMLDetailsElement>('details[data-artifact-menu][open]')) {
      if (!target || !menu.contains(target)) menu.open = false;
    }
  });
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || event.defaultPrevented) return;
    const menu = document.querySelector<HTMLDetailsElement>('details[data-artifact-menu][open]');
    if (menu) {
      event.preventDefault();
      menu.open = false;
      menu.querySelector<HTMLElement>('summary')?.focus();
      return;
    }
    // Then the file preview, as its × does; an open dialog takes Escape first.
    if (document.querySelector('dialog[open], [role="dialog"][aria-modal="true"]')) return;
    const close = document.querySelector<HTMLButtonElement>('[data-artifact-preview-close]');
    if (!close) return;
    event.preventDefault();
    close.click();
  });
}

// The file's full path, selectable, with a button that copies it.
function revealedPath(path: string): HTMLElement {
  const block = document.createElement('div');
  block.className = 'artifact-menu__path';
  const label = document.createElement('span');
  label.className = 'artifact-menu__path-label';
  label.textContent = translate('artifact.revealPathLabel');
  const code = document.createElement('code');
  code.className = 'artifact-menu__path-text';
  code.textContent = path;
  const copy = document.createElement('button');
  copy.type = 'button';
  copy.className = 'btn-ghost btn-compact artifact-menu__path-copy';
  copy.dataset.artifactPathCopy = '';
  copy.textContent = translate('artifact.copyPath');
  copy.addEventListener('click', (event) => {
    event.stopPropagation();
    void (async () => {
      try {
        await navigator.clipboard.writeText(path);
        copy.textContent = translate('artifact.pathCopied');
      } catch {
        // No clipboard here: the path stays selectable.
        const range = document.createRange();
        range.selectNodeContents(code);
        window.getSelection()?.removeAllRanges();
        window.getSelection()?.addRange(range);
      }
    })();
  });
  block.append(label, code, copy);
  return block;
}

async function revealArtifact(button: HTMLButtonElement): Promise<void> {
  const taskId = button.dataset.artifactReveal ?? '';
  const path = button.dataset.artifactPath ?? '';
  // A menu's item, or the offer of a file too large to preview.
  const menu = button.closest<HTMLDetailsElement>('details[data-artifact-menu]');
  if (!taskId || !path || button.disabled) return;
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  try {
    await invoke('agent_task_artifact_reveal', { taskId, path });
    if (menu) {
      menu.open = false;
      menu.querySelector<HTMLElement>('summary')?.focus();
    }
  } catch (error) {
    console.error('agent_task_artifact_reveal failed:', error);
    const items = menu ? menu.querySelector('.artifact-menu__items') : button.parentElement;
    if (items) {
      let status = items.querySelector<HTMLElement>('.artifact-menu__status');
      if (!status) {
        status = document.createElement('span');
        status.className = 'artifact-menu__status t-small';
        items.appendChild(status);
      }
      status.classList.add('is-error');
      status.setAttribute('role', 'alert');
      status.textContent = translate('artifact.revealFailed');
      // Without a file manager the person still needs to find the file.
      items.querySelector('.artifact-menu__path')?.remove();
      const shown = revealedPath(path);
      items.appendChild(shown);
      // A menu low in the thread opens past its end, under the composer.
      shown.scrollIntoView?.({ block: 'nearest' });
    }
  } finally {
    button.disabled = false;
    button.removeAttribute('aria-busy');
  }
}

async function saveArtifactAs(context: ShellContext, button: HTMLButtonElement): Promise<void> {
  const taskId = button.dataset.artifactSave ?? '';
  const path = button.dataset.artifactPath ?? '';
  const variant = button.closest('.artifact-preview') ? 'preview' : 'card';
  const key = downloadKey(taskId, path);
  if (!taskId || !path || artifactDownloads.get(key)?.status === 'downloading') return;
  const previous = artifactDownloads.get(key);
  artifactDownloads.set(key, { status: 'downloading' });
  const reopen = (focus: 'save' | 'summary', open: boolean) => {
    const menu = findMenu(variant, taskId, path);
    if (!menu) return;
    menu.open = open;
    const target = focus === 'save' ? menu.querySelector<HTMLElement>('[data-artifact-save]') : menu.querySelector<HTMLElement>('summary');
    target?.focus();
  };
  context.rerender();
  whenDrawn(() => reopen('save', true));
  let failed = false;
  try {
    const saved = await invoke<string | null>('agent_task_artifact_save_as', { taskId, path });
    if (artifactDownloads.get(key)?.status === 'downloading') {
      if (typeof saved === 'string' && saved) artifactDownloads.delete(key);
      else if (previous) artifactDownloads.set(key, previous);
      else artifactDownloads.delete(key);
      persistArtifactDownloads();
    }
  } catch (error) {
    console.error('agent_task_artifact_save_as failed:', error);
    if (artifactDownloads.get(key)?.status === 'downloading') {
      artifactDownloads.set(key, { status: 'download_failed' });
      failed = true;
    }
  }
  context.rerender();
  whenDrawn(() => reopen(failed ? 'save' : 'summary', failed));
}

export function bindArtifactMenus(context: ShellContext, root: ParentNode = document): void {
  installMenuDismissal();
  for (const button of root.querySelectorAll<HTMLButtonElement>('[data-artifact-reveal]')) {
    button.addEventListener('click', (event) => {
      event.stopPropagation();
      void revealArtifact(button);
    });
  }
  for (const button of root.querySelectorAll<HTMLButtonElement>('[data-artifact-save]')) {
    button.addEventListener('click', (event) => {
      event.stopPropagation();
      void saveArtifactAs(context, button);
    });
  }
}

export function resetArtifactsForTests(): void {
  closeArtifactPreview();
  artifactDownloads = new Map();
  artifactLoadGeneration.clear();
  previewWidth = loadPreviewWidth();
}
