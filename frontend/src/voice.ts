// Voice input is not available in this build yet: the composer shows the
// button as unavailable and nothing is recorded.
import { translate } from './i18n';

export type VoicePhase = 'idle' | 'requesting' | 'recording' | 'transcribing';
export type ComposerVoiceState = { available: boolean; phase: VoicePhase; title: string; error: string };

export function composerState(): ComposerVoiceState {
  return { available: false, phase: 'idle', title: translate('voice.unavailable.browser'), error: '' };
}

export function isBusy(): boolean {
  return false;
}

export async function initialize(_rerender: () => void): Promise<void> {}
export async function refresh(): Promise<void> {}
export function setTranscriptionRoute(_route: unknown): void {}
export function cancelRecording(): void {}
export async function toggle(_onText: (text: string) => void): Promise<string | null> {
  return null;
}
