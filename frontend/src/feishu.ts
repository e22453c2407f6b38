// The Feishu dialog: sends one answer to Feishu, as a new document (opened in
// the system browser) or as a message to a group chat, and manages the
// Feishu accounts the back end's connector knows (choose, connect, reconnect,
// disconnect). Everything Feishu does runs in the back end; the dialog shows
// its results and its error texts as they come.
import { invoke, listen } from './bridge';
import { escapeHtml } from './html';
import { translate } from './i18n';
import { errorText, type ShellContext, type TaskRecord } from './types';

export type FeishuAccount = {
  profile: string;
  user_name: string | null;
  avatar_url: string | null;
  tenant_key: string | null;
  connected: boolean;
  active: boolean;
};

export type FeishuAccountIdentity = { profile: string; avatar_url: string | null; tenant_key: string | null };
export type FeishuStatus = {
  configured: boolean;
  connected: boolean;
  identity: string;
  profile: string;
  user_name: string | null;
  message: string | null;
};
export type FeishuChat = { chat_id: string; name: string; description: string | null };
export type FeishuExportResult = { document_id: string; url: string; title: string };
export type FeishuConnectProgress = { stage: string; state: string; url: string | null };

export type FeishuDialogState =
  | 'closed'
  | 'loading_accounts'
  | 'choose'
  | 'connecting'
  | 'exporting'
  | 'ready'
  | 'sending'
  | 'sent'
  | 'disconnecting'
  | 'confirm_disconnect'
  | 'error';

type Destination = 'document' | 'group' | null;
type FailureDestination = 'setup' | 'document' | 'chat';

export const connectAccountOption = '__connect_account__';
export const profileStorageKey = 'norva-feishu-profile';
export const lastChatStorageKey = 'norva-feishu-last-chat';
const accountListLimitMs = 10000;
const identityLimitMs = 8000;
const chatListLimitMs = 15000;

function initialDialog() {
  return {
    state: 'closed' as FeishuDialogState,
    returnState: 'choose' as FeishuDialogState,
    taskId: null as string | null,
    answer: '',
    destination: null as Destination,
    accounts: [] as FeishuAccount[],
    profile: '',
    exportResult: null as FeishuExportResult | null,
    chats: [] as FeishuChat[],
    // The chat chosen in the select: every redraw shows it again.
    chatId: '',
    chatsLoading: false,
    groupStatus: '',
    error: '',
    progress: '',
  };
}

export const feishuDialog = initialDialog();
export let operationSerial = 0;

// The page's one copy of the connect flow's last browser link: when the
// connector cannot open the browser it names only the failure, so the dialog
// shows this link for the user to open by hand.
let authorizationLink: string | null = null;
let connectSubscription: 'none' | 'pending' | 'installed' = 'none';
let escapeListenerInstalled = false;
let exportButtonsInstalled = false;
let exportAnswer: (taskId: string, turn: number) => string | null = () => null;
let rerender: () => void = () => undefined;

// A failed connect that the dialog abandoned ends silently.
const cancelled = Symbol('cancelled');

// ---- storage ----

function readStored(key: string): string {
  try {
    return window.localStorage.getItem(key) ?? '';
  } catch {
    return '';
  }
}

function writeStored(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // Without storage the choice lasts for this page only.
  }
}

// ---- calls ----

// Settles with the command's result or error, or with the catalogue text of
// `timeoutKey` once `limitMs` passed; a late answer is dropped (the command
// itself runs on).
export function invokeWithTimeout<T>(
  command: string,
  args: Record<string, unknown>,
  limitMs: number,
  timeoutKey: string,
): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(translate(timeoutKey)), limitMs);
    invoke<T>(command, args).then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

function text(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

function toAccount(value: unknown): FeishuAccount {
  const record = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  return {
    profile: text(record.profile) ?? '',
    user_name: text(record.user_name),
    avatar_url: text(record.avatar_url),
    tenant_key: text(record.tenant_key),
    connected: record.connected === true,
    active: record.active === true,
  };
}

async function fetchAccounts(): Promise<FeishuAccount[]> {
  const list = await invokeWithTimeout<unknown>('feishu_accounts', {}, accountListLimitMs, 'feishu.accountLoadTimeout');
  return (Array.isArray(list) ? list : []).map(toAccount).filter((account) => account.profile !== '');
}

function chosenAccount(): FeishuAccount | undefined {
  return feishuDialog.accounts.find((account) => account.profile === feishuDialog.profile);
}

export function isFeishuDialogBusy(): boolean {
  return ['loading_accounts', 'connecting', 'exporting', 'sending', 'disconnecting'].includes(feishuDialog.state);
}

export function canDismissFeishuDialog(): boolean {
  return !isFeishuDialogBusy() || feishuDialog.state === 'loading_accounts';
}

// The back end's words for a lark-cli found neither beside norva nor on
// PATH: "无法启动飞书 CLI：<folder>/lark-cli: No such file or directory".
export function feishuCliMissing(error: string): boolean {
  return /^无法启动飞书 CLI：(?:\/[^\n]*)?\/lark-cli: No such file or directory$/.test(error.trim());
}

function fail(error: unknown): void {
  feishuDialog.error = errorText(error);
  feishuDialog.state = 'error';
  rerender();
}

export async function reportFeishuFailure(
  stage: string,
  destination: FailureDestination,
  startedAt: number,
  error: unknown,
): Promise<void> {
  if (!feishuDialog.taskId) return;
  try {
    await invoke('feishu_report_failure', {
      taskId: feishuDialog.taskId,
      destination,
      stage,
      durationMs: Math.max(0, Math.round(performance.now() - startedAt)),
      error: errorText(error),
    });
  } catch (failure) {
    console.error('failed to report Feishu failure:', failure);
  }
}

// ---- operations ----

export async function openFeishuDialog(taskId: string, answer: string): Promise<void> {
  operationSerial += 1;
  feishuDialog.taskId = taskId;
  feishuDialog.answer = answer;
  feishuDialog.destination = null;
  feishuDialog.exportResult = null;
  feishuDialog.chats = [];
  feishuDialog.chatId = '';
  feishuDialog.chatsLoading = false;
  feishuDialog.groupStatus = '';
  feishuDialog.error = '';
  feishuDialog.progress = '';
  authorizationLink = null;
  feishuDialog.state = 'loading_accounts';
  rerender();
  await loadFeishuAccounts();
}

export async function loadFeishuAccounts(): Promise<void> {
  const serial = ++operationSerial;
  const startedAt = performance.now();
  feishuDialog.state = 'loading_accounts';
  feishuDialog.error = '';
  rerender();
  let accounts: FeishuAccount[];
  try {
    accounts = await fetchAccounts();
  } catch (error) {
    if (serial !== operationSerial) return;
    void reportFeishuFailure('load_accounts', 'setup', startedAt, error);
    fail(error);
    return;
  }
  if (serial !== operationSerial) return;
  feishuDialog.accounts = accounts;
  const stored = readStored(profileStorageKey);
  const chosen =
    accounts.find((account) => stored !== '' && account.profile === stored) ??
    accounts.find((account) => account.active) ??
    accounts[0];
  feishuDialog.profile = chosen?.profile ?? '';
  feishuDialog.state = 'choose';
  rerender();
  void loadFeishuIdentities(serial);
  await loadFeishuChats(serial);
}

// Avatars and tenants of the connected accounts; a missing one only leaves the
// avatar empty.
export async function loadFeishuIdentities(serial: number): Promise<void> {
  const connected = feishuDialog.accounts.filter((account) => account.connected);
  if (connected.length === 0) return;
  const identities = await Promise.all(
    connected.map((account) =>
      invokeWithTimeout<FeishuAccountIdentity>(
        'feishu_account_identity',
        { profile: account.profile },
        identityLimitMs,
        'feishu.accountIdentityTimeout',
      ).catch(() => null),
    ),
  );
  if (serial !== operationSerial) return;
  for (const identity of identities) {
    if (!identity || typeof identity !== 'object') continue;
    const account = feishuDialog.accounts.find((candidate) => candidate.profile === identity.profile);
    if (!account) continue;
    account.avatar_url = text(identity.avatar_url);
    account.tenant_key = text(identity.tenant_key);
  }
  rerender();
}

function clearExportAndChats(): void {
  feishuDialog.destination = null;
  feishuDialog.exportResult = null;
  feishuDialog.chats = [];
  feishuDialog.chatId = '';
}

export async function selectFeishuAccount(profile: string): Promise<void> {
  const serial = ++operationSerial;
  const startedAt = performance.now();
  feishuDialog.profile = profile;
  feishuDialog.state = 'loading_accounts';
  rerender();
  try {
    await invoke<FeishuStatus>('feishu_select_account', { profile });
  } catch (error) {
    if (serial !== operationSerial) return;
    void reportFeishuFailure('select_account', 'setup', startedAt, error);
    fail(error);
    return;
  }
  if (serial !== operationSerial) return;
  writeStored(profileStorageKey, profile);
  for (const account of feishuDialog.accounts) account.active = account.profile === profile;
  clearExportAndChats();
  feishuDialog.state = 'choose';
  rerender();
  await loadFeishuChats(serial);
}

// Connects a new account (`profile` null) or signs a known one in again; the
// connector runs the browser flow and answers once the account is usable.
async function runConnect(profile: string | null, stage: 'connect_account' | 'reconnect_account'): Promise<void> {
  const serial = ++operationSerial;
  const startedAt = performance.now();
  feishuDialog.state = 'connecting';
  feishuDialog.progress = translate(profile === null ? 'feishu.creatingApp' : 'feishu.authorizing');
  feishuDialog.error = '';
  authorizationLink = null;
  rerender();
  try {
    const status = await invoke<FeishuStatus>('feishu_connect', { profile, newAccount: profile === null });
    if (serial !== operationSerial) return;
    const connected = text(status?.profile) || profile || '';
    feishuDialog.profile = connected;
    writeStored(profileStorageKey, connected);
    const accounts = await fetchAccounts();
    if (serial !== operationSerial) return;
    feishuDialog.accounts = accounts;
  } catch (error) {
    if (serial !== operationSerial) return;
    void reportFeishuFailure(stage, 'setup', startedAt, error);
    fail(error);
    return;
  }
  clearExportAndChats();
  feishuDialog.state = 'choose';
  rerender();
  void loadFeishuIdentities(serial);
  await loadFeishuChats(serial);
}

export function connectNewFeishuAccount(): Promise<void> {
  return runConnect(null, 'connect_account');
}

export async function reconnectFeishuAccount(): Promise<void> {
  if (!feishuDialog.profile) return;
  await runConnect(feishuDialog.profile, 'reconnect_account');
}

export async function disconnectFeishuAccount(): Promise<void> {
  const profile = feishuDialog.profile;
  if (!profile) return;
  const serial = ++operationSerial;
  const startedAt = performance.now();
  feishuDialog.state = 'disconnecting';
  rerender();
  let accounts: FeishuAccount[];
  try {
    await invoke('feishu_disconnect_account', { profile });
    if (serial !== operationSerial) return;
    accounts = await fetchAccounts();
  } catch (error) {
    if (serial !== operationSerial) return;
    void reportFeishuFailure('disconnect_account', 'setup', startedAt, error);
    fail(error);
    return;
  }
  if (serial !== operationSerial) return;
  feishuDialog.accounts = accounts;
  const next = accounts.find((account) => account.active) ?? accounts[0];
  feishuDialog.profile = next?.profile ?? '';
  writeStored(profileStorageKey, next ? next.profile : null);
  clearExportAndChats();
  feishuDialog.chatsLoading = false;
  feishuDialog.state = 'choose';
  rerender();
  void loadFeishuIdentities(serial);
  await loadFeishuChats(serial);
}

// The profile an export runs as, connected first when its login lapsed or no
// account exists yet; after such a connect the account's chats load while the
// export goes on, so the group select lists them. Throws `cancelled` once the
// dialog moved on.
export async function ensureFeishuConnection(serial: number): Promise<string> {
  let profile = feishuDialog.profile;
  let connected = false;
  if (profile) {
    const status = await invoke<FeishuStatus>('feishu_status', { profile });
    if (serial !== operationSerial) throw cancelled;
    if (status?.connected !== true) {
      const result = await invoke<FeishuStatus>('feishu_connect', { profile, newAccount: false });
      if (serial !== operationSerial) throw cancelled;
      profile = text(result?.profile) || profile;
      connected = true;
    }
  } else {
    const result = await invoke<FeishuStatus>('feishu_connect', { profile: null, newAccount: true });
    if (serial !== operationSerial) throw cancelled;
    profile = text(result?.profile) ?? '';
    connected = true;
  }
  feishuDialog.profile = profile;
  writeStored(profileStorageKey, profile);
  if (connected) {
    const accounts = await fetchAccounts();
    if (serial !== operationSerial) throw cancelled;
    feishuDialog.accounts = accounts;
    void loadFeishuChats(serial);
  }
  return profile;
}

export async function exportToFeishuDocument(): Promise<void> {
  const taskId = feishuDialog.taskId;
  const answer = feishuDialog.answer;
  if (!taskId || !answer.trim()) return;
  const serial = ++operationSerial;
  const startedAt = performance.now();
  feishuDialog.destination = 'document';
  feishuDialog.exportResult = null;
  feishuDialog.error = '';
  feishuDialog.groupStatus = '';
  feishuDialog.progress = translate('feishu.exporting');
  authorizationLink = null;
  feishuDialog.state = 'connecting';
  rerender();
  let profile: string;
  try {
    profile = await ensureFeishuConnection(serial);
  } catch (error) {
    if (error === cancelled || serial !== operationSerial) return;
    void reportFeishuFailure('prepare_document', 'document', startedAt, error);
    fail(error);
    return;
  }
  feishuDialog.state = 'exporting';
  rerender();
  let result: FeishuExportResult;
  try {
    result = await invoke<FeishuExportResult>('feishu_export_task', { taskId, profile, content: answer });
  } catch (error) {
    // The back end records the outcome of the export call itself.
    if (serial !== operationSerial) return;
    fail(error);
    return;
  }
  if (serial !== operationSerial) return;
  feishuDialog.exportResult = result;
  feishuDialog.state = 'ready';
  rerender();
  const openedAt = performance.now();
  try {
    await invoke('open_external', { url: result.url });
  } catch (error) {
    if (serial !== operationSerial) return;
    void reportFeishuFailure('open_document', 'document', openedAt, error);
    fail(error);
  }
}

// Sending has no serial: it is guarded by its own "sending" state and ends in
// "sent" or back in "choose" even after the dialog was closed.
export async function sendToFeishuChat(): Promise<void> {
  const select = document.getElementById('feishu-chat-select') as HTMLSelectElement | null;
  const chatId = select?.value ?? '';
  const taskId = feishuDialog.taskId;
  const profile = feishuDialog.profile;
  if (!chatId || !taskId || !profile || !feishuDialog.answer.trim() || feishuDialog.state === 'sending') return;
  feishuDialog.chatId = chatId;
  writeStored(lastChatStorageKey, chatId);
  feishuDialog.destination = 'group';
  feishuDialog.state = 'sending';
  feishuDialog.groupStatus = '';
  feishuDialog.progress = '';
  authorizationLink = null;
  rerender();
  try {
    await invoke('feishu_send_task_to_chat', { taskId, profile, content: feishuDialog.answer, chatId });
    feishuDialog.state = 'sent';
  } catch (error) {
    feishuDialog.groupStatus = errorText(error);
    feishuDialog.state = 'choose';
  }
  rerender();
}

export async function loadFeishuChats(serial: number): Promise<void> {
  const account = chosenAccount();
  if (!feishuDialog.profile || !account?.connected) {
    feishuDialog.chats = [];
    feishuDialog.chatsLoading = false;
    return;
  }
  const startedAt = performance.now();
  feishuDialog.chatsLoading = true;
  feishuDialog.chats = [];
  feishuDialog.groupStatus = '';
  rerender();
  try {
    const chats = await invokeWithTimeout<unknown>(
      'feishu_list_chats',
      { profile: feishuDialog.profile },
      chatListLimitMs,
      'feishu.chatLoadTimeout',
    );
    if (serial !== operationSerial) return;
    feishuDialog.chats = (Array.isArray(chats) ? chats : [])
      .filter((chat): chat is Record<string, unknown> => Boolean(chat) && typeof chat === 'object')
      .map((chat) => ({ chat_id: text(chat.chat_id) ?? '', name: text(chat.name) ?? '', description: text(chat.description) }))
      .filter((chat) => chat.chat_id !== '');
  } catch (error) {
    if (serial !== operationSerial) return;
    void reportFeishuFailure('load_chats', 'chat', startedAt, error);
    feishuDialog.groupStatus = errorText(error);
  }
  feishuDialog.chatsLoading = false;
  rerender();
}

export function closeFeishuDialog(): void {
  const wasConnecting = feishuDialog.state === 'connecting';
  operationSerial += 1;
  feishuDialog.state = 'closed';
  rerender();
  if (wasConnecting) {
    invoke('feishu_cancel_connect').catch((error) => console.error('failed to cancel feishu connection:', error));
  }
}

function onConnectProgress(progress: FeishuConnectProgress): void {
  if (!progress || typeof progress !== 'object') return;
  const url = text(progress.url);
  if (progress.state === 'awaiting_authorization' && url) authorizationLink = url;
  if (progress.state === 'open_failed') {
    // The event names why the browser did not open; the page to open is the
    // one the flow announced before.
    feishuDialog.progress = authorizationLink ?? translate('feishu.authorizing');
  } else {
    feishuDialog.progress = translate(progress.stage === 'app' ? 'feishu.creatingApp' : 'feishu.authorizing');
  }
  if (feishuDialog.state === 'connecting' || feishuDialog.state === 'sending') rerender();
}

// ---- markup ----

const feishuLogo = new URL('./assets/logo-feishu.png', import.meta.url).href;

function t(key: string, params?: Record<string, string>): string {
  return escapeHtml(translate(key, params));
}

function accountLabel(account: FeishuAccount | undefined): string {
  return account?.user_name ? account.user_name : translate('feishu.unknownAccount');
}

function renderFeishuProgress(message: string): string {
  return `<div class="feishu-progress"><i class="badge-dot badge-dot-ink badge-dot-pulse" aria-hidden="true"></i><p class="t-body">${escapeHtml(
    message,
  )}</p></div>`;
}

function connectProgressText(): string {
  return feishuDialog.progress || translate('feishu.authorizing');
}

function renderDocumentCard(): string {
  const state = feishuDialog.state;
  if (state === 'exporting' || (state === 'connecting' && feishuDialog.destination === 'document')) {
    return `<div class="feishu-destination-card feishu-destination-card--busy" aria-live="polite"><i class="badge-dot badge-dot-ink badge-dot-pulse" aria-hidden="true"></i><strong>${escapeHtml(
      state === 'exporting' ? translate('feishu.exporting') : connectProgressText(),
    )}</strong></div>`;
  }
  if (feishuDialog.exportResult) {
    return `<a class="feishu-destination-card feishu-destination-link" href="${escapeHtml(
      feishuDialog.exportResult.url,
    )}" data-feishu-open-document><span class="feishu-destination-card__icon" aria-hidden="true">□</span><span class="t-small">${escapeHtml(
      feishuDialog.exportResult.url,
    )}</span></a>`;
  }
  return `<button type="button" class="feishu-destination-card" data-feishu-destination="document"><span class="feishu-destination-card__icon" aria-hidden="true">□</span><strong>${t(
    'feishu.toDocument',
  )}</strong></button>`;
}

function renderChatSelect(): string {
  if (feishuDialog.chatsLoading) {
    return `<select class="input-field" disabled><option>${t('feishu.loadingGroups')}</option></select>`;
  }
  if (feishuDialog.chats.length === 0) {
    return `<select class="input-field" disabled><option>${t('feishu.noGroups')}</option></select>`;
  }
  // The chat chosen in this dialog; before any choice, the last one sent to.
  const listed = (id: string) => id !== '' && feishuDialog.chats.some((chat) => chat.chat_id === id);
  const stored = readStored(lastChatStorageKey);
  const preselected = listed(feishuDialog.chatId) ? feishuDialog.chatId : listed(stored) ? stored : '';
  const options = feishuDialog.chats
    .map(
      (chat) =>
        `<option value="${escapeHtml(chat.chat_id)}"${chat.chat_id === preselected ? ' selected' : ''}>${escapeHtml(chat.name)}</option>`,
    )
    .join('');
  return `<select id="feishu-chat-select" class="input-field" aria-label="${t('feishu.chooseGroup')}"><option value="" disabled${
    preselected ? '' : ' selected'
  }>${t('feishu.chooseGroup')}</option>${options}</select>`;
}

function renderFeishuGroupAction(): string {
  const state = feishuDialog.state;
  const sending = state === 'sending';
  const disabled =
    feishuDialog.chatsLoading ||
    feishuDialog.chats.length === 0 ||
    sending ||
    state === 'exporting' ||
    state === 'connecting';
  const status: string[] = [];
  if (sending && feishuDialog.progress) status.push(`<p class="t-small subtle">${escapeHtml(feishuDialog.progress)}</p>`);
  if (feishuDialog.groupStatus) status.push(`<p class="t-small result-error">${escapeHtml(feishuDialog.groupStatus)}</p>`);
  if (state === 'sent') {
    status.push(`<p class="t-small feishu-sent"><i class="badge-dot badge-dot-ink" aria-hidden="true"></i>${t('feishu.sent')}</p>`);
  }
  return `<div class="feishu-group-action"><span class="feishu-destination-card__icon" aria-hidden="true">↗</span>${renderChatSelect()}<button type="button" class="btn-primary" data-feishu-send${
    disabled ? ' disabled' : ''
  }>${t(sending ? 'feishu.sending' : 'feishu.toGroup')}</button></div>${
    status.length ? `<div class="feishu-group-status">${status.join('')}</div>` : ''
  }`;
}

function renderFeishuAccountRow(): string {
  const chosen = chosenAccount();
  const avatar = chosen?.avatar_url
    ? `<img class="feishu-account-avatar" src="${escapeHtml(chosen.avatar_url)}" alt="" />`
    : '<span class="feishu-account-avatar feishu-account-avatar--empty"></span>';
  const options = feishuDialog.accounts.length
    ? feishuDialog.accounts
        .map(
          (account) =>
            `<option value="${escapeHtml(account.profile)}"${account.profile === feishuDialog.profile ? ' selected' : ''}>${escapeHtml(
              accountLabel(account),
            )}${account.connected ? '' : `（${t('feishu.disconnected')}）`}</option>`,
        )
        .join('')
    : `<option value="" selected disabled>${t('feishu.noAccount')}</option>`;
  const action = !feishuDialog.profile
    ? ''
    : chosen?.connected
      ? `<button type="button" class="btn-ghost btn-compact" data-feishu-disconnect>${t('feishu.disconnect')}</button>`
      : `<button type="button" class="btn-ghost btn-compact" data-feishu-reconnect>${t('feishu.reconnect')}</button>`;
  return `<div class="feishu-account"><label class="t-small" for="feishu-account-select">${t(
    'feishu.account',
  )}</label><div class="feishu-account-row">${avatar}<select id="feishu-account-select" class="input-field" data-feishu-account>${options}<option value="${connectAccountOption}">${t(
    'feishu.connectCurrentAccount',
  )}</option></select>${action}</div></div>`;
}

function renderFeishuDestinations(): string {
  return `<div class="feishu-destination-stack">${renderDocumentCard()}${renderFeishuGroupAction()}</div>${renderFeishuAccountRow()}`;
}

function renderFeishuDisconnectConfirm(): string {
  return `<p class="t-body feishu-disconnect-copy">${t('feishu.disconnectConfirm', {
    name: accountLabel(chosenAccount()),
  })}</p><div class="confirm-dialog-actions"><button type="button" class="btn-ghost" data-feishu-disconnect-cancel>${t(
    'common.cancel',
  )}</button><button type="button" class="btn-primary btn-compact" data-feishu-disconnect-confirm>${t(
    'feishu.disconnect',
  )}</button></div>`;
}

function renderBody(): string {
  switch (feishuDialog.state) {
    case 'loading_accounts':
      return renderFeishuProgress(translate('feishu.loadingAccounts'));
    case 'disconnecting':
      return renderFeishuProgress(translate('feishu.disconnecting'));
    case 'confirm_disconnect':
      return renderFeishuDisconnectConfirm();
    case 'error':
      // Without the Feishu CLI no retry can succeed: the dialog says what to
      // install, and offers only to close.
      if (feishuCliMissing(feishuDialog.error)) {
        return `<p class="t-body result-error feishu-error feishu-cli-missing" role="alert">${t(
          'feishu.cliMissing',
        )}</p><div class="confirm-dialog-actions"><button type="button" class="btn-primary" data-feishu-close>${t(
          'feishu.close',
        )}</button></div>`;
      }
      return `<pre class="conv-error feishu-error">${escapeHtml(feishuDialog.error)}</pre>${renderFeishuAccountRow()}<div class="confirm-dialog-actions"><button type="button" class="btn-primary" data-feishu-retry>${t(
        'feishu.retry',
      )}</button></div>`;
    case 'connecting':
      if (feishuDialog.destination !== 'document') return renderFeishuProgress(connectProgressText());
      return renderFeishuDestinations();
    default:
      return renderFeishuDestinations();
  }
}

export function renderFeishuDialog(tasks: TaskRecord[]): string {
  if (feishuDialog.state === 'closed') return '';
  const task = tasks.find((candidate) => candidate.task_id === feishuDialog.taskId);
  const request = task ? `<p class="t-small confirm-dialog-task">${escapeHtml(task.task)}</p>` : '';
  return `<div class="modal-scrim" data-feishu-scrim><section class="confirm-dialog feishu-dialog" role="dialog" aria-modal="true" aria-label="${t(
    'feishu.dialogAria',
  )}"><div class="feishu-dialog-head"><div class="feishu-dialog-heading"><div class="feishu-dialog-title-row"><img class="feishu-dialog-title-icon" src="${escapeHtml(
    feishuLogo,
  )}" alt="" /><p class="t-h3 feishu-dialog-title">${t('feishu.title')}</p></div>${request}</div><button type="button" class="feishu-dialog-close" data-feishu-close aria-label="${t(
    'feishu.close',
  )}">×</button></div>${renderBody()}</section></div>`;
}

// ---- bindings ----

function installConnectSubscription(): void {
  if (connectSubscription !== 'none') return;
  connectSubscription = 'pending';
  listen<FeishuConnectProgress>('feishu:connect', (message) => onConnectProgress(message.payload)).then(
    () => {
      connectSubscription = 'installed';
    },
    (error) => {
      connectSubscription = 'none';
      console.error('feishu event listener failed:', error);
    },
  );
}

function installEscapeListener(): void {
  if (escapeListenerInstalled) return;
  escapeListenerInstalled = true;
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || feishuDialog.state === 'closed' || !canDismissFeishuDialog()) return;
    event.preventDefault();
    closeFeishuDialog();
  });
}

// The export buttons of every answer, present and future, through one
// listener: the conversation is drawn again without the dialog.
function installExportButtons(): void {
  if (exportButtonsInstalled) return;
  exportButtonsInstalled = true;
  document.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest<HTMLElement>('[data-feishu-export]') : null;
    if (!button) return;
    const taskId = button.dataset.feishuExport ?? '';
    const turnText = button.dataset.feishuTurn ?? '0';
    if (!taskId || !/^\d+$/.test(turnText)) return;
    const answer = exportAnswer(taskId, Number(turnText));
    if (answer) void openFeishuDialog(taskId, answer);
  });
}

// Binds the dialog's controls, looked up in `root` (the overlays drawn with it).
export function bindFeishuDialog(
  context: ShellContext,
  answerFor: (taskId: string, turn: number) => string | null,
  root: ParentNode = document,
): void {
  const onClick = (selector: string, handler: (element: HTMLElement, event: MouseEvent) => void) => {
    for (const element of root.querySelectorAll<HTMLElement>(selector)) {
      element.addEventListener('click', (event) => handler(element, event));
    }
  };
  rerender = context.rerender;
  exportAnswer = answerFor;
  installConnectSubscription();
  installEscapeListener();
  installExportButtons();
  onClick('[data-feishu-close]', () => closeFeishuDialog());
  const scrim = root.querySelector<HTMLElement>('[data-feishu-scrim]');
  scrim?.addEventListener('click', (event) => {
    if (event.target === scrim && canDismissFeishuDialog()) closeFeishuDialog();
  });
  const chatSelect = root.querySelector<HTMLSelectElement>('#feishu-chat-select');
  chatSelect?.addEventListener('change', () => {
    feishuDialog.chatId = chatSelect.value;
  });
  const accountSelect = root.querySelector<HTMLSelectElement>('#feishu-account-select');
  accountSelect?.addEventListener('change', () => {
    const value = accountSelect.value;
    if (value === connectAccountOption) {
      accountSelect.value = feishuDialog.profile;
      void connectNewFeishuAccount();
    } else if (value) {
      void selectFeishuAccount(value);
    }
  });
  onClick('[data-feishu-disconnect]', () => {
    feishuDialog.returnState = feishuDialog.state;
    feishuDialog.state = 'confirm_disconnect';
    rerender();
  });
  onClick('[data-feishu-disconnect-cancel]', () => {
    feishuDialog.state = feishuDialog.returnState;
    rerender();
  });
  onClick('[data-feishu-disconnect-confirm]', () => void disconnectFeishuAccount());
  onClick('[data-feishu-reconnect]', () => void reconnectFeishuAccount());
  onClick('[data-feishu-destination="document"]', () => void exportToFeishuDocument());
  onClick('[data-feishu-retry]', () => {
    if (feishuDialog.destination === 'document') void exportToFeishuDocument();
    else void loadFeishuAccounts();
  });
  onClick('[data-feishu-open-document]', (_link, event) => {
    event.preventDefault();
    const url = feishuDialog.exportResult?.url;
    if (url) invoke('open_external', { url }).catch((error) => console.error('open_external failed:', error));
  });
  onClick('[data-feishu-send]', () => void sendToFeishuChat());
}

export function resetFeishuForTests(): void {
  Object.assign(feishuDialog, initialDialog());
  operationSerial = 0;
  authorizationLink = null;
  connectSubscription = 'none';
  rerender = () => undefined;
}
