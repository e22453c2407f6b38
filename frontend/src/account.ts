// The account control: the sign-in button or account chip in the top bar and
// its popover (SMS and Google sign-in, linking Google, the model picker, sign-out).
// The back end keeps the device credential; the page only sees the account record.
import { invoke, listen, type Unlisten } from './bridge';
import { escapeHtml } from './html';
import { translate } from './i18n';
import { errorText, type ShellContext } from './types';

export type AuthSession = {
  logged_in: boolean;
  user_id: string;
  phone: string;
  email: string;
  device_id: string;
  cloud_available?: boolean;
};

export type SmsChallenge = { challenge_id: string; expires_in_seconds: number; retry_after_seconds: number };

type AuthPhase = 'loading' | 'idle' | 'google' | 'sending' | 'verifying' | 'logging_out';

const signedOutSession: AuthSession = { logged_in: false, user_id: '', phone: '', email: '', device_id: '' };

const state = {
  open: false,
  phase: 'loading' as AuthPhase,
  session: { ...signedOutSession } as AuthSession,
  challenge: null as SmsChallenge | null,
  phone: '',
  code: '',
  resendAt: 0,
  error: '',
  ticker: null as ReturnType<typeof setInterval> | null,
  phonePanel: false,
  googleBrowserOpened: false,
};

type Callbacks = { onOpen: () => void; onAccountChanged: () => Promise<void> | void };
let rerender: () => void = () => undefined;
let callbacks: Callbacks = { onOpen: () => undefined, onAccountChanged: () => undefined };

// ---- phone numbers ----

export function normalizePhone(text: string): string {
  const bare = text.replace(/[\s()-]/g, '');
  if (bare.startsWith('+86')) return bare.slice(3);
  if (bare.length === 13 && bare.startsWith('86')) return bare.slice(2);
  return bare;
}

export function isValidPhone(text: string): boolean {
  return /^1[3-9]\d{9}$/.test(normalizePhone(text));
}

export function formatPhone(text: string): string {
  const digits = normalizePhone(text);
  if (digits.length !== 11) return text;
  return `+86 ${digits.slice(0, 3)} ${digits.slice(3, 7)} ${digits.slice(7)}`;
}

export function maskPhone(text: string): string {
  const digits = normalizePhone(text);
  if (digits.length !== 11) return text;
  return `${digits.slice(0, 3)}****${digits.slice(7)}`;
}

export function resendSecondsLeft(now = Date.now()): number {
  return Math.max(0, Math.ceil((state.resendAt - now) / 1000));
}

const errorRows: [string[], string][] = [
  [['google login is not configured'], 'auth.googleNotConfigured'],
  [['failed to open google login browser'], 'auth.googleBrowserFailed'],
  [['google login timed out'], 'auth.googleTimeout'],
  [['already linked', 'already has a google'], 'auth.googleConflict'],
  [['google'], 'auth.googleFailed'],
  [['invalid mainland china phone'], 'auth.invalidPhone'],
  [['too frequently', '429'], 'auth.tooFrequent'],
  [['invalid sms code'], 'auth.invalidCode'],
  [['expired'], 'auth.expiredCode'],
  [['already used'], 'auth.usedCode'],
  [['too many verification'], 'auth.tooManyAttempts'],
  [['server url is not configured'], 'auth.serverNotConfigured'],
];

export function authErrorKey(error: unknown): string {
  const text = errorText(error).toLowerCase();
  return errorRows.find(([tests]) => tests.some((test) => text.includes(test)))?.[1] ?? 'auth.requestFailed';
}

export function authErrorMessage(error: unknown): string {
  return translate(authErrorKey(error));
}

// ---- state ----

function toSession(value: unknown): AuthSession {
  const record = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  const text = (field: string) => (typeof record[field] === 'string' ? (record[field] as string) : '');
  const session: AuthSession = {
    logged_in: record.logged_in === true,
    user_id: text('user_id'),
    phone: text('phone'),
    email: text('email'),
    device_id: text('device_id'),
  };
  if (typeof record.cloud_available === 'boolean') session.cloud_available = record.cloud_available;
  return session;
}

export async function loadSession(): Promise<void> {
  state.phase = 'loading';
  try {
    state.session = toSession(await invoke('auth_session'));
    state.error = '';
  } catch (error) {
    console.error('auth_session failed:', error);
    state.session = { ...signedOutSession };
    state.error = translate('auth.sessionLoadFailed');
  } finally {
    state.phase = 'idle';
  }
}

export function isLoggedIn(): boolean {
  return state.session.logged_in === true;
}

// The back end says so when no cloud service address is configured; there is
// then no account to sign in to.
export function cloudAvailable(): boolean {
  return state.session.cloud_available !== false;
}

export function isOpen(): boolean {
  return state.open;
}

function busyWithSignIn(): boolean {
  return state.challenge !== null || state.phase === 'google';
}

// A pending code or a running Google sign-in must not be lost to a relaunch.
export function signInInProgress(): boolean {
  return busyWithSignIn() || state.phase === 'sending' || state.phase === 'verifying';
}

export function closePopover(): boolean {
  if (!state.open) return false;
  state.open = false;
  if (!busyWithSignIn()) state.phonePanel = false;
  stopResendCountdown();
  return true;
}

function resetSignInForm(): void {
  state.challenge = null;
  state.code = '';
  state.resendAt = 0;
  state.phonePanel = false;
  stopResendCountdown();
}

// ---- markup ----

const googleLogoUrl = new URL('./assets/logo-google.svg', import.meta.url).href;

function renderGoogleWaiting(): string {
  return `<div class="auth-form" role="status"><p class="t-small subtle auth-copy">${escapeHtml(
    translate(state.googleBrowserOpened ? 'auth.googleWaiting' : 'auth.googlePreparing'),
  )}</p><button type="button" id="auth-google-cancel" class="auth-text-button">${escapeHtml(
    translate('auth.googleCancel'),
  )}</button></div>`;
}

function renderPhoneForm(): string {
  const sending = state.phase === 'sending';
  return `<div><p class="settings-group-label">${escapeHtml(translate('auth.loginTitle'))}</p><form id="auth-phone-form" class="auth-form"><div class="auth-phone-row"><span class="auth-country-code t-mono">+86</span><input id="auth-phone" class="input-field auth-input" type="tel" inputmode="numeric" autocomplete="tel-national" aria-label="${escapeHtml(
    translate('auth.phone'),
  )}" maxlength="13" placeholder="138 0000 0000" value="${escapeHtml(normalizePhone(state.phone))}"${
    sending ? ' disabled' : ''
  } /></div><button type="submit" class="btn-primary auth-full-button"${sending ? ' disabled' : ''}>${escapeHtml(
    translate(sending ? 'auth.sending' : 'auth.sendCode'),
  )}</button></form></div>`;
}

function renderCodeForm(): string {
  const sending = state.phase === 'sending';
  const busy = sending || state.phase === 'verifying';
  const seconds = resendSecondsLeft();
  return `<div><p class="settings-group-label">${escapeHtml(translate('auth.enterCode'))}</p><p class="t-small subtle auth-copy">${escapeHtml(
    translate('auth.codeSent', { phone: formatPhone(state.phone) }),
  )}</p><form id="auth-code-form" class="auth-form"><input id="auth-code" class="input-field auth-input auth-code-input" type="text" inputmode="numeric" autocomplete="one-time-code" aria-label="${escapeHtml(
    translate('auth.code'),
  )}" maxlength="6" placeholder="000000" value="${escapeHtml(state.code)}"${busy ? ' disabled' : ''} /><button type="submit" class="btn-primary auth-full-button"${
    busy ? ' disabled' : ''
  }>${escapeHtml(translate(state.phase === 'verifying' ? 'auth.verifying' : 'auth.login'))}</button></form><div class="auth-secondary-actions"><button type="button" id="auth-change-phone" class="auth-text-button"${
    sending ? ' disabled' : ''
  }>${escapeHtml(translate('auth.changePhone'))}</button><button type="button" id="auth-resend" class="auth-text-button"${
    seconds > 0 || sending ? ' disabled' : ''
  }>${escapeHtml(seconds > 0 ? translate('auth.resendCountdown', { seconds }) : translate('auth.resend'))}</button></div></div>`;
}

function renderLoginOptions(): string {
  const disabled = state.phase !== 'idle' ? ' disabled' : '';
  const expanded = state.phonePanel || state.challenge !== null;
  return `<div class="auth-login-options"><button type="button" id="auth-google-login" class="btn-ghost auth-login-option"${disabled}><img src="${escapeHtml(
    googleLogoUrl,
  )}" width="20" height="20" alt="" /><span>${escapeHtml(
    translate('auth.googleLogin'),
  )}</span></button><button type="button" id="auth-start-login" class="btn-ghost auth-login-option" aria-expanded="${expanded}"${disabled}>${escapeHtml(
    translate('auth.phoneLogin'),
  )}</button></div>${expanded ? `<div class="auth-expanded-panel">${state.challenge ? renderCodeForm() : renderPhoneForm()}</div>` : ''}`;
}

function renderSignedInPanel(picker: string): string {
  let html = `<section class="auth-model-picker">${picker}</section>`;
  if (state.phase === 'google') html += renderGoogleWaiting();
  else if (!state.session.email) {
    html += `<button type="button" id="auth-google-link" class="auth-text-button"${state.phase !== 'idle' ? ' disabled' : ''}>${escapeHtml(
      translate('auth.googleLink'),
    )}</button>`;
  }
  html += `<div class="auth-session-actions"><button type="button" id="auth-logout" class="auth-text-button"${
    state.phase !== 'idle' ? ' disabled' : ''
  }>${escapeHtml(translate(state.phase === 'logging_out' ? 'auth.loggingOut' : 'auth.logout'))}</button></div>`;
  return html;
}

// Without a cloud service there is nothing to sign in to: the popover offers
// the model picker and own-key settings with one line saying so.
function renderWithoutCloud(picker: string): string {
  return `<p class="t-small subtle auth-copy auth-no-cloud">${escapeHtml(translate('auth.noCloud'))}</p><section class="auth-model-picker">${picker}</section>`;
}

function accountLabel(): string {
  const session = state.session;
  if (session.phone) return maskPhone(session.phone);
  return session.email || translate('auth.title');
}

export function render(picker: string, options: { cloud: boolean } = { cloud: true }): string {
  const signedIn = isLoggedIn();
  const chip = signedIn || !options.cloud;
  const button = chip
    ? `<button type="button" id="auth-toggle" class="badge badge-button auth-chip" aria-label="${escapeHtml(
        translate('auth.accountAria'),
      )}" aria-expanded="${state.open}"><i class="badge-dot badge-dot-ink" aria-hidden="true"></i><span class="badge-text">${escapeHtml(
        signedIn ? accountLabel() : translate('auth.title'),
      )}</span></button>`
    : `<button type="button" id="auth-toggle" class="btn-ghost auth-sign-in" aria-label="${escapeHtml(
        translate('auth.loginAria'),
      )}" aria-expanded="${state.open}"><span class="badge-text">${escapeHtml(translate('auth.signIn'))}</span></button>`;
  let popover = '';
  if (state.open) {
    let body: string;
    if (state.phase === 'loading') body = `<p class="t-small subtle auth-copy">${escapeHtml(translate('common.loading'))}</p>`;
    else if (signedIn) body = renderSignedInPanel(picker);
    else if (!options.cloud) body = renderWithoutCloud(picker);
    else body = state.phase === 'google' ? renderGoogleWaiting() : renderLoginOptions();
    if (state.error) body += `<p class="t-small result-error auth-error" role="alert">${escapeHtml(state.error)}</p>`;
    popover = `<div class="topbar-popover auth-popover" role="dialog" aria-label="${escapeHtml(translate('auth.title'))}">${body}</div>`;
  }
  return `<div class="auth-menu">${button}${popover}</div>`;
}

// ---- actions ----

async function accountChanged(): Promise<void> {
  try {
    await callbacks.onAccountChanged();
  } catch (error) {
    console.error('account refresh failed:', error);
  }
}

export async function requestSmsCode(): Promise<void> {
  if (state.phase !== 'idle') return;
  if (!isValidPhone(state.phone)) {
    state.error = translate('auth.invalidPhone');
    rerender();
    return;
  }
  state.phase = 'sending';
  state.error = '';
  rerender();
  try {
    const challenge = await invoke<SmsChallenge>('auth_sms_send', { phone: state.phone });
    state.challenge = challenge;
    state.code = '';
    state.resendAt = Date.now() + Math.max(0, Number(challenge?.retry_after_seconds) || 0) * 1000;
  } catch (error) {
    console.error('auth_sms_send failed:', error);
    state.error = authErrorMessage(error);
  } finally {
    state.phase = 'idle';
    rerender();
  }
}

export async function verifySmsCode(): Promise<void> {
  if (!state.challenge || state.phase !== 'idle') return;
  if (!/^\d{6}$/.test(state.code)) {
    state.error = translate('auth.invalidCodeFormat');
    rerender();
    return;
  }
  state.phase = 'verifying';
  state.error = '';
  rerender();
  try {
    const session = await invoke('auth_sms_verify', {
      challengeId: state.challenge.challenge_id,
      phone: state.phone,
      code: state.code,
    });
    state.session = toSession(session);
    resetSignInForm();
    await accountChanged();
  } catch (error) {
    console.error('auth_sms_verify failed:', error);
    state.error = authErrorMessage(error);
  } finally {
    state.phase = 'idle';
    rerender();
  }
}

export async function startGoogleLogin(link: boolean): Promise<void> {
  if (state.phase !== 'idle') return;
  state.phase = 'google';
  state.googleBrowserOpened = false;
  state.error = '';
  rerender();
  let unlisten: Unlisten | null = null;
  try {
    unlisten = await listen('auth-google-browser-opened', () => {
      state.googleBrowserOpened = true;
      rerender();
    });
  } catch (error) {
    console.error('auth-google-browser-opened subscription failed:', error);
  }
  try {
    const session = await invoke('auth_google_login', { link });
    state.session = toSession(session);
    resetSignInForm();
    await accountChanged();
  } catch (error) {
    if (!errorText(error).toLowerCase().includes('google login cancelled')) {
      state.error = authErrorMessage(error);
      state.open = true;
      if (!isLoggedIn()) state.phonePanel = true;
    }
  } finally {
    unlisten?.();
    state.phase = 'idle';
    rerender();
  }
}

export async function signOut(): Promise<void> {
  if (state.phase !== 'idle') return;
  state.phase = 'logging_out';
  state.error = '';
  rerender();
  try {
    await invoke('auth_logout');
  } catch (error) {
    console.error('auth_logout failed:', error);
    state.error = authErrorMessage(error);
  }
  // The back end removes the stored sign-in before it reports a failed
  // service call, so the page signs out either way.
  state.session = { ...signedOutSession, cloud_available: state.session.cloud_available };
  if (state.session.cloud_available === undefined) delete state.session.cloud_available;
  state.phonePanel = false;
  state.phase = 'idle';
  await accountChanged();
  rerender();
}

export function stopResendCountdown(): void {
  if (state.ticker) clearInterval(state.ticker);
  state.ticker = null;
}

export function startResendCountdown(): void {
  stopResendCountdown();
  if (resendSecondsLeft() === 0) return;
  state.ticker = setInterval(() => {
    const button = document.getElementById('auth-resend') as HTMLButtonElement | null;
    if (!button) {
      stopResendCountdown();
      return;
    }
    const seconds = resendSecondsLeft();
    button.disabled = seconds > 0;
    button.textContent = seconds > 0 ? translate('auth.resendCountdown', { seconds }) : translate('auth.resend');
    if (seconds === 0) stopResendCountdown();
  }, 1000);
}

export function bind(context: ShellContext, next: Callbacks): void {
  rerender = context.rerender;
  callbacks = next;
  document.getElementById('auth-toggle')?.addEventListener('click', () => {
    if (!state.open) callbacks.onOpen();
    state.open = !state.open;
    if (!state.open) closeAndKeep();
    state.error = '';
    context.rerender();
  });
  if (!state.open) return;
  const on = (id: string, type: string, handler: (event: Event) => void) =>
    document.getElementById(id)?.addEventListener(type, handler);
  on('auth-google-login', 'click', () => void startGoogleLogin(false));
  on('auth-google-link', 'click', () => void startGoogleLogin(true));
  on('auth-google-cancel', 'click', () => {
    invoke('auth_google_cancel').catch((error) => {
      console.error('auth_google_cancel failed:', error);
      state.error = translate('auth.requestFailed');
      context.rerender();
    });
  });
  if (isLoggedIn()) {
    on('auth-logout', 'click', () => void signOut());
    return;
  }
  on('auth-start-login', 'click', () => {
    state.phonePanel = !state.phonePanel;
    state.error = '';
    context.rerender();
  });
  on('auth-phone', 'input', (event) => {
    state.phone = (event.target as HTMLInputElement).value;
    state.error = '';
  });
  on('auth-phone-form', 'submit', (event) => {
    event.preventDefault();
    void requestSmsCode();
  });
  on('auth-code', 'input', (event) => {
    const field = event.target as HTMLInputElement;
    const digits = field.value.replace(/\D/g, '').slice(0, 6);
    if (digits !== field.value) field.value = digits;
    state.code = digits;
    state.error = '';
  });
  on('auth-code-form', 'submit', (event) => {
    event.preventDefault();
    void verifySmsCode();
  });
  on('auth-change-phone', 'click', () => {
    state.challenge = null;
    state.phonePanel = true;
    state.code = '';
    state.error = '';
    state.resendAt = 0;
    stopResendCountdown();
    context.rerender();
  });
  on('auth-resend', 'click', () => void requestSmsCode());
  if (state.challenge) startResendCountdown();
}

// Closing by the account button itself follows the same rule as closing from outside.
function closeAndKeep(): void {
  state.open = true;
  closePopover();
}

export function resetAccountForTests(): void {
  stopResendCountdown();
  Object.assign(state, {
    open: false,
    phase: 'loading',
    session: { ...signedOutSession },
    challenge: null,
    phone: '',
    code: '',
    resendAt: 0,
    error: '',
    ticker: null,
    phonePanel: false,
    googleBrowserOpened: false,
  });
}
