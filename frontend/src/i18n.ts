import { textCatalogue } from './catalogue';

export type Language = 'zh' | 'en';

const languageKey = 'norva-language';
const timezoneKey = 'norva-timezone';

export const supportedLanguages: Language[] = ['zh', 'en'];

function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function isLanguage(value: unknown): value is Language {
  return value === 'zh' || value === 'en';
}

let language: Language = 'zh';
let timezone: string | null = null;

export function loadLocalePreferences(): void {
  const storedLanguage = readStorage(languageKey);
  language = isLanguage(storedLanguage) ? storedLanguage : 'zh';
  const storedZone = readStorage(timezoneKey);
  timezone = storedZone && storedZone !== 'system' ? storedZone : null;
}
loadLocalePreferences();

export function getLanguage(): Language {
  return language;
}

export function currentLocale(): string {
  return language === 'zh' ? 'zh-CN' : 'en';
}

export function applyDocumentLanguage(): void {
  document.documentElement.setAttribute('lang', currentLocale());
  document.documentElement.setAttribute('data-language', language);
}

export function setLanguage(next: Language): void {
  language = next;
  try {
    window.localStorage.setItem(languageKey, next);
  } catch {
    // The choice holds until the window closes.
  }
  applyDocumentLanguage();
}

export function getTimezone(): string {
  return timezone ?? 'system';
}

export function setTimezone(zone: string): void {
  try {
    if (!zone || zone === 'system') {
      timezone = null;
      window.localStorage.removeItem(timezoneKey);
    } else {
      timezone = zone;
      window.localStorage.setItem(timezoneKey, zone);
    }
  } catch {
    // Storage failures leave the in-memory preference in force.
  }
}

export type TextParams = Record<string, string | number>;

export function translate(key: string, params?: TextParams): string {
  const entry = textCatalogue[key];
  if (!entry) throw new Error(`missing text: ${key}`);
  let text = entry[language];
  if (params) {
    for (const [name, value] of Object.entries(params)) {
      text = text.split(`{${name}}`).join(String(value));
    }
  }
  return text;
}

const statusLabels: Record<string, { en: string; zh: string }> = {
  queued: { en: 'queued', zh: '排队中' },
  running: { en: 'running', zh: '运行中' },
  completed: { en: 'completed', zh: '已完成' },
  failed: { en: 'failed', zh: '失败' },
  cancelled: { en: 'cancelled', zh: '已取消' },
  interrupted: { en: 'interrupted', zh: '已中断' },
};

export function statusLabel(status: string): string {
  return statusLabels[status]?.[language] ?? status;
}

// The sites whose login wait asks the person to sign in ("<site>_login_required",
// sent when the wait starts; Instagram's is also what older tasks stored).
const signInSites: Record<string, () => string> = {
  xhs: () => translate('platform.xhs'),
  dy: () => translate('platform.dy'),
  x: () => 'X',
  instagram: () => 'Instagram',
  tiktok: () => 'TikTok',
  linkedin: () => 'LinkedIn',
};

// The causes a failed browser start or recovery names, as the launcher words them.
export function localizeBrowserCause(cause: string): string {
  const trimmed = cause.trim();
  let match = /^browser profile (.+) is already in use by another browser; close it and retry$/.exec(trimmed);
  if (match) return translate('task.browserProfileInUse', { dir: match[1] });
  match = /^browser profile (.+) is locked by a browser on another computer \((.+)\); close it there and retry$/.exec(trimmed);
  if (match) return translate('task.browserProfileElsewhere', { dir: match[1], host: match[2] });
  const launch = /^(?:isolated profile browser|managed chrome) launch failed: /.exec(trimmed);
  const rest = launch ? trimmed.slice(launch[0].length) : trimmed;
  if (rest === 'the browser exited before it opened its debugging port') return translate('task.browserExitedEarly');
  match = /^the browser (.+) exited before it opened its debugging port$/.exec(rest);
  if (match) return translate('task.browserProgramExitedEarly', { program: match[1] });
  if (rest === 'the browser did not open its debugging port in time') return translate('task.browserPortTimeout');
  match = /^chrome not found: NORVA_CHROME_EXECUTABLE=(.+) is not an executable file$/.exec(rest);
  if (match) return translate('task.browserNotExecutable', { path: match[1] });
  if (/^chrome not found: install /.test(rest)) return translate('task.browserNotFound');
  return localizeNorvaError(trimmed);
}

// The part of a text that says a browser norva starts itself could not
// start, from where the launcher's words begin; null for any other text.
export function browserLaunchFailure(text: string): string | null {
  const at = text.search(/isolated profile browser launch failed: |managed chrome launch failed: |chrome not found: /);
  return at < 0 ? null : text.slice(at).trim();
}

// The launch failure a browser state names: its own reason, or, while a
// launch is tried again, the last one that failed.
export function lastLaunchFailure(status: { reason?: unknown; last_launch_failure?: unknown }): unknown {
  return typeof status.reason === 'string' && browserLaunchFailure(status.reason) ? status.reason : status.last_launch_failure;
}

// What the shell says under the connect control while the last attempt to
// start the browser failed; null when the browser's state names no such failure.
export function browserLaunchNotice(reason: unknown): string | null {
  const failure = typeof reason === 'string' ? browserLaunchFailure(reason) : null;
  return failure ? translate('chrome.launchFailed', { cause: localizeBrowserCause(failure) }) : null;
}

// Errors norva itself words (the browser connection, the public-web policy,
// the tool dispatch), in the window's language; what the browser or the
// system said stays quoted as it came. Any other text is returned unchanged.
const norvaErrors: [RegExp, string, string[]][] = [
  [/^CDP session is closed$/, 'task.cdpClosed', []],
  [/^CDP session closed while waiting for: (.+)$/, 'task.cdpClosedWaiting', ['method']],
  [/^CDP command timed out: (.+)$/, 'task.cdpTimedOut', ['method']],
  [/^CDP transport is unhealthy after a command timeout: (.+)$/, 'task.cdpUnhealthy', ['method']],
  [/^CDP command failed \(([^)]+)\): ([\s\S]+)$/, 'task.cdpRefused', ['method', 'message']],
  [/^CDP websocket connect failed \([^)]*\): ([\s\S]+)$/, 'task.cdpConnectFailed', ['cause']],
  [/^could not resolve URL host: timed out \(the name could not be resolved on this machine; [^)]*\)$/, 'task.hostLookupTimedOut', []],
  [/^could not resolve URL host: ([\s\S]+?) \(the name could not be resolved on this machine; [^)]*\)$/, 'task.hostUnresolved', ['cause']],
  [/^URL host did not resolve$/, 'task.hostDidNotResolve', []],
  [/^URL host resolves to a private or local network address$/, 'task.hostPrivate', []],
  [/^private and local network addresses are blocked$/, 'task.addressBlocked', []],
  [/^local and internal hosts are blocked$/, 'task.localHostBlocked', []],
  [/^only public http and https URLs are supported$/, 'task.onlyPublicWeb', []],
  [/^invalid URL: ([\s\S]+)$/, 'task.invalidUrl', ['cause']],
  [/^blocked page (\S+): ([\s\S]+); the tab was reset to about:blank$/, 'task.pageBlocked', ['url', 'reason']],
  [/^Unknown tool '([^']+)'$/, 'task.unknownTool', ['name']],
  [/^Tool '([^']+)' is not currently available$/, 'task.toolUnavailable', ['name']],
  [/^cancelled$/, 'task.toolCancelled', []],
  [/^tool skipped because recovery already failed: ([\s\S]+)$/, 'task.toolSkipped', ['reason']],
  [/^the command ended with exit code (-?\d+)$/, 'task.toolExitCode', ['code']],
  [/^the command ended with exit code (-?\d+): ([\s\S]+)$/, 'task.toolExitCodeSaid', ['code', 'said']],
  // A tool's checks of its arguments.
  [/^missing required argument: (\S+)$/, 'task.argumentMissing', ['name']],
  [/^(?:missing (\w+)|(\w+) is required)$/, 'task.argumentMissing', ['name', 'name']],
  [/^navigate_site requires an HTTPS URL without credentials$/, 'task.navigateNeedsHttps', []],
  [/^(\w+) requires (?:a |an )?(?:non-empty )?`([^`]+)`$/, 'task.toolNeedsArgument', ['tool', 'name']],
  [/^(\w+) `([^`]+)` must be an object$/, 'task.argumentsNotObject', ['tool', 'name']],
  [/^arguments were not valid JSON: ([\s\S]+?)\. The arguments as written: ([\s\S]*)$/, 'task.argumentsNotJsonCause', ['cause', 'raw']],
  [/^arguments were not valid JSON\. The arguments as written: ([\s\S]*)$/, 'task.argumentsNotJson', ['raw']],
  // publish_artifact's refusals.
  [/^([\s\S]+) is norva's own record of the run \(([^)]+)\), written by norva at the run's end; publish your file under another name$/, 'task.publishOwnRecord', ['path', 'record']],
  [/^([\s\S]+) is empty, which is no deliverable; write the file's content first, then publish it$/, 'task.publishEmpty', ['path']],
  [/^artifact source must be a regular file and cannot be a symbolic link: ([\s\S]+)$/, 'task.publishNotRegular', ['path']],
  [/^artifact source is outside the current conversation: ([\s\S]+)$/, 'task.publishOutside', ['path']],
  [/^artifact source has more than one hard link and cannot be published: ([\s\S]+)$/, 'task.publishHardLink', ['path']],
  [/^an artifact named `([^`]+)` is already published for this turn$/, 'task.publishDuplicate', ['name']],
  [/^could not (?:inspect|open|resolve) artifact source ([\s\S]+?): ([^:]+)$/, 'task.publishUnreadable', ['path', 'cause']],
  [/^artifact source (?:changed while publishing|is no longer a regular file|changed while validating its output): ([\s\S]+)$/, 'task.publishChanged', ['path']],
  // The HTTP client's failures name the request once; a browser's debugging
  // address is said as such. An older record named the request twice.
  [/^(?:GET \S+: )?HTTP request failed: \S+ https?:\/\/([^/\s]+)\/json\/version: ([\s\S]+)$/, 'task.browserEndpointUnreachable', ['host', 'cause']],
  [/^HTTP request failed: (\S+) (\S+?): ([\s\S]+)$/, 'task.httpFailed', ['method', 'url', 'cause']],
  [/^HTTP request timed out: (\S+) (\S+)$/, 'task.httpTimedOut', ['method', 'url']],
];

// A count of bytes as people read it, in the units the bounds themselves
// are written in (GiB, MiB, KiB), to the nearest of three figures (2.44 GiB
// for 2.441). A size that would round down to a whole unit is rounded up
// instead, so that a size past a bound (bounds are whole units) never reads
// as the bound itself: 2.01 GiB, not 2 GiB, for a little more than 2.
export function humanBytes(count: string): string {
  const bytes = Number(count);
  if (!Number.isSafeInteger(bytes) || bytes < 0) return translate('task.capBytes', { count });
  for (const [size, unit] of [[2 ** 30, 'GiB'], [2 ** 20, 'MiB'], [2 ** 10, 'KiB']] as const) {
    if (bytes < size) continue;
    const value = bytes / size;
    const places = value < 10 ? 2 : value < 100 ? 1 : 0;
    const scale = 10 ** places;
    let rounded = Math.round(value * scale) / scale;
    if (rounded === Math.floor(value) && value > rounded) rounded = Math.ceil(value * scale) / scale;
    const shown = rounded.toFixed(places).replace(/\.0+$|(\.\d*?)0+$/, '$1');
    return `${shown} ${unit}`;
  }
  return translate('task.capBytes', { count });
}

export function localizeNorvaError(text: string): string {
  const trimmed = text.trim();
  for (const [pattern, key, names] of norvaErrors) {
    const match = pattern.exec(trimmed);
    if (!match) continue;
    const params: TextParams = {};
    names.forEach((name, index) => {
      // Alternatives may fill one name from either of their groups.
      if (match[index + 1] !== undefined) params[name] = match[index + 1];
    });
    return translate(key, params);
  }
  return text;
}

// The row a site's login wait sends to ask the person to sign in.
export function isSignInRequest(text: string): boolean {
  const signIn = /^([a-z]+)_login_required$/.exec(text.trim().toLowerCase());
  return Boolean(signIn && signInSites[signIn[1]]);
}

export function localizeTaskError(text: string): string {
  const wrapped = /^\[task interrupted: ([\s\S]*)\]$/.exec(text.trim());
  const inner = wrapped ? wrapped[1] : text.trim();
  const recovery = /^browser connection lost and automatic recovery failed: ([\s\S]*)$/.exec(inner);
  if (recovery) return translate('task.browserRecoveryFailed', { cause: localizeBrowserCause(recovery[1]) });
  const noPage = /^browser connection lost while running (\S+), and the active page URL is unavailable$/.exec(inner);
  if (noPage) return translate('task.browserLostNoPage', { tool: noPage[1] });
  const probe = text.trim().toLowerCase();
  const signIn = /^([a-z]+)_login_required$/.exec(probe);
  const site = signIn ? signInSites[signIn[1]] : undefined;
  if (site) return translate('task.siteLogin', { site: site() });
  if (
    probe === 'app was closed before this task finished' ||
    probe === '[task interrupted: app was closed before this task finished]'
  ) {
    return translate('task.interruptedAppClosed');
  }
  return text;
}

export function formatTaskCount(count: number): string {
  if (language === 'zh') return `${count} 个任务`;
  return `${count} task${count === 1 ? '' : 's'}`;
}

export function formatStepCount(count: number): string {
  if (language === 'zh') return `${count} 步`;
  return `${count} step${count === 1 ? '' : 's'}`;
}

// Rounds half up at the given number of decimals without binary surprises (1.25 → 1.3).
function roundHalfUp(value: number, decimals: number): number {
  const factor = 10 ** decimals;
  return Math.round(Number((value * factor).toPrecision(12))) / factor;
}

export function formatCompactNumber(value: number): string {
  const compact = (quotient: number, suffix: string) => {
    const rounded = quotient < 100 ? roundHalfUp(quotient, 1) : roundHalfUp(quotient, 0);
    return `${String(rounded).replace(/\.0$/, '')}${suffix}`;
  };
  if (value > 1_000_000) return compact(value / 1_000_000, 'M');
  if (value > 1_000) return compact(value / 1_000, 'K');
  return new Intl.NumberFormat(currentLocale(), { maximumFractionDigits: 0 }).format(value);
}

function formatCost(cost: number, currency: string): string {
  const cents = Math.trunc(Number((cost * 100).toPrecision(12))) / 100;
  try {
    return new Intl.NumberFormat(currentLocale(), {
      style: 'currency',
      currency,
      minimumFractionDigits: 2,
      maximumFractionDigits: 2,
    }).format(cents);
  } catch {
    return `${cents.toFixed(2)} ${currency}`;
  }
}

export function formatUsage(
  inputTokens: number,
  outputTokens: number,
  cacheHitTokens: number | null = null,
  cacheWriteTokens = 0,
  cost: number | null = null,
  currency: string | null = null,
): string {
  const zh = language === 'zh';
  const input = formatCompactNumber(inputTokens);
  const output = formatCompactNumber(outputTokens);
  const parts = [zh ? `输入 ${input} / 输出 ${output} tokens` : `in ${input} / out ${output} tokens`];
  if (cacheHitTokens !== null) {
    let part = `${zh ? '缓存命中' : 'cache hit'} ${formatCompactNumber(cacheHitTokens)}`;
    if (inputTokens > 0) part += ` (${((cacheHitTokens / inputTokens) * 100).toFixed(1)}%)`;
    parts.push(part);
  }
  if (cacheWriteTokens > 0) {
    parts.push(`${zh ? '缓存写入' : 'cache write'} ${formatCompactNumber(cacheWriteTokens)}`);
  }
  if (cost !== null && currency) {
    parts.push(`${zh ? '估算' : 'est.'} ${formatCost(cost, currency)}`);
  }
  return parts.join(' · ');
}

const dayMs = 86_400_000;

// Making a formatter costs a hundred times more than using one, and the
// history draws two per task: formatters are kept per locale and options.
const dateTimeFormats = new Map<string, Intl.DateTimeFormat>();

function dateTimeFormat(options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const locale = currentLocale();
  const key = `${locale}\u0000${JSON.stringify(options)}`;
  let format = dateTimeFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, options);
    dateTimeFormats.set(key, format);
  }
  return format;
}

function startOfLocalDay(date: Date): number {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
}

export function formatDayLabel(date: Date): string {
  const now = new Date();
  const days = Math.round((startOfLocalDay(now) - startOfLocalDay(date)) / dayMs);
  if (days === 0) return translate('task.today');
  if (days === 1) return translate('task.yesterday');
  const options: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric' };
  if (date.getFullYear() !== now.getFullYear()) options.year = 'numeric';
  if (timezone) options.timeZone = timezone;
  try {
    return dateTimeFormat(options).format(date);
  } catch {
    delete options.timeZone;
    return dateTimeFormat(options).format(date);
  }
}

export function formatDateTime(timestamp: number | null | undefined): string {
  if (!timestamp) return '';
  const date = new Date(timestamp);
  const options: Intl.DateTimeFormatOptions = {
    hour: '2-digit',
    minute: '2-digit',
    hour12: language === 'en',
  };
  if (timezone) options.timeZone = timezone;
  let time: string;
  try {
    time = dateTimeFormat(options).format(date);
  } catch {
    delete options.timeZone;
    time = dateTimeFormat(options).format(date);
  }
  return `${formatDayLabel(date)} ${time}`;
}

export function formatDuration(ms: number): string {
  const seconds = Math.max(0, Math.round(ms / 1000));
  if (seconds < 60) return `${seconds}s`;
  if (seconds < 3600) {
    return `${Math.floor(seconds / 60)}m ${String(seconds % 60).padStart(2, '0')}s`;
  }
  const minutes = Math.floor(seconds / 60);
  return `${Math.floor(minutes / 60)}h ${String(minutes % 60).padStart(2, '0')}m`;
}
