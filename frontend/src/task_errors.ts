// Recognises the back end's preflight refusals and model-provider failures and
// turns them into translated notice records.
import type { Coded } from './coded';
import { browserLaunchFailure, localizeBrowserCause, translate } from './i18n';

export type Notice = { title: string; message: string; meta: string; fingerprint: string };
export type PreflightError = { code: string; detail: string };

export type ParsedApiError = {
  provider: string;
  providerSlug: string;
  status: number | null;
  statusText: string;
  code: string;
  type: string;
  message: string;
  detail: string;
  requestId: string;
};

const isPlainObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

function fromRecord(record: Record<string, unknown>): PreflightError | null {
  const code = record.code;
  if (typeof code !== 'string' || !code.startsWith('preflight_')) return null;
  return { code, detail: typeof record.detail === 'string' ? record.detail : '' };
}

export function parsePreflightError(error: unknown): PreflightError | null {
  if (isPlainObject(error) && !(error instanceof Error) && typeof error.code === 'string') {
    const record = fromRecord(error);
    if (record) return record;
  }
  const text = error instanceof Error ? error.message : String(error ?? '');
  let parsed: unknown = null;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = null;
  }
  if (parsed !== null) return isPlainObject(parsed) ? fromRecord(parsed) : null;
  const match = /^(preflight_[a-z_]+)(?::\s*([\s\S]*))?$/.exec(text);
  if (!match) return null;
  return { code: match[1], detail: match[2] ?? '' };
}

const preflightKeys: Record<string, string> = {
  preflight_model_config: 'task.preflightModelConfig',
  preflight_auth: 'task.preflightAuth',
  preflight_site: 'task.preflightSite',
  preflight_browser_config: 'task.preflightBrowserConfig',
  preflight_browser: 'task.preflightBrowser',
  preflight_browser_remote: 'task.preflightBrowserRemote',
  preflight_xhs_login: 'task.preflightXhsLogin',
  preflight_xhs_session: 'task.preflightXhsSession',
  preflight_disk_full: 'task.preflightDiskFull',
  preflight_run_record: 'task.preflightRunRecord',
  preflight_browser_launch: 'task.preflightBrowserLaunch',
};

// Without a configured cloud service the hosted browser and the hosted model
// can never work: that is said as such, not as a network or sign-in problem.
const cloudNotConfigured = 'norva cloud service is not configured';
const cloudKeys: Record<string, string> = {
  preflight_browser_remote: 'task.preflightCloudBrowser',
  preflight_auth: 'task.preflightCloudModel',
};

function preflightMessageKey(parsed: PreflightError): string {
  if (parsed.detail.toLowerCase().includes(cloudNotConfigured) && cloudKeys[parsed.code]) return cloudKeys[parsed.code];
  return preflightKeys[parsed.code] ?? 'task.preflightUnknown';
}

// What a code's text names from its detail: the runs folder of a full disk,
// the cause of a browser that could not start.
function preflightParams(parsed: PreflightError): Record<string, string> {
  if (parsed.code === 'preflight_disk_full') return { path: parsed.detail };
  if (parsed.code === 'preflight_browser_launch') {
    return { cause: localizeBrowserCause(browserLaunchFailure(parsed.detail) ?? parsed.detail) };
  }
  return {};
}

// `turnStarted`: the refusal ended a turn that had begun (a disk that filled
// while it ran), which is then said as a turn that could not finish.
export function preflightNotice(error: unknown, { turnStarted = false }: { turnStarted?: boolean } = {}): Notice | null {
  const parsed = parsePreflightError(error);
  if (!parsed) return null;
  const unfinished = turnStarted && parsed.code === 'preflight_disk_full';
  return {
    title: translate(unfinished ? 'task.turnUnfinishedTitle' : 'task.preflightFailedTitle'),
    message: translate(preflightMessageKey(parsed), preflightParams(parsed)),
    meta: translate('task.errorCode', { code: parsed.code }),
    fingerprint: `${parsed.code}:${parsed.detail}`,
  };
}

// ---- provider failures ----

export function guessProviderFromUrl(text: string): string {
  const match = /https?:\/\/([^\s/:"'|]+)/i.exec(text);
  if (!match) return '';
  const host = match[1].toLowerCase();
  if (host === 'chatgpt.com') return 'openai-codex';
  if (host.includes('openai.com')) return 'openai';
  if (host.includes('anthropic.com')) return 'anthropic';
  if (host.includes('dashscope-intl')) return 'qwen-intl';
  if (host.includes('dashscope')) return 'qwen';
  if (host.includes('moonshot.cn') || host.includes('moonshot.ai')) return 'kimi';
  if (host.includes('openrouter.ai')) return 'openrouter';
  if (host.includes('deepseek.com')) return 'deepseek';
  if (host.includes('volces.com') || host.includes('volcengine.com')) return 'doubao';
  return '';
}

export function providerSlug(name: string): string {
  const slug = name.trim().toLowerCase().replace(/\s+/g, '-');
  return slug === 'codex' ? 'openai-codex' : slug;
}

export function providerDisplayName(name: string): string {
  const probe = name.trim().toLowerCase();
  const known: Record<string, string> = {
    'openai-codex': 'OpenAI Codex',
    'openai codex': 'OpenAI Codex',
    openai: 'OpenAI',
    anthropic: 'Anthropic',
    qwen: 'Qwen',
    'qwen-intl': 'Qwen International',
    kimi: 'Kimi',
    openrouter: 'OpenRouter',
    deepseek: 'DeepSeek',
    doubao: 'Doubao',
  };
  if (known[probe]) return known[probe];
  const trimmed = name.trim();
  if (!trimmed) return translate('task.apiErrorProvider');
  return trimmed.charAt(0).toUpperCase() + trimmed.slice(1);
}

export function providerKind(slug: string): 'unknown' | 'managed' | 'codex' | 'own_key' {
  if (!slug) return 'unknown';
  if (slug === 'norva') return 'managed';
  if (slug === 'openai-codex') return 'codex';
  return 'own_key';
}

const asText = (value: unknown): string =>
  typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '';

type JsonFields = { code: string; type: string; message: string; requestId: string; status: string };

function extractErrorJson(text: string): JsonFields {
  const fields: JsonFields = { code: '', type: '', message: '', requestId: '', status: '' };
  const brace = text.indexOf('{');
  if (brace >= 0) {
    try {
      const parsed: unknown = JSON.parse(text.slice(brace));
      if (isPlainObject(parsed)) {
        const resp = isPlainObject(parsed.response) ? parsed.response : null;
        const err = resp && isPlainObject(resp.error) ? resp.error : isPlainObject(parsed.error) ? parsed.error : null;
        if (err) {
          fields.code = asText(err.code);
          fields.type = asText(err.type);
          fields.message = asText(err.message);
          fields.status = asText(resp?.status ?? parsed.status);
          fields.requestId = asText(resp?.request_id ?? parsed.request_id);
          return fields;
        }
      }
    } catch {
      // fall back to searching the text
    }
  }
  const literal = (name: string) => {
    const match = new RegExp(`"${name}"\\s*:\\s*"((?:[^"\\\\]|\\\\.)*)"`, 'i').exec(text);
    if (!match) return '';
    try {
      return JSON.parse(`"${match[1]}"`) as string;
    } catch {
      return match[1];
    }
  };
  fields.code = literal('code');
  fields.type = literal('type');
  fields.message = literal('message');
  fields.requestId = literal('request_id');
  return fields;
}

// A call asked more than once ends its line with how often the failure that
// ended it came and what the earlier attempts met: "<last failure> (on all 3
// attempts)", "<last failure> (on the last 2 attempts, after 1 earlier
// attempt: ...)", "<last failure> (after N earlier attempts: ...)". A line
// without a code (a record from before codes) is read up to that ending, so
// that its card names the last failure's provider and status.
const earlierAttempts = /\s+\((?:on all \d+ attempts|(?:on the last \d+ attempts, )?after \d+ earlier attempts?: [\s\S]*)\)$/;

export function parseApiError(input: string): ParsedApiError {
  const t = input.replace(/^\s*API error:\s*/i, '').trim().replace(earlierAttempts, '');
  const segments = t.split(/\s+\|\s+/);
  const first = segments[0] ?? '';
  let name = '';
  const apiMatch = /^(.+?)\s+API error$/i.exec(first);
  const requestMatch = /^(.+?)\s+(?:Responses|Chat Completions|Messages?) request failed(?::|$)/i.exec(first);
  // A transport failure names the provider by its label: "<label>: HTTP
  // request failed: ..." or "... timed out: ...".
  const transportMatch = /^([a-z][a-z0-9-]*): HTTP request (?:failed|timed out)\b/i.exec(first);
  if (apiMatch) name = apiMatch[1];
  else if (requestMatch) name = requestMatch[1];
  else if (transportMatch) name = transportMatch[1];
  else name = guessProviderFromUrl(t);

  const segmentFields: Record<string, string> = {};
  for (const segment of segments.slice(1)) {
    const eq = segment.indexOf('=');
    if (eq <= 0) continue;
    const fieldKey = segment.slice(0, eq).trim().toLowerCase();
    if (!(fieldKey in segmentFields)) segmentFields[fieldKey] = segment.slice(eq + 1).trim();
  }
  const json = extractErrorJson(t);
  const statusText = segmentFields.status || json.status || '';
  const statusMatch = /^\d+/.exec(statusText);
  // A code the body gave as null (an older line wrote "code=null") is none.
  const given = (text: string) => (text === 'null' ? '' : text);
  const code = given(segmentFields.code || json.code);
  const type = given(segmentFields.type || json.type);
  const message = segmentFields.message || json.message;
  const requestId = segmentFields.request_id || json.requestId;
  const detail = message || t;
  return {
    provider: providerDisplayName(name),
    providerSlug: providerSlug(name),
    status: statusMatch ? Number.parseInt(statusMatch[0], 10) : null,
    statusText,
    code,
    type,
    message,
    detail,
    requestId,
  };
}

// The provider cards, by the code of the failure that ended the call (the
// back end's llm/failure.h): what happened and what the person can do.
type Card = { title: string; message: string };
const modelCards: Record<string, Card> = {
  'model.model_not_activated': { title: 'task.apiErrorModelNotActivatedTitle', message: 'task.apiErrorModelNotActivated' },
  'model.authentication_error': { title: 'task.apiErrorAuthTitle', message: 'task.apiErrorAuth' },
  'model.usage_limit_reached': { title: 'task.apiErrorUsageLimitTitle', message: 'task.apiErrorUsageLimit' },
  'model.insufficient_quota': { title: 'task.apiErrorBalanceTitle', message: 'task.apiErrorBalance' },
  'model.permission_denied': { title: 'task.apiErrorForbiddenTitle', message: 'task.apiErrorForbidden' },
  // A request longer than the model takes: asking again cannot help, a
  // shorter one or a new task can.
  'model.context_length_exceeded': { title: 'task.apiErrorContextTooLongTitle', message: 'task.apiErrorContextTooLong' },
  'model.server_is_overloaded': { title: 'task.apiErrorOverloadedTitle', message: 'task.apiErrorOverloaded' },
  'model.rate_limit_error': { title: 'task.apiErrorRateLimitTitle', message: 'task.apiErrorRateLimit' },
  'model.service_unavailable': { title: 'task.apiErrorUnavailableTitle', message: 'task.apiErrorUnavailable' },
  'model.network_timeout': { title: 'task.apiErrorTimeoutTitle', message: 'task.apiErrorTimeout' },
  'model.network_connect_error': { title: 'task.apiErrorNetworkTitle', message: 'task.apiErrorNetwork' },
  // The service answered, and the connection broke off before its reply was whole.
  'model.connection_lost': { title: 'task.apiErrorConnectionLostTitle', message: 'task.apiErrorConnectionLost' },
  'model.api_error': { title: 'task.apiErrorGenericTitle', message: 'task.apiErrorGeneric' },
};

const ownKeyVariants = new Set([
  'task.apiErrorAuth',
  'task.apiErrorBalance',
  'task.apiErrorUsageLimit',
  'task.apiErrorForbidden',
  'task.apiErrorModelNotActivated',
  'task.apiErrorRateLimit',
]);

function chooseApiMessage(key: string, kind: string, provider: string): string {
  let chosen = key;
  if (kind === 'own_key' && ownKeyVariants.has(key)) chosen = `${key}OwnKey`;
  else if (kind === 'managed' && key === 'task.apiErrorAuth') chosen = 'task.preflightAuth';
  return translate(chosen, { provider });
}

// Whether a coded failure is a model call's, which its card says.
export function isModelFailure(coded: Coded | null | undefined): coded is Coded {
  return Boolean(coded && modelCards[coded.code]);
}

function codedNotice(coded: Coded, card: Card): Notice {
  const { params } = coded;
  const label = typeof params.provider === 'string' ? params.provider : '';
  const status = typeof params.status === 'number' ? params.status : null;
  const vendor = typeof params.vendor_code === 'string' ? params.vendor_code : '';
  const requestId = typeof params.request_id === 'string' ? params.request_id : '';
  const attempts = typeof params.attempts === 'number' ? params.attempts : 1;
  // The provider's own code where it gave one; else the kind, a server
  // fault by its status.
  const shownCode = vendor || (coded.code === 'model.service_unavailable' && status !== null ? `http_${status}` : coded.code.replace(/^model\./, ''));
  const meta = [
    translate('task.errorCode', { code: shownCode }),
    status !== null ? `HTTP ${status}` : '',
    requestId ? translate('task.apiErrorRequestId', { id: requestId }) : '',
    attempts > 1 ? translate('task.apiErrorAttempts', { count: attempts }) : '',
  ].filter(Boolean);
  return {
    title: translate(card.title),
    message: chooseApiMessage(card.message, providerKind(providerSlug(label)), providerDisplayName(label)),
    meta: meta.join(' · '),
    fingerprint: requestId || [label, status ?? '', shownCode, coded.code].join(':'),
  };
}

// A model call's failure: its card from the failure's code. A record written
// before failures had codes gets the plain card, its provider and status
// read from the line.
export function apiErrorNotice(text: string, coded: Coded | null = null): Notice {
  if (isModelFailure(coded)) return codedNotice(coded, modelCards[coded.code]);
  const s = parseApiError(text);
  const shownCode = s.code || s.type || 'api_error';
  const meta = [
    translate('task.errorCode', { code: shownCode }),
    s.status !== null ? `HTTP ${s.status}` : '',
    s.requestId ? translate('task.apiErrorRequestId', { id: s.requestId }) : '',
  ].filter(Boolean);
  return {
    title: translate('task.apiErrorGenericTitle'),
    message: chooseApiMessage('task.apiErrorGeneric', providerKind(s.providerSlug), s.provider),
    meta: meta.join(' · '),
    fingerprint: s.requestId || [s.provider, s.statusText, shownCode, s.detail].join(':'),
  };
}

export function isApiErrorText(text: string): boolean {
  return /\bAPI error\b|(?:Responses|Chat Completions|Messages?) request failed|error sending request for url|stream ended without response\.completed|model output was truncated|usage_limit_reached|server_is_overloaded/i.test(
    text,
  );
}
