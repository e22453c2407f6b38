// The account control. Sign-in views come with a later module; here the
// control reads the stored session and its popover holds the model picker.
import { invoke } from './bridge';
import { escapeHtml } from './html';
import { translate } from './i18n';
import type { ShellContext } from './types';

export type AuthSession = { logged_in: boolean; user_id?: string; phone?: string; email?: string; device_id?: string };

let session: AuthSession | null = null;
let sessionError = '';
let open = false;

export async function loadSession(): Promise<void> {
  try {
    session = await invoke<AuthSession>('auth_session');
    sessionError = '';
  } catch (error) {
    console.error('auth_session failed:', error);
    sessionError = translate('auth.sessionLoadFailed');
  }
}

export function isLoggedIn(): boolean {
  return session?.logged_in === true;
}

export function isOpen(): boolean {
  return open;
}

export function closePopover(): void {
  open = false;
}

export function render(accountConfig: string): string {
  const popover = open
    ? `<div class="topbar-popover auth-popover" role="dialog" aria-label="${escapeHtml(translate('auth.title'))}">
        ${sessionError ? `<p class="t-small result-error" role="alert">${escapeHtml(sessionError)}</p>` : ''}
        ${accountConfig}
      </div>`
    : '';
  return `<div class="auth-menu">
    <button type="button" id="auth-chip" class="badge badge-button auth-chip" aria-label="${escapeHtml(
      translate('auth.accountAria'),
    )}" aria-expanded="${open}"><span class="badge-text">${escapeHtml(translate('auth.title'))}</span></button>${popover}</div>`;
}

export function bind(
  context: ShellContext,
  callbacks: { onOpen: () => void; onAccountChanged: () => void },
): void {
  document.getElementById('auth-chip')?.addEventListener('click', () => {
    open = !open;
    if (open) callbacks.onOpen();
    context.rerender();
  });
}
