// The model picker inside the account popover: the own-key switch, the
// provider and model lists and the API key field. The choice itself lives in
// the task store.
import { invoke } from './bridge';
import { escapeHtml } from './html';
import { translate } from './i18n';
import {
  currentModel,
  modelIdOf,
  modelsOfProvider,
  ownKeyProviders,
  preferredModelOf,
  saveDefaultModel,
  selectModel,
  setModels,
  state,
} from './task_store';
import { errorText, type ModelEntry, type ShellContext } from './types';

function modelOptionLabel(entry: ModelEntry): string {
  const label = entry.display_name || modelIdOf(entry);
  return entry.recommended ? `${label} (${translate('agent.defaultModel')})` : label;
}

export function renderAccountConfig(): string {
  const entry = currentModel();
  const ownKey = !!entry && state.selectedProvider !== 'norva';
  const toggleDisabled = state.savingApiKey || state.switchingKeyMode || state.models.length === 0;
  let html = `<div class="agent-account-config"><label class="agent-own-key-toggle t-small"><input type="checkbox" id="agent-own-key" aria-controls="agent-own-key-fields" aria-expanded="${ownKey}"${
    ownKey ? ' checked' : ''
  }${toggleDisabled ? ' disabled' : ''} /><span>${escapeHtml(translate('agent.useOwnKey'))}</span></label>`;
  if (ownKey) {
    html += `<div id="agent-own-key-fields" class="agent-own-key-fields">${renderModelFields(entry)}</div>`;
  } else if (state.modelError) {
    html += `<p class="t-small result-error" role="alert">${escapeHtml(state.modelError)}</p>`;
  }
  return `${html}</div>`;
}

function renderModelFields(entry: ModelEntry): string {
  const listsDisabled = state.savingApiKey || state.startingTask || state.switchingKeyMode;
  const providers = ownKeyProviders();
  const providerShown = state.selectedProvider || entry.provider || providers[0]?.id || '';
  const shown = entry.provider === providerShown ? entry : preferredModelOf(providerShown);
  const entries = modelsOfProvider(providerShown);
  const providerOptions = providers
    .map(
      (provider) =>
        `<option value="${escapeHtml(provider.id)}"${provider.id === providerShown ? ' selected' : ''}>${escapeHtml(
          provider.label,
        )}</option>`,
    )
    .join('');
  const modelOptions = entries
    .map(
      (candidate) =>
        `<option value="${escapeHtml(modelIdOf(candidate))}"${candidate === shown ? ' selected' : ''}>${escapeHtml(
          modelOptionLabel(candidate),
        )}</option>`,
    )
    .join('');
  let html = `<section class="agent-config-field"><label class="t-small" for="agent-provider-select">${escapeHtml(
    translate('agent.provider'),
  )}</label><select id="agent-provider-select" class="input-field agent-model-select"${
    listsDisabled ? ' disabled' : ''
  }>${providerOptions}</select></section>`;
  html += `<section class="agent-config-field"><label class="t-small" for="agent-model-select">${escapeHtml(
    translate('agent.modelVersion'),
  )}</label><select id="agent-model-select" class="input-field agent-model-select" data-provider="${escapeHtml(
    providerShown,
  )}"${listsDisabled || !entries.length ? ' disabled' : ''}>${modelOptions}</select></section>`;
  if (shown && shown.provider !== 'norva') {
    let placeholder = translate('agent.pasteApiKey');
    if (shown.has_key) {
      placeholder =
        shown.credential_kind === 'codex_oauth'
          ? translate('agent.chatgptConnected')
          : shown.credential_preview || translate('agent.pasteApiKey');
    }
    html += `<div class="agent-config-key"><label class="t-small" for="agent-header-key-input">${escapeHtml(
      translate('agent.apiKey'),
    )}</label><div class="agent-config-key-row"><input id="agent-header-key-input" class="input-field" type="password" autocomplete="off" placeholder="${escapeHtml(
      placeholder,
    )}" value="${escapeHtml(state.apiKeyDraft)}"${state.savingApiKey ? ' disabled' : ''} /><button type="button" id="agent-header-key-save" class="btn-primary btn-compact" data-provider="${escapeHtml(
      shown.provider,
    )}"${state.savingApiKey ? ' disabled' : ''}>${escapeHtml(
      translate(state.savingApiKey ? 'common.saving' : 'common.save'),
    )}</button></div>${
      state.modelError ? `<p class="t-small result-error">${escapeHtml(state.modelError)}</p>` : ''
    }</div>`;
  }
  return html;
}

export function bindHeader(context: ShellContext): void {
  const ownKey = document.getElementById('agent-own-key') as HTMLInputElement | null;
  ownKey?.addEventListener('change', async () => {
    const ticked = ownKey.checked;
    const previous = currentModel();
    const target = ticked
      ? state.lastOwnProvider ||
        state.models.find((entry) => entry.provider !== 'norva' && entry.has_key)?.provider ||
        ownKeyProviders()[0]?.id ||
        ''
      : 'norva';
    const entry = preferredModelOf(target);
    if (!entry || state.switchingKeyMode) {
      context.rerender();
      return;
    }
    state.apiKeyDraft = '';
    state.modelError = '';
    state.switchingKeyMode = true;
    selectModel(entry);
    context.rerender();
    try {
      await invoke('agent_set_default_model', { provider: entry.provider, model: modelIdOf(entry) });
    } catch (error) {
      selectModel(previous);
      state.modelError = errorText(error);
    } finally {
      state.switchingKeyMode = false;
      context.rerender();
    }
  });
  const providerSelect = document.getElementById('agent-provider-select') as HTMLSelectElement | null;
  providerSelect?.addEventListener('change', () => {
    state.apiKeyDraft = '';
    state.modelError = '';
    const entry = preferredModelOf(providerSelect.value);
    selectModel(entry);
    if (entry) void saveDefaultModel(entry);
    context.rerender();
  });
  const modelSelect = document.getElementById('agent-model-select') as HTMLSelectElement | null;
  modelSelect?.addEventListener('change', () => {
    const value = modelSelect.value;
    const provider = modelSelect.dataset.provider ?? '';
    if (!value || !provider || (provider === state.selectedProvider && value === state.selectedModelId)) return;
    state.apiKeyDraft = '';
    state.modelError = '';
    const entry = state.models.find((candidate) => candidate.provider === provider && modelIdOf(candidate) === value);
    selectModel(entry);
    if (entry) void saveDefaultModel(entry);
    context.rerender();
  });
  const keyInput = document.getElementById('agent-header-key-input') as HTMLInputElement | null;
  keyInput?.addEventListener('input', () => {
    state.apiKeyDraft = keyInput.value;
    state.modelError = '';
  });
  const keySave = document.getElementById('agent-header-key-save') as HTMLButtonElement | null;
  keySave?.addEventListener('click', async () => {
    const provider = keySave.dataset.provider ?? '';
    const apiKey = state.apiKeyDraft.trim();
    if (!provider || !apiKey || state.savingApiKey) return;
    state.savingApiKey = true;
    state.modelError = '';
    context.rerender();
    try {
      await invoke('agent_save_api_key', { provider, apiKey });
      setModels(await invoke<ModelEntry[]>('agent_list_models'));
      state.apiKeyDraft = '';
    } catch (error) {
      state.modelError = errorText(error);
    } finally {
      state.savingApiKey = false;
      context.rerender();
    }
  });
}

