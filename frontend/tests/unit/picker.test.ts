import { beforeEach, describe, expect, it, vi } from 'vitest';
import { configureBridge } from '../../src/bridge';
import { setLanguage } from '../../src/i18n';
import {
  currentModel,
  pollChromeSetup,
  preferredModelOf,
  renderAccountConfig,
  resetWorkspaceForTests,
  selectModel,
  setModels,
  state,
} from '../../src/tasks';
import type { ModelEntry, ShellContext } from '../../src/types';

const entry = (provider: string, id: string, fields: Partial<ModelEntry> = {}): ModelEntry => ({
  provider,
  provider_display_name: provider.toUpperCase(),
  display_name: id,
  model_id: id,
  default_model: id,
  selected_model: '',
  has_key: false,
  credential_kind: null,
  credential_preview: null,
  is_default: false,
  recommended: false,
  ...fields,
});

beforeEach(() => {
  resetWorkspaceForTests();
  setLanguage('en');
});

describe('model picker', () => {
  it.each([
    [
      'a signed-out user falls back to the hosted model when one is offered',
      [entry('openai', 'gpt', { has_key: true, is_default: true }), entry('norva', 'agent')],
      'norva/agent',
    ],
    [
      'without a hosted model the saved default holds for a signed-out user',
      [entry('openai', 'gpt-a'), entry('openai', 'gpt-b', { has_key: true, is_default: true })],
      'openai/gpt-b',
    ],
    ['else the first entry with a key', [entry('qwen', 'q1'), entry('deepseek', 'd1', { has_key: true })], 'deepseek/d1'],
    ['else the first entry', [entry('qwen', 'q1'), entry('deepseek', 'd1')], 'qwen/q1'],
    ['an empty list clears the choice', [], '/'],
  ])('%s', (_name, list, expected) => {
    setModels(list);
    expect(`${state.selectedProvider}/${state.selectedModelId}`).toBe(expected);
  });

  it('remembers each provider\'s model and marks the recommended option', () => {
    setModels([
      entry('openai', 'gpt-a', { has_key: true }),
      entry('openai', 'gpt-b', { recommended: true }),
      entry('deepseek', 'd1', { selected_model: 'd2' }),
      entry('deepseek', 'd2', { selected_model: 'd2' }),
      entry('qwen', 'q1', { has_key: true }),
      entry('qwen', 'q2', { recommended: true }),
    ]);
    // the choice (first with a key), the back end's selection, the recommended one
    expect(['openai', 'deepseek', 'qwen'].map((p) => preferredModelOf(p)?.model_id)).toEqual(['gpt-a', 'd2', 'q2']);
    selectModel(state.models[4]);
    selectModel(preferredModelOf('openai'));
    selectModel(preferredModelOf('qwen'));
    expect([state.selectedProvider, state.selectedModelId]).toEqual(['qwen', 'q1']);
    expect(preferredModelOf('openai')?.model_id).toBe('gpt-a');

    const host = document.createElement('div');
    host.innerHTML = renderAccountConfig();
    expect((host.querySelector('#agent-own-key') as HTMLInputElement).checked).toBe(true);
    expect([...host.querySelectorAll('#agent-provider-select option')].map((o) => o.textContent)).toEqual(['OPENAI', 'DEEPSEEK', 'QWEN']);
    expect([...host.querySelectorAll('#agent-model-select option')].map((o) => o.textContent)).toEqual(['q1', 'q2 (default)']);
    expect(host.querySelector<HTMLInputElement>('#agent-header-key-input')?.placeholder).toBe('paste api key');
  });

  it('disables the own-key box with an empty list and never shows a saved key', () => {
    setModels([]);
    const host = document.createElement('div');
    host.innerHTML = renderAccountConfig();
    expect((host.querySelector('#agent-own-key') as HTMLInputElement).disabled).toBe(true);
    expect(host.querySelector('#agent-own-key-fields')).toBeNull();

    setModels([entry('openai-codex', 'codex', { has_key: true, credential_kind: 'codex_oauth', is_default: true })]);
    host.innerHTML = renderAccountConfig();
    expect(host.querySelector<HTMLInputElement>('#agent-header-key-input')?.placeholder).toBe('chatgpt connected');
    expect(currentModel()?.provider).toBe('openai-codex');
  });
});

describe('connect guide poll', () => {
  it('redraws only when the answer or the error changes', async () => {
    const answers: (string | Error)[] = ['waiting', 'waiting', 'ready', 'ready', new Error('x'), new Error('x'), 'ready'];
    configureBridge({
      fetch: (async () => {
        const next = answers.shift()!;
        return next instanceof Error
          ? new Response(JSON.stringify('invalid chrome debugging endpoint: x'), { status: 422 })
          : new Response(JSON.stringify(next), { headers: { 'Content-Type': 'application/json' } });
      }) as typeof fetch,
    });
    const rerender = vi.fn();
    const context: ShellContext = { status: { state: 'disconnected' }, rerender, notifyTaskCommandError: () => false, hasActiveTask: () => false };
    const seen: [string, string, number][] = [];
    for (let i = 0; i < 7; i += 1) {
      await pollChromeSetup(context);
      seen.push([state.chromeSetupState, state.chromeSetupPollError, rerender.mock.calls.length]);
    }
    expect(seen).toEqual([
      ['waiting', '', 0],
      ['waiting', '', 0],
      ['ready', '', 1],
      ['ready', '', 1],
      ['waiting', 'invalid chrome debugging endpoint: x', 2],
      ['waiting', 'invalid chrome debugging endpoint: x', 2],
      ['ready', '', 3],
    ]);
  });
});
