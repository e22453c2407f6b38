// The conversation of a selected task, the compose pane and the composer, and
// the in-place patches that keep a running task's last turn current.
import { renderArtifactSection } from './artifacts';
import { invoke } from './bridge';
import { textCatalogue } from './catalogue';
import { bindConnectOverlay, syncChromeSetupPolling } from './connect_guide';
import { escapeHtml } from './html';
import {
  browserLaunchNotice,
  formatDateTime,
  formatDuration,
  formatStepCount,
  formatUsage,
  isSignInRequest,
  lastLaunchFailure,
  localizeNorvaError,
  localizeTaskError,
  statusLabel,
  translate,
} from './i18n';
import { renderAnswerHtml } from './markdown';
import { statusGlyph } from './task_history';
import { lookupNote, mergeNotes, renderNoteCards, siteLabel, syncNoteHoverState } from './notes';
import { whenDrawn } from './redraw';
import { isManagedProfile as isManaged, isRemoteProfile as isRemote } from './settings';
import { parseCoded, parseCodedNotes, sayCoded, sayNotes, withoutNotes } from './coded';
import { apiErrorNotice, isApiErrorText, isModelFailure, preflightNotice, type Notice } from './task_errors';
import { currentModel, dismissComposerError, selectedTask, sendReply, sourceOptions, startTask, state, storeSources } from './task_store';
import type { BrowserStatus, NoteRecord, ShellContext, TaskEvent, TaskRecord, TaskSnapshot } from './types';
import * as voice from './voice';

// ---- research sources ----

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

// ---- turns ----

const truncationMarker = '\n... [truncated]';

export function stripTruncationMarker(text: string): string {
  return text.endsWith(truncationMarker) ? text.slice(0, -truncationMarker.length) : text;
}

export function splitTurns(task: TaskRecord, skipIndex: number): TaskEvent[][] {
  const turns: TaskEvent[][] = [];
  task.events.forEach((event, index) => {
    if (index === skipIndex) return;
    const current = turns[turns.length - 1];
    if (
      !current ||
      event.kind === 'queued' ||
      (event.kind === 'started' && current.some((candidate) => candidate.kind === 'started'))
    ) {
      turns.push([event]);
    } else {
      current.push(event);
    }
  });
  return turns;
}

export function answerEventIndex(task: TaskRecord): number {
  const finalText = (task.final_text ?? '').trim();
  if (!finalText) return -1;
  for (let index = task.events.length - 1; index >= 0; index -= 1) {
    const event = task.events[index];
    if (event.kind !== 'assistant') continue;
    const text = stripTruncationMarker(event.text ?? '').trim();
    return text && finalText.startsWith(text) ? index : -1;
  }
  return -1;
}

type TurnParts = {
  userText: string;
  userAt: number | null;
  body: TaskEvent[];
  answerText: string | null;
  answerAt: number | null;
  started: TaskEvent | undefined;
};

export function splitTurn(events: TaskEvent[], first: boolean, last: boolean, task: TaskRecord): TurnParts {
  const started = events.find((event) => event.kind === 'started');
  let userText = '';
  let userAt: number | null = null;
  if (started) {
    userText = typeof started.task === 'string' ? started.task : '';
    userAt = started.created_at ?? null;
  } else if (first) {
    userText = task.task ?? '';
    userAt = task.created_at ?? null;
  }
  let body = events.filter((event) => event !== started);
  let answerText: string | null = null;
  let answerAt: number | null = null;
  if (!last && body.some((event) => event.kind === 'done')) {
    const assistant = [...body].reverse().find((event) => event.kind === 'assistant');
    if (assistant) {
      answerText = stripTruncationMarker(assistant.text ?? '');
      answerAt = assistant.created_at ?? null;
      body = body.filter((event) => event !== assistant);
    }
  }
  // The run's failure repeats the model's: one row, the localized one. The
  // task's error carries the loop's "API error: " before the call's text.
  const apiText = (text: string) => text.trim().replace(/^API error:\s*/i, '');
  const apiTexts = new Set(body.filter((event) => event.kind === 'api_error').map((event) => apiText(event.text)));
  body = body.filter((event) => !(event.kind === 'failed' && apiTexts.has(apiText(event.text))));
  return { userText, userAt, body, answerText, answerAt, started };
}

export type TurnMetrics = {
  steps: number | null;
  durationMs: number | null;
  inputTokens: number | null;
  outputTokens: number | null;
  cachedInputTokens: number | null;
  cacheCreationInputTokens: number | null;
  estimatedCost: number | null;
  costCurrency: string | null;
};

const num = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

function metricsOfSnapshot(snapshot: TaskSnapshot): TurnMetrics {
  let durationMs: number | null = null;
  if (typeof snapshot.started_at === 'number') {
    const active = snapshot.status === 'running' || snapshot.status === 'queued';
    const end = typeof snapshot.finished_at === 'number' ? snapshot.finished_at : active ? Date.now() : null;
    durationMs = end === null ? null : Math.max(0, end - snapshot.started_at);
  }
  return {
    steps: num(snapshot.steps),
    durationMs,
    inputTokens: num(snapshot.input_tokens),
    outputTokens: num(snapshot.output_tokens),
    cachedInputTokens: num(snapshot.cached_input_tokens),
    cacheCreationInputTokens: num(snapshot.cache_creation_input_tokens),
    estimatedCost: num(snapshot.estimated_cost),
    costCurrency: typeof snapshot.cost_currency === 'string' ? snapshot.cost_currency : null,
  };
}

export function turnMetrics(task: TaskRecord, events: TaskEvent[], last: boolean): TurnMetrics {
  if (last && (task.status === 'queued' || task.status === 'running')) return metricsOfSnapshot(task);
  const withSnapshot = [...events].reverse().find((event) => event.snapshot);
  if (withSnapshot?.snapshot) return metricsOfSnapshot(withSnapshot.snapshot);
  const done = [...events].reverse().find((event) => event.kind === 'done');
  if (done) {
    return {
      steps: num(done.steps),
      durationMs: num(done.duration_ms),
      inputTokens: num(done.input_tokens),
      outputTokens: num(done.output_tokens),
      cachedInputTokens: num(done.cached_input_tokens),
      cacheCreationInputTokens: num(done.cache_creation_input_tokens),
      estimatedCost: num(done.estimated_cost),
      costCurrency: typeof done.cost_currency === 'string' ? done.cost_currency : null,
    };
  }
  if (last) return metricsOfSnapshot(task);
  return {
    steps: null,
    durationMs: null,
    inputTokens: null,
    outputTokens: null,
    cachedInputTokens: null,
    cacheCreationInputTokens: null,
    estimatedCost: null,
    costCurrency: null,
  };
}

function usageText(metrics: TurnMetrics, hosted: boolean): string | null {
  if (metrics.inputTokens === null || metrics.outputTokens === null) return null;
  return formatUsage(
    metrics.inputTokens,
    metrics.outputTokens,
    metrics.cachedInputTokens,
    metrics.cacheCreationInputTokens ?? 0,
    hosted ? null : metrics.estimatedCost,
    hosted ? null : metrics.costCurrency,
  );
}

function stepCount(metrics: TurnMetrics, body: TaskEvent[], positiveOnly: boolean): number {
  if (metrics.steps !== null && (!positiveOnly || metrics.steps > 0)) return metrics.steps;
  // A long model call repeats its step's event ("model still answering"):
  // each step counts once.
  const stepEvents = body.filter((event) => event.kind === 'step');
  const steps = new Set(stepEvents.map((event, index) => (typeof event.step === 'number' ? event.step : `#${index}`))).size;
  return steps || body.filter((event) => event.kind === 'tool_call').length;
}

function liveMetricParts(metrics: TurnMetrics, steps: number, hosted: boolean): string[] {
  const parts: string[] = [];
  if (steps > 0) parts.push(formatStepCount(steps));
  if (metrics.durationMs !== null) parts.push(formatDuration(metrics.durationMs));
  const usage = usageText(metrics, hosted);
  if (usage) parts.push(usage);
  return parts;
}

export function liveMetricsText(task: TaskRecord): string {
  const turns = splitTurns(task, answerEventIndex(task));
  const events = turns[turns.length - 1] ?? [];
  const metrics = turnMetrics(task, events, true);
  const parts = splitTurn(events, turns.length <= 1, true, task);
  const parts2 = liveMetricParts(metrics, stepCount(metrics, parts.body, false), task.provider === 'norva');
  return parts2.length ? `· ${parts2.join(' · ')}` : '';
}

// ---- markup ----

const activityGlyphs: Record<string, string> = {
  queued: '○',
  running: '●',
  started: '▸',
  tab: '□',
  step: '──',
  assistant: ' ',
  reasoning: '·',
  tool_call: '→',
  tool_progress: '·',
  tool_result: '←',
  tool_error: '✗',
  api_error: '✗',
  done: '✓',
  completed: '✓',
  failed: '✗',
  cancelled: '−',
  interrupted: '!',
};

export function renderErrorCard(notice: Notice): string {
  return `<div class="task-api-error-card" role="alert"><div class="task-api-error-card__heading"><i class="runtime-error-notice__dot" aria-hidden="true"></i><p class="task-api-error-card__title">${escapeHtml(
    notice.title,
  )}</p></div><p class="task-api-error-card__message">${escapeHtml(notice.message)}</p><p class="task-api-error-card__meta">${escapeHtml(
    notice.meta,
  )}</p></div>`;
}

// A run's lifecycle events carry fixed texts of the back end; their rows
// show the catalogue's text of their kind. A failure or an interruption
// carries its own error, and only the back end's wording without one is
// replaced.
const lifecycleKeys: Record<string, string> = {
  queued: 'task.eventQueued',
  running: 'task.eventStarted',
  done: 'task.eventDone',
  cancelled: 'task.eventCancelled',
};

// A "tab" event marks the tab, or tells how a lost browser's recovery goes.
const tabTexts: Record<string, string> = {
  'chrome tab marked as controlled by norva': 'task.eventTab',
  'browser connection lost; automatically reconnecting': 'task.browserReconnecting',
  'browser connection recovered; retrying the interrupted operation': 'task.browserRecovered',
  'browser recovery failed; summarizing the collected results': 'task.browserRecoveryFailedSummary',
  'browser disconnected again; summarizing the collected results': 'task.browserLostAgainSummary',
  'browser was disconnected; summarizing the collected results': 'task.browserLostSummary',
};

function lifecycleText(event: TaskEvent): string | null {
  const kind = String(event.kind ?? '');
  const text = (event.text ?? '').trim().toLowerCase();
  if (kind === 'completed') {
    const partial = event.snapshot?.partial === true || text === 'task completed with partial results';
    return translate(partial ? 'task.eventCompletedPartial' : 'task.eventCompleted');
  }
  // A coded failure is said by the turn's card; its row only marks the end.
  if (kind === 'failed' && (text === 'task failed' || isModelFailure(parseCoded(event.coded)) || preflightNotice(event.text ?? ''))) {
    return translate('task.eventFailed');
  }
  if (kind === 'interrupted' && text === 'task interrupted') return translate('task.eventInterrupted');
  if (kind === 'tab') return tabTexts[text] ? translate(tabTexts[text]) : null;
  const key = lifecycleKeys[kind];
  return key ? translate(key) : null;
}

export function renderActivityRow(event: TaskEvent): string {
  const kind = String(event.kind ?? '');
  const glyph = escapeHtml(activityGlyphs[kind] ?? '·');
  if (kind === 'api_error') {
    const notice = apiErrorNotice(event.text, parseCoded(event.coded));
    return `<div class="act-row act-row--api_error"><span class="act-row__glyph" aria-hidden="true">${glyph}</span><span class="act-row__text task-api-error-copy"><span class="task-api-error-copy__title">${escapeHtml(
      notice.title,
    )}</span><span class="task-api-error-copy__message">${escapeHtml(
      notice.message,
    )}</span><span class="task-api-error-copy__meta">${escapeHtml(notice.meta)}</span></span></div>`;
  }
  let text: string;
  let extra = '';
  if (kind === 'tool_progress') {
    text = translate(event.phase === 'ocr' ? 'task.progressOcr' : 'task.progressReading');
    const total = num(event.total) ?? 0;
    if (total > 0) text += ` ${num(event.item_index) ?? num(event.current) ?? 0}/${total}`;
    if (typeof event.title === 'string' && event.title.trim()) text += ` · ${event.title.trim()}`;
    extra = ` data-tool-progress="${escapeHtml(`${event.id ?? ''}:${event.phase ?? ''}`)}"`;
  } else if (kind === 'tool_error' || kind === 'tool_result') {
    text = toolRowText(event);
  } else {
    text = lifecycleText(event) ?? localizeTaskError(event.text ?? '');
  }
  if (isSignInEvent(event)) {
    const outcome = signInOutcome(event);
    // The catalogue's text carries the space a language puts between sentences.
    if (outcome) text += outcome;
    // The one row that asks the person to act reads as a notice, not a tool row.
    return `<div class="act-row act-row--sign-in" role="status"><span class="act-row__glyph" aria-hidden="true"><i class="runtime-error-notice__dot"></i></span><span class="act-row__text">${escapeHtml(
      text,
    )}</span></div>`;
  }
  return `<div class="act-row act-row--${escapeHtml(kind)}"${extra}><span class="act-row__glyph" aria-hidden="true">${glyph}</span><span class="act-row__text">${escapeHtml(
    text,
  )}</span></div>`;
}

// A call's row: a result's "<tool> (<time> · <size>)", an error's
// "<tool> (<time>): <error>" with the error by its code or in the window's
// language where norva wrote it; then the notes of the call's answer, each
// by its code.
function toolRowText(event: TaskEvent): string {
  const text = event.text ?? '';
  const notes = parseCodedNotes(event.coded_notes);
  if (event.kind === 'tool_result') return notes.length ? `${text}${sayNotes(notes)}` : localizeTaskError(text);
  const head = /^(\S+ \([^)]*\): )([\s\S]*)$/.exec(text);
  if (!head) return localizeNorvaError(text);
  // The row's text is clipped; the event's error is whole.
  const error = typeof event.error === 'string' && event.error.trim() ? event.error.trim() : head[2];
  const said = sayCoded(parseCoded(event.coded)) ?? localizeNorvaError(withoutNotes(error, notes));
  return `${head[1]}${said}${sayNotes(notes)}`;
}

// A site's login wait asking the person to sign in: a "sign_in" event, or the
// "assistant" row that carried the request before it had a kind of its own.
// How a kept sign-in request ended, with how long it waited.
export function signInOutcome(event: TaskEvent): string | null {
  if (event.kind !== 'sign_in' || typeof event.ended_at !== 'number') return null;
  const waited =
    typeof event.requested_at === 'number' ? Math.max(0, Math.round((event.ended_at - event.requested_at) / 1000)) : null;
  const keys: Record<string, [string, string]> = {
    signed_in: ['task.signInDone', 'task.signInDoneNoTime'],
    timed_out: ['task.signInTimedOut', 'task.signInTimedOutNoTime'],
    stopped: ['task.signInStopped', 'task.signInStopped'],
  };
  const key = keys[String(event.outcome ?? '')];
  // A request kept before ends were told says nothing of its end.
  if (!key) return null;
  return waited === null ? translate(key[1]) : translate(key[0], { seconds: waited });
}

export function isSignInEvent(event: TaskEvent): boolean {
  return event.kind === 'sign_in' || (event.kind === 'assistant' && isSignInRequest(event.text ?? ''));
}

const isCallOutcome = (event: TaskEvent) => event.kind === 'tool_result' || event.kind === 'tool_error';

// The sign-in request a live turn is waiting on: the newest request, while
// its wait has not ended (no end on it, no result of its call after it). An
// older request without a kind of its own ends with anything but progress.
export function pendingSignIn(body: TaskEvent[]): TaskEvent | null {
  for (let index = body.length - 1; index >= 0; index -= 1) {
    const event = body[index];
    if (event.kind === 'sign_in') {
      if (typeof event.ended_at === 'number') return null;
      const call = event.id ?? '';
      const answered = call !== '' && body.slice(index + 1).some((later) => isCallOutcome(later) && later.id === call);
      return answered ? null : event;
    }
    if (isSignInEvent(event)) {
      const later = body.slice(index + 1);
      return later.every((next) => next.kind === 'tool_progress' || next.kind === 'tab') ? event : null;
    }
  }
  return null;
}

// Drawn as the thread's notices are, outside the activity, so that folding the
// activity never hides what the person is asked to do.
function renderSignInNotice(event: TaskEvent): string {
  return `<div class="task-sign-in-notice" role="status"><div class="task-api-error-card__heading"><i class="runtime-error-notice__dot badge-dot-pulse" aria-hidden="true"></i><p class="task-api-error-card__title">${escapeHtml(
    localizeTaskError(event.text ?? ''),
  )}</p></div></div>`;
}

// One label for a task's model in every turn: a run's start names it as
// "<provider>:<model>", the task as the model alone.
function modelLabel(model: string, provider: string | null | undefined): string {
  const prefix = `${provider ?? ''}:`;
  return provider && model.startsWith(prefix) ? model.slice(prefix.length) : model;
}

function workingRow(): string {
  return `<div class="act-row act-row--working"><span class="act-row__glyph" aria-hidden="true"><i class="badge-dot badge-dot-ink badge-dot-pulse"></i></span><span class="act-row__text">${escapeHtml(
    translate('task.working'),
  )}</span></div>`;
}

export type ConversationModel = {
  task: TaskRecord;
  running: boolean;
  isActivityOpen: (turn: number, fallback: boolean) => boolean;
  isIntermediateOpen: (turn: number) => boolean;
  composer: ComposerModel;
};

function renderActivity(
  model: ConversationModel,
  body: TaskEvent[],
  index: number,
  live: boolean,
  metrics: TurnMetrics,
): string {
  if (!body.length && !live) return '';
  const open = model.isActivityOpen(index, live);
  const hosted = model.task.provider === 'norva';
  const parts = live ? liveMetricParts(metrics, stepCount(metrics, body, true), hosted) : [];
  // A run that ended interrupted did not finish: the loop's own "done" row
  // would say otherwise.
  const interrupted = body.some((event) => event.kind === 'interrupted');
  const waitingOn = live ? pendingSignIn(body) : null;
  const shown = body.filter((event) => !(interrupted && event.kind === 'done') && event !== waitingOn);
  const rows = open
    ? `<div class="activity activity--transcript">${shown.map(renderActivityRow).join('')}${live ? workingRow() : ''}</div>`
    : '';
  return `${waitingOn ? renderSignInNotice(waitingOn) : ''}<div class="activity-wrap"><button type="button" class="activity-toggle${open ? ' is-open' : ''}" data-activity-turn="${index}" aria-expanded="${open}"><span class="activity-toggle__chev" aria-hidden="true">${
    open ? '▾' : '▸'
  }</span>${
    live ? '<span class="activity-toggle__dot"><i class="badge-dot badge-dot-ink badge-dot-pulse"></i></span>' : ''
  }<span class="activity-toggle__label">${escapeHtml(
    translate(live ? 'task.working' : 'task.activityLabel'),
  )}</span><span class="activity-toggle__meta" data-turn-metrics>${escapeHtml(
    parts.length ? `· ${parts.join(' · ')}` : '',
  )}</span></button>${rows}</div>`;
}

export function apiErrorText(task: TaskRecord): string | null {
  const error = (task.error ?? '').trim();
  if (error && (isApiErrorText(error) || isModelFailure(parseCoded(task.error_coded)))) return error;
  const finalText = (task.final_text ?? '').trim();
  const match = /^API error:\s*/i.exec(finalText);
  return match ? finalText.slice(match[0].length) : null;
}

// A turn that "continue" started was asked with norva's own instruction, in
// the language of that moment: the user's side shows what they pressed.
const resumePrompts = new Set(Object.values(textCatalogue['task.resumePrompt']).map((text) => text.trim()));

function userWords(text: string): string {
  return resumePrompts.has(text.trim()) ? translate('task.resume') : text;
}

// The card of an earlier turn that failed, from its own "failed" event (the
// task's error is the last turn's), live or read back from the turn's run;
// nothing for a failure that is neither coded nor a model call's.
function failedTurnCard(events: TaskEvent[]): string {
  const failed = [...events].reverse().find((event) => event.kind === 'failed');
  const text = (failed?.text ?? '').trim();
  if (!text) return '';
  const preflight = preflightNotice(text, { turnStarted: true });
  if (preflight) return renderErrorCard(preflight);
  const coded = parseCoded(failed?.coded);
  const api = /^API error:\s*/i.exec(text);
  if (api || isApiErrorText(text) || isModelFailure(coded)) {
    return renderErrorCard(apiErrorNotice(api ? text.slice(api[0].length) : text, coded));
  }
  return '';
}

function renderTurn(model: ConversationModel, events: TaskEvent[], index: number, count: number): string {
  const task = model.task;
  const last = index === count - 1;
  const live = last && model.running;
  const hosted = task.provider === 'norva';
  const parts = splitTurn(events, index === 0, last, task);
  const metrics = turnMetrics(task, events, last);
  const meta: string[] = [];
  let answer = '';
  let hasAnswer = false;
  const durationAndUsage = () => {
    if (metrics.durationMs !== null) meta.push(formatDuration(metrics.durationMs));
    const usage = usageText(
      {
        ...metrics,
        inputTokens: metrics.inputTokens,
        outputTokens: metrics.outputTokens,
        cachedInputTokens: metrics.cachedInputTokens,
        cacheCreationInputTokens: metrics.cacheCreationInputTokens ?? 0,
      },
      hosted,
    );
    if (usage) meta.push(usage);
  };
  if (last) {
    const finishTime = task.finished_at ? formatDateTime(task.finished_at) : '';
    const pushFinish = () => {
      if (finishTime) meta.push(finishTime);
    };
    const preflight = task.error ? preflightNotice(task.error, { turnStarted: index > 0 || parts.started !== undefined }) : null;
    const apiText = apiErrorText(task);
    const finalText = task.final_text ?? '';
    if (preflight) {
      answer = renderErrorCard(preflight);
      pushFinish();
    } else if (apiText !== null) {
      answer = renderErrorCard(apiErrorNotice(apiText, parseCoded(task.error_coded)));
      pushFinish();
    } else if (finalText.trim()) {
      answer = `<div class="conv-answer result-md note-answer">${renderAnswerHtml(finalText)}</div>`;
      hasAnswer = true;
      if (task.partial) meta.push(translate('task.partialResult'));
      pushFinish();
      if (!hosted && task.model) meta.push(modelLabel(task.model, task.provider));
      durationAndUsage();
    } else if (task.error) {
      const text = task.status === 'interrupted' ? localizeTaskError(task.error) : task.error;
      answer = `<pre class="conv-error">${escapeHtml(text)}</pre>`;
      pushFinish();
    }
  } else if (parts.answerText !== null) {
    answer = `<div class="conv-answer result-md note-answer">${renderAnswerHtml(parts.answerText)}</div>`;
    hasAnswer = true;
    const done = [...parts.body].reverse().find((event) => event.kind === 'done');
    if (done?.partial === true) meta.push(translate('task.partialResult'));
    if (parts.answerAt) meta.push(formatDateTime(parts.answerAt));
    const turnModel = typeof parts.started?.model === 'string' ? parts.started.model : '';
    if (!hosted && turnModel) meta.push(modelLabel(turnModel, task.provider));
    durationAndUsage();
  } else {
    // An earlier turn that failed keeps its card under the later ones.
    answer = failedTurnCard(events);
  }
  const exportButton = hasAnswer
    ? `<div class="conv-answer-actions"><button type="button" class="btn-ghost btn-compact feishu-export-action" data-feishu-export="${escapeHtml(
        task.task_id,
      )}" data-feishu-turn="${index}"><img class="feishu-export-action__icon" src="${escapeHtml(
        feishuLogo,
      )}" alt="" /><span>${escapeHtml(translate('feishu.export'))}</span></button></div>`
    : '';
  const user = parts.userText
    ? `<div class="conv-user"><span class="conv-user__label">${escapeHtml(translate('task.you'))}${
        parts.userAt ? ` · ${escapeHtml(formatDateTime(parts.userAt))}` : ''
      }</span><p class="conv-user__bubble">${escapeHtml(userWords(parts.userText))}</p></div>`
    : '';
  const metaLine = meta.length
    ? `<div class="conv-meta">${meta
        .map((part) => `<span>${escapeHtml(part)}</span>`)
        .join('<span class="conv-meta__sep" aria-hidden="true">·</span>')}</div>`
    : '';
  return `<div class="turn">${user}${renderActivity(model, parts.body, index, live, metrics)}${answer}${renderArtifactSection(
    task.task_id,
    task.artifacts,
    index,
    model.isIntermediateOpen(index),
  )}${exportButton}${metaLine}</div>`;
}

const feishuLogo = new URL('./assets/logo-feishu.png', import.meta.url).href;

function harvestEventNotes(task: TaskRecord): void {
  const found: NoteRecord[] = [];
  for (const event of task.events) {
    const entities = Array.isArray(event.entities) ? event.entities : [];
    for (const entity of entities) {
      const data = (entity as { data?: { notes?: unknown } })?.data;
      const notes = Array.isArray(data?.notes) ? data.notes : [];
      for (const note of notes) {
        if (note && typeof note.note_id === 'string' && typeof note.site === 'string') found.push(note as NoteRecord);
      }
    }
  }
  if (found.length) mergeNotes(found);
}

function noteReferences(task: TaskRecord): string[] {
  const refs: string[] = [];
  const add = (value: unknown) => {
    if (typeof value === 'string' && value && !refs.includes(value)) refs.push(value);
  };
  for (const note of task.notes ?? []) add(note.note_id);
  for (const event of task.events) {
    if (event.kind !== 'tool_result' || !Array.isArray(event.entities)) continue;
    for (const entity of event.entities as { type?: string; data?: Record<string, unknown> }[]) {
      const data = entity?.data;
      if (!data || typeof data !== 'object') continue;
      if (entity.type === 'note') {
        add(typeof data.ref === 'string' ? data.ref : data.note_id);
        continue;
      }
      add(data.note_id);
      for (const note of Array.isArray(data.notes) ? data.notes : []) {
        add(note?.entity?.note_id ?? note?.note_id);
      }
      for (const list of [data.cards, data.note_cards]) {
        for (const card of Array.isArray(list) ? list : []) add(card?.note_id);
      }
    }
  }
  return refs;
}

export function renderSocialMaterials(task: TaskRecord): string {
  harvestEventNotes(task);
  const refs = noteReferences(task);
  if (!refs.length) return '<section class="social-materials" data-social-materials hidden></section>';
  const groups = new Map<string, { label: string; refs: string[] }>();
  for (const ref of refs) {
    const note = lookupNote(ref);
    const site = (typeof note?.site === 'string' && note.site) || (ref.includes(':') ? ref.split(':')[0] : 'xhs');
    const media = Array.isArray(note?.media) ? (note.media as { kind?: string }[]) : [];
    const type = media.some((item) => item?.kind === 'video')
      ? translate('task.materialVideo')
      : media.length
        ? translate('task.materialImage')
        : translate('task.materialText');
    const groupKey = `${site}|${type}`;
    const group = groups.get(groupKey) ?? { label: `${sourceLabel(site)} · ${type}`, refs: [] };
    group.refs.push(ref);
    groups.set(groupKey, group);
  }
  const body = [...groups.values()]
    .map(
      (group) =>
        `<details class="social-materials__group"><summary class="social-materials__summary"><span>${escapeHtml(
          group.label,
        )}</span><span class="social-materials__count">${group.refs.length}</span></summary><div class="social-materials__cards">${renderNoteCards(
          group.refs,
          'rich',
        )}</div></details>`,
    )
    .join('');
  return `<section class="social-materials" data-social-materials aria-label="${escapeHtml(
    translate('task.materialsAria'),
  )}"><div class="social-materials__head"><span>${escapeHtml(translate('task.materialsLabel'))}</span><span>${
    refs.length
  }</span></div>${body}</section>`;
}

function renderConversationHead(task: TaskRecord, running: boolean): string {
  // The list's glyph of the status, so the head and the list say the same.
  let actions = `<span class="conv-status" role="status" aria-live="polite" aria-atomic="true"><span class="task-row-glyph task-row-glyph-${escapeHtml(
    task.status,
  )} conv-status__glyph" aria-hidden="true">${escapeHtml(statusGlyph(task.status))}</span>${escapeHtml(statusLabel(task.status))}</span>`;
  if (!running) {
    if (task.status === 'interrupted' || task.status === 'cancelled') {
      actions += `<button type="button" class="btn-ghost btn-compact" data-resume-task="${escapeHtml(task.task_id)}">${escapeHtml(
        translate('task.resume'),
      )}</button>`;
    }
    actions += `<button type="button" class="btn-ghost btn-compact" data-delete-task="${escapeHtml(task.task_id)}">${escapeHtml(
      translate('task.delete'),
    )}</button>`;
  }
  return `<div class="conversation-head"><span class="conversation-head__title" title="${escapeHtml(task.task)}">${escapeHtml(
    task.task,
  )}</span><div class="conversation-head__actions">${actions}</div></div>`;
}

// The conversation's markup in the parts a redraw can replace one by one:
// the section's opening tag, the head, the thread's opening tags (they name
// the task), the thread's content (turns and post materials) and the reply
// composer.
export type ConversationMarkup = {
  open: string;
  head: string;
  threadOpen: string;
  threadInner: string;
  composer: string;
};

export function conversationMarkup(model: ConversationModel): ConversationMarkup {
  const task = model.task;
  harvestEventNotes(task);
  let turns = splitTurns(task, answerEventIndex(task));
  if (!turns.length) turns = [[]];
  const thread = turns.map((events, index) => renderTurn(model, events, index, turns.length)).join('');
  return {
    open: `<section class="conversation" aria-label="${escapeHtml(translate('task.viewAria'))}">`,
    head: renderConversationHead(task, model.running),
    threadOpen: `<div class="thread" data-agent-events="${escapeHtml(task.task_id)}"><div class="thread-inner">`,
    threadInner: `${thread}${renderSocialMaterials(task)}`,
    composer: renderComposer(model.composer),
  };
}

export function joinConversation(markup: ConversationMarkup): string {
  return `${markup.open}${markup.head}${markup.threadOpen}${markup.threadInner}</div></div><div class="composer-dock">${markup.composer}</div></section>`;
}

export function renderConversation(model: ConversationModel): string {
  return joinConversation(conversationMarkup(model));
}

export function turnAnswerText(task: TaskRecord, turnIndex: number): string | null {
  const turns = splitTurns(task, answerEventIndex(task));
  if (turnIndex < 0 || turnIndex >= Math.max(turns.length, 1)) return null;
  if (turnIndex === Math.max(turns.length, 1) - 1) return task.final_text ?? null;
  return splitTurn(turns[turnIndex], turnIndex === 0, false, task).answerText;
}

// ---- in-place patches ----

// Direct walks rather than selector queries: these run for every live event
// while a long log is on screen.
let lastThread: HTMLElement | null = null;

function findThread(taskId: string, root: Document | Element = document): HTMLElement | null {
  if (lastThread?.isConnected && lastThread.dataset.agentEvents === taskId) return lastThread;
  for (const element of root.getElementsByClassName('thread')) {
    if (element instanceof HTMLElement && element.dataset.agentEvents === taskId) return (lastThread = element);
  }
  return null;
}

// The materials section follows the turns inside the thread, so the last turn
// is found by class rather than as the last child.
function lastTurn(thread: HTMLElement): Element | null {
  const inner = thread.firstElementChild;
  for (let node = inner?.lastElementChild ?? null; node; node = node.previousElementSibling) {
    if (node.classList.contains('turn')) return node;
  }
  return null;
}

function isPinned(thread: HTMLElement): boolean {
  return thread.scrollTop + thread.clientHeight >= thread.scrollHeight - 8;
}

function rowFromHtml(html: string): Element {
  const template = document.createElement('template');
  template.innerHTML = html;
  return template.content.firstElementChild!;
}

export function patchLiveActivity(task: TaskRecord, event: TaskEvent, shown = true): void {
  if (!shown) return;
  const thread = findThread(task.task_id);
  if (!thread) return;
  const pinned = isPinned(thread);
  const log = lastTurn(thread)?.getElementsByClassName('activity')[0];
  if (log) {
    const row = rowFromHtml(renderActivityRow(event));
    if (event.kind === 'tool_progress') {
      const progressKey = `${event.id ?? ''}:${event.phase ?? ''}`;
      let existing: HTMLElement | undefined;
      for (const candidate of log.children) {
        if (candidate instanceof HTMLElement && candidate.dataset.toolProgress === progressKey) existing = candidate;
      }
      if (existing) {
        existing.replaceWith(row);
        if (pinned) thread.scrollTop = thread.scrollHeight;
        return;
      }
    }
    const working = log.lastElementChild;
    if (working?.classList.contains('act-row--working')) log.insertBefore(row, working);
    else log.appendChild(row);
  }
  if (pinned) thread.scrollTop = thread.scrollHeight;
  if (event.kind === 'tool_result') refreshSocialMaterials(task);
}

export function patchTurnMetrics(task: TaskRecord): void {
  const thread = findThread(task.task_id);
  const target = thread ? lastTurn(thread)?.getElementsByClassName('activity-toggle__meta')[0] : null;
  if (target) target.textContent = liveMetricsText(task);
}

export function refreshSocialMaterials(task: TaskRecord): void {
  const thread = findThread(task.task_id);
  const section = thread?.firstElementChild?.lastElementChild;
  if (!thread || !section?.hasAttribute('data-social-materials')) return;
  const pinned = isPinned(thread);
  section.replaceWith(rowFromHtml(renderSocialMaterials(task)));
  if (pinned) thread.scrollTop = thread.scrollHeight;
  syncNoteHoverState(thread);
}

// Scrolls a thread to where its task was left, or to the end.
export function placeThreadScroll(thread: HTMLElement, taskId: string): void {
  const stored = state.threadScroll.get(taskId);
  thread.scrollTop = stored && !stored.pinned ? stored.top : thread.scrollHeight;
}

export function restoreThreadScroll(taskId: string, root: Document | Element = document): void {
  const thread = findThread(taskId, root);
  if (!thread) return;
  placeThreadScroll(thread, taskId);
  thread.addEventListener('scroll', () => {
    state.threadScroll.set(taskId, { top: thread.scrollTop, pinned: isPinned(thread) });
  });
}

// ---- composer ----

export type ComposerModel = {
  mode: 'new' | 'reply';
  sites: string[];
  sourcesExpanded: boolean;
  taskId?: string;
  value: string;
  submitting: boolean;
  cancelling: boolean;
  error: string;
  status: BrowserStatus;
  modelReady: boolean;
  running: boolean;
  remoteProfile: boolean;
  managedProfile: boolean;
  chromeSetupState: string;
  chromeSetupError: string;
  voice: voice.ComposerVoiceState;
  // The task's own card already says the browser could not start.
  launchFailureShown?: boolean;
};

export const sendShortcutHint = 'enter';

export function isSendShortcut(event: Pick<KeyboardEvent, 'key' | 'shiftKey' | 'isComposing' | 'keyCode'>): boolean {
  return event.key === 'Enter' && !event.shiftKey && !event.isComposing && event.keyCode !== 229;
}

function needsConnect(model: Pick<ComposerModel, 'status' | 'remoteProfile' | 'managedProfile'>): boolean {
  return model.status.state !== 'connected' && !model.remoteProfile && !model.managedProfile;
}

function composerFlags(model: ComposerModel) {
  const busy = model.submitting || model.running;
  const sendDisabled =
    busy || !model.value.trim() || needsConnect(model) || !model.modelReady || model.voice.phase !== 'idle';
  const recording = model.voice.phase === 'recording';
  const voiceDisabled = recording
    ? false
    : busy || model.voice.phase === 'requesting' || model.voice.phase === 'transcribing' || !model.voice.available;
  const voiceTitle =
    busy && model.voice.phase === 'idle' ? translate('voice.unavailable.taskBusy') : model.voice.title;
  return { busy, sendDisabled, recording, voiceDisabled, voiceTitle };
}

const micGlyph =
  '<svg class="composer__voice-glyph" width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5.5 10.5a6.5 6.5 0 0 0 13 0"/><path d="M12 17v4"/><path d="M9 21h6"/></svg>';
const sendGlyph =
  '<svg class="composer__send-glyph" width="15" height="15" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><polyline points="16 7 16 13 8 13"/><polyline points="11 10 8 13 11 16"/></svg>';
const chevron =
  '<svg class="composer__sources-chevron" width="12" height="12" viewBox="0 0 16 16" fill="none" stroke="currentColor" aria-hidden="true"><path d="m4 6 4 4 4-4"/></svg>';

export function renderComposer(model: ComposerModel): string {
  const { busy, sendDisabled, recording, voiceDisabled, voiceTitle } = composerFlags(model);
  const placeholder = translate(
    model.running ? 'task.working' : model.mode === 'new' ? 'task.agentPlaceholder' : 'task.replyPlaceholder',
  );
  const phase = model.voice.phase;
  const voiceContent = recording
    ? '<span class="composer__voice-stop" aria-hidden="true"></span>'
    : phase === 'requesting' || phase === 'transcribing'
      ? '<span class="composer__send-dot" aria-hidden="true"></span>'
      : micGlyph;
  let sendButton: string;
  if (model.mode === 'reply' && model.running) {
    const stop = translate('task.stop');
    sendButton = `<button type="button" id="composer-stop" class="composer__send composer__stop" data-cancel-task="${escapeHtml(
      model.taskId ?? '',
    )}" title="${escapeHtml(stop)}" aria-label="${escapeHtml(stop)}" aria-disabled="${model.cancelling}" aria-busy="${
      model.cancelling
    }">${model.cancelling ? '<span class="composer__send-dot"></span>' : '<span class="composer__stop-glyph"></span>'}</button>`;
  } else {
    sendButton = `<button type="submit" id="composer-send" class="composer__send" title="${sendShortcutHint}" aria-label="${escapeHtml(
      translate(model.mode === 'new' ? 'task.new' : 'task.replySend'),
    )}"${sendDisabled ? ' disabled' : ''}>${model.submitting ? '<span class="composer__send-dot"></span>' : sendGlyph}</button>`;
  }
  const names = model.sites.map(sourceLabel);
  const sources = `<div class="composer__sources"><button type="button" id="composer-sources-toggle" class="composer__sources-toggle t-small" aria-expanded="${
    model.sourcesExpanded
  }" aria-controls="composer-source-options" aria-label="${escapeHtml(
    `${translate('platform.select')}: ${names.join(', ')}`,
  )}" title="${escapeHtml(names.join(', '))}"><span class="composer__selected-icons">${model.sites
    .map(sourceIcon)
    .join('')}</span>${chevron}</button><fieldset id="composer-source-options" class="composer__source-options"${
    model.sourcesExpanded ? '' : ' hidden'
  }><legend class="t-small subtle">${escapeHtml(translate('platform.select'))}</legend>${sourceOptions
    .map((id) => {
      const selected = model.sites.includes(id);
      const disabled = busy || (selected && model.sites.length === 1);
      return `<label class="composer__source t-small"><input type="checkbox" data-composer-site="${escapeHtml(id)}"${
        selected ? ' checked' : ''
      }${disabled ? ' disabled' : ''} />${sourceIcon(id)}<span>${escapeHtml(sourceLabel(id))}</span></label>`;
    })
    .join('')}</fieldset></div>`;
  let hint = '';
  const connected = model.status.state === 'connected';
  const connecting = model.status.state === 'connecting';
  // The browser norva starts could not start: sending would only fail again.
  // The failure stays said, also while a launch is tried again, until one
  // succeeds; the task whose card says it shows it once.
  const launchFailure = model.managedProfile && !connected ? browserLaunchNotice(lastLaunchFailure(model.status)) : null;
  if (!connected) {
    if (model.remoteProfile) hint = `<p class="composer__hint">${escapeHtml(translate('chrome.remoteAutoReconnect'))}</p>`;
    else if (launchFailure && model.launchFailureShown) hint = '';
    else if (launchFailure) hint = `<p class="composer__hint composer__hint--error" role="alert">${escapeHtml(launchFailure)}</p>`;
    else if (model.managedProfile) hint = `<p class="composer__hint">${escapeHtml(translate('chrome.managedAutoReconnect'))}</p>`;
    else
      hint = `<p class="composer__hint">${escapeHtml(
        translate(model.mode === 'new' ? 'chrome.connectToStart' : 'task.replyConnectHint'),
      )} <button type="button" id="composer-connect" class="btn-ghost btn-compact"${connecting ? ' disabled' : ''}>${escapeHtml(
        translate(connecting ? 'chrome.connectingCta' : 'chrome.connectCta'),
      )}</button></p>`;
  } else if (!model.modelReady) {
    hint = `<p class="composer__hint">${escapeHtml(translate('task.addKeyHint'))}</p>`;
  }
  const errorLine = (text: string) =>
    `<pre class="composer__error" role="alert" aria-live="assertive" aria-atomic="true">${escapeHtml(text)}</pre>`;
  // A refused send stays until the person closes it or sends again: a
  // coded refusal says what to do in the window's language, with its code.
  const refusalLine = (text: string) => {
    const notice = preflightNotice(text);
    const dismiss = `<button type="button" class="icon-button composer__error-dismiss" data-composer-error-dismiss aria-label="${escapeHtml(
      translate('task.apiErrorDismissAria'),
    )}">×</button>`;
    const body = notice
      ? `<p class="composer__refusal-message">${escapeHtml(notice.message)}</p><p class="composer__refusal-meta">${escapeHtml(notice.meta)}</p>`
      : `<pre class="composer__refusal-message">${escapeHtml(text)}</pre>`;
    return `<div class="composer__error composer__refusal" role="alert" aria-live="assertive" aria-atomic="true"><div class="composer__refusal-copy">${body}</div>${dismiss}</div>`;
  };
  return `<div class="composer"><form id="composer-form" class="composer__form"><div class="composer__row${
    busy ? ' is-disabled' : ''
  }"><textarea id="composer-input" class="composer__input" rows="1" placeholder="${escapeHtml(placeholder)}"${
    busy ? ' disabled' : ''
  }>${escapeHtml(model.value)}</textarea><span class="composer__voice-wrap" title="${escapeHtml(
    voiceTitle,
  )}"><button type="button" id="composer-voice" class="composer__voice${recording ? ' is-recording' : ''}" aria-label="${escapeHtml(
    voiceTitle,
  )}" aria-pressed="${recording}"${voiceDisabled ? ' disabled' : ''}>${voiceContent}</button></span>${sendButton}</div>${sources}</form>${hint}${
    model.voice.error ? errorLine(model.voice.error) : ''
  }${model.error ? refusalLine(model.error) : ''}</div>`;
}

export function renderComposePane(model: ComposerModel, overlay: string): string {
  const masked = needsConnect(model);
  return `<div class="compose-pane"><div class="new-task-compose"><div class="new-task-copy"><h2 class="t-h2">${escapeHtml(
    translate('task.hero'),
  )}</h2><p class="t-small subtle">${escapeHtml(translate('task.lede'))}</p></div><div class="compose-form-stack${
    masked ? ' is-masked' : ''
  }"><div class="compose-form-inner" aria-hidden="${masked}">${renderComposer(model)}</div>${masked ? overlay : ''}</div></div></div>`;
}

// Grows the text area with its content, measured on a hidden twin so typing never jumps.
export function autosizeComposer(textarea: HTMLTextAreaElement): () => void {
  const twin = textarea.cloneNode(false) as HTMLTextAreaElement;
  twin.removeAttribute('id');
  twin.removeAttribute('name');
  twin.removeAttribute('placeholder');
  twin.tabIndex = -1;
  twin.setAttribute('aria-hidden', 'true');
  twin.setAttribute('inert', '');
  Object.assign(twin.style, {
    position: 'fixed',
    top: '0',
    left: '0',
    visibility: 'hidden',
    pointerEvents: 'none',
    contain: 'strict',
    height: '0',
    minHeight: '0',
    maxHeight: 'none',
    overflow: 'hidden',
  });
  document.body.appendChild(twin);
  const style = getComputedStyle(textarea);
  const px = (value: string) => Number.parseFloat(value) || 0;
  const padding = px(style.paddingTop) + px(style.paddingBottom);
  const border = px(style.borderTopWidth) + px(style.borderBottomWidth);
  const borderBox = style.boxSizing === 'border-box';
  const minHeight = px(style.minHeight);
  const maxHeight = style.maxHeight && style.maxHeight !== 'none' ? px(style.maxHeight) : Infinity;
  let width = textarea.getBoundingClientRect().width;
  let disposed = false;
  let frame = 0;
  const measure = () => {
    if (disposed) return;
    twin.style.width = `${width}px`;
    twin.style.boxSizing = 'border-box';
    twin.value = textarea.value;
    const raw = borderBox ? twin.scrollHeight + border : twin.scrollHeight - padding;
    const height = `${Math.min(maxHeight, Math.max(minHeight, raw))}px`;
    if (textarea.style.height !== height) textarea.style.height = height;
  };
  const schedule = () => {
    if (disposed || frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      measure();
    });
  };
  measure();
  textarea.addEventListener('input', schedule);
  const observer =
    typeof ResizeObserver === 'undefined'
      ? null
      : new ResizeObserver((entries) => {
          const next = entries[entries.length - 1]?.contentRect.width;
          if (next !== undefined) width = textarea.getBoundingClientRect().width;
          schedule();
        });
  observer?.observe(textarea);
  const fonts = (document as Document & { fonts?: FontFaceSet }).fonts;
  fonts?.addEventListener?.('loadingdone', schedule);
  return () => {
    disposed = true;
    if (frame) cancelAnimationFrame(frame);
    observer?.disconnect();
    textarea.removeEventListener('input', schedule);
    fonts?.removeEventListener?.('loadingdone', schedule);
    twin.remove();
  };
}

let detachAutosize: (() => void) | null = null;

function replyFace(): TaskRecord | undefined {
  return state.workspaceMode === 'detail' ? selectedTask() : undefined;
}

export function syncSendButton(context: ShellContext): void {
  const button = document.getElementById('composer-send') as HTMLButtonElement | null;
  if (!button) return;
  const task = replyFace();
  const draft = task ? state.replyDraft : state.newTaskDraft;
  const entry = currentModel();
  const disabled =
    (task ? state.sendingReply : state.startingTask) ||
    (!!task && (task.status === 'running' || task.status === 'queued')) ||
    !draft.trim() ||
    needsConnect({
      status: context.status,
      remoteProfile: isRemote(),
      managedProfile: isManaged(),
    }) ||
    (!task && !(entry && entry.has_key === true)) ||
    voice.composerState().phase !== 'idle';
  if (button.disabled !== disabled) button.disabled = disabled;
}


function applySourcesExpanded(): void {
  document.getElementById('composer-sources-toggle')?.setAttribute('aria-expanded', String(state.sourcesExpanded));
  const options = document.getElementById('composer-source-options');
  if (options) options.hidden = !state.sourcesExpanded;
}

export function nextSources(current: string[], id: string): string[] | null {
  const selected = current.includes(id);
  if (selected && current.length === 1) return null;
  if (id === 'auto') return selected ? current.filter((source) => source !== id) : ['auto'];
  if (current.includes('auto')) return [id];
  return selected ? current.filter((source) => source !== id) : [...current, id];
}

export function bindComposer(context: ShellContext, root: ParentNode = document): void {
  syncChromeSetupPolling(context, root);
  bindConnectOverlay(context);
  // The face is read when the user acts: a composer whose markup did not
  // change stays on the page when another task is selected.
  detachAutosize?.();
  detachAutosize = null;
  const input = document.getElementById('composer-input') as HTMLTextAreaElement | null;
  if (input) detachAutosize = autosizeComposer(input);
  syncSendButton(context);
  input?.addEventListener('input', () => {
    if (replyFace()) state.replyDraft = input.value;
    else state.newTaskDraft = input.value;
    syncSendButton(context);
  });
  document.getElementById('composer-sources-toggle')?.addEventListener('click', () => {
    state.sourcesExpanded = !state.sourcesExpanded;
    applySourcesExpanded();
  });
  root.querySelector('.composer__sources')?.addEventListener('keydown', (event) => {
    if ((event as KeyboardEvent).key !== 'Escape') return;
    state.sourcesExpanded = false;
    applySourcesExpanded();
    document.getElementById('composer-sources-toggle')?.focus();
  });
  input?.addEventListener('focus', () => {
    if (!state.sourcesChosen) return;
    state.sourcesExpanded = false;
    applySourcesExpanded();
  });
  for (const box of root.querySelectorAll<HTMLInputElement>('[data-composer-site]')) {
    box.addEventListener('change', () => {
      const id = box.dataset.composerSite ?? '';
      const task = replyFace();
      const current = task ? replySitesOf(task) : state.newTaskSources;
      const next = nextSources(current, id);
      if (!next) {
        box.checked = true;
        return;
      }
      if (task) state.replySourceOverrides.set(task.task_id, next);
      state.newTaskSources = next;
      storeSources(next);
      const first = !state.sourcesChosen;
      if (first) {
        state.sourcesChosen = true;
        state.sourcesExpanded = false;
      }
      context.rerender();
      whenDrawn(() => {
        const focusTarget = first
          ? document.getElementById('composer-sources-toggle')
          : document.querySelector<HTMLElement>(`[data-composer-site="${CSS.escape(id)}"]`);
        focusTarget?.focus();
      });
    });
  }
  input?.addEventListener('keydown', (event) => {
    if (!isSendShortcut(event)) return;
    event.preventDefault();
    document.getElementById('composer-send')?.click();
  });
  document.getElementById('composer-form')?.addEventListener('submit', (event) => {
    event.preventDefault();
    const task = replyFace();
    if (task) {
      const message = state.replyDraft.trim();
      if (message && !state.sendingReply) void sendReply(context, task.task_id, message);
    } else {
      void startTask(context);
    }
  });
  document.getElementById('composer-voice')?.addEventListener('click', async () => {
    const faceTaskId = replyFace()?.task_id ?? null;
    const append = (text: string) => appendTranscript(context, faceTaskId, text);
    const text = await voice.toggle(append);
    if (text) append(text);
  });
  document.querySelector('[data-composer-error-dismiss]')?.addEventListener('click', () => dismissComposerError(context));
  document.getElementById('composer-connect')?.addEventListener('click', async () => {
    try {
      await invoke('cdp_connect');
    } catch (error) {
      console.error('cdp_connect failed:', error);
    }
  });
}

function replySitesOf(task: TaskRecord): string[] {
  return state.replySourceOverrides.get(task.task_id) ?? (task.sites?.length ? task.sites : ['xhs']);
}

function appendTranscript(context: ShellContext, faceTaskId: string | null, text: string): void {
  const current = replyFace();
  if ((current?.task_id ?? null) !== faceTaskId) return;
  const trimmed = text.trim();
  const join = (draft: string) => (draft.trim() ? `${draft.replace(/\s+$/, '')}\n${trimmed}` : trimmed);
  if (faceTaskId) state.replyDraft = join(state.replyDraft);
  else state.newTaskDraft = join(state.newTaskDraft);
  context.rerender();
  whenDrawn(() => {
    const input = document.getElementById('composer-input') as HTMLTextAreaElement | null;
    if (input) {
      input.focus();
      input.setSelectionRange(input.value.length, input.value.length);
    }
  });
}
