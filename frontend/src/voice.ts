// Dictation into the composer: records the microphone through an audio
// context, encodes mono 16 kHz 16-bit PCM WAV, sends it base64-encoded to
// voice_input_transcribe and hands the transcript back. Also keeps the voice
// status (route, readiness, local model state) the button's title is built
// from, and follows the local model's download while a local transcription runs.
import { backendReachable, invoke } from './bridge';
import { translate } from './i18n';

export type VoicePhase = 'idle' | 'requesting' | 'recording' | 'transcribing';
export type ComposerVoiceState = { available: boolean; phase: VoicePhase; title: string; error: string };
export type VoiceReceiver = (text: string) => void;

export type VoiceInputStatus = {
  ready: boolean;
  route: string;
  state: string;
  local_state: string;
  downloaded_bytes: number;
  total_bytes: number;
  error: string | null;
};

type LocalAsrStatus = { state: string; downloaded_bytes: number; total_bytes: number; error: string | null };

export const voiceSampleRate = 16000;
export const voiceMaxDurationMs = 120000;
const voiceMaxSamples = (voiceSampleRate * voiceMaxDurationMs) / 1000;
const processorBlockFrames = 4096;
const localStatusPollMs = 1000;
const fallbackModelSize = '359 MiB';
const base64SliceBytes = 32768;

type Capture = {
  stream: MediaStream | null;
  context: AudioContext | null;
  rate: number;
  source: MediaStreamAudioSourceNode | null;
  processor: ScriptProcessorNode | null;
  gain: GainNode | null;
  blocks: Float32Array[];
  limitTimer: ReturnType<typeof setTimeout> | null;
};

function emptyCapture(): Capture {
  return {
    stream: null,
    context: null,
    rate: voiceSampleRate,
    source: null,
    processor: null,
    gain: null,
    blocks: [],
    limitTimer: null,
  };
}

let phase: VoicePhase = 'idle';
let status: VoiceInputStatus | null = null;
let statusFailed = false;
let announcedRoute: string | null = null;
let errorText = '';
let attempt = 0;
let pendingReceiver: VoiceReceiver | null = null;
let capture: Capture = emptyCapture();
let pollTimer: ReturnType<typeof setInterval> | null = null;
let pollInFlight = false;
let statusLoad: Promise<void> | null = null;
let onChange: () => void = () => {};

function notify(): void {
  onChange();
}

// The recording stops by itself after two minutes. A page script may set
// window.norvaVoiceRecordingLimitMs to a shorter limit (the browser tests do);
// it can never make recordings longer.
function recordingLimitMs(): number {
  const override = (globalThis as { norvaVoiceRecordingLimitMs?: unknown }).norvaVoiceRecordingLimitMs;
  return typeof override === 'number' && Number.isFinite(override) && override > 0 && override < voiceMaxDurationMs
    ? override
    : voiceMaxDurationMs;
}

function audioContextClass(): typeof AudioContext | undefined {
  const scope = globalThis as { AudioContext?: typeof AudioContext; webkitAudioContext?: typeof AudioContext };
  return scope.AudioContext ?? scope.webkitAudioContext;
}

function captureSupported(): boolean {
  const devices = typeof navigator === 'undefined' ? undefined : navigator.mediaDevices;
  return typeof devices?.getUserMedia === 'function' && audioContextClass() !== undefined;
}

function textOf(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

// ---- status ----

// The first load redraws too: started after the first render, it is what
// turns the button from "checking" into usable.
export function initialize(change: () => void): Promise<void> {
  onChange = change;
  return refresh(true);
}

export function refresh(notifyAfter = true): Promise<void> {
  if (statusLoad) return statusLoad;
  statusLoad = (async () => {
    try {
      status = await invoke<VoiceInputStatus>('voice_input_status');
      statusFailed = false;
    } catch (error) {
      console.error('voice_input_status failed:', error);
      status = null;
      statusFailed = true;
    } finally {
      statusLoad = null;
    }
    if (notifyAfter) notify();
  })();
  return statusLoad;
}

export function isBusy(): boolean {
  return phase !== 'idle';
}

export function formatModelSize(bytes: number | null | undefined): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return fallbackModelSize;
  return `${Math.round(bytes / 1048576)} MiB`;
}

export function downloadPercent(downloaded: number | null | undefined, total: number | null | undefined): number {
  if (!total || typeof total !== 'number' || typeof downloaded !== 'number') return 0;
  return Math.min(100, Math.max(0, Math.round((downloaded / total) * 100)));
}

function localStateText(current: VoiceInputStatus): string {
  switch (current.local_state) {
    case 'model_missing':
      return translate('voice.local.modelMissing', { size: formatModelSize(current.total_bytes) });
    case 'downloading':
      return translate('voice.local.downloading', {
        percent: downloadPercent(current.downloaded_bytes, current.total_bytes),
      });
    case 'ready':
      return translate('voice.local.ready');
    case 'helper_missing':
      return translate('voice.local.helperMissing');
    case 'error':
      return translate('voice.local.failed');
    default:
      return '';
  }
}

function stateText(current: VoiceInputStatus): string {
  return current.state === 'login_required' ? translate('voice.unavailable.login') : '';
}

function title(supported: boolean): string {
  if (phase === 'recording') return translate('voice.stop');
  if (phase === 'requesting') return translate('voice.requesting');
  if (phase === 'transcribing') {
    const route = announcedRoute ?? status?.route;
    if (route === 'local') return `${translate('voice.transcribingLocal')} ${status ? localStateText(status) : ''}`.trim();
    return translate('voice.transcribingCloud');
  }
  if (!supported) return translate('voice.unavailable.browser');
  if (!status) return statusFailed ? translate('voice.unavailable.status') : translate('voice.unavailable.checking');
  if (status.ready && status.route === 'cloud') return translate('voice.startCloud');
  if (status.ready) return `${translate('voice.startLocal')} ${localStateText(status)}`.trim();
  return `${stateText(status)} ${localStateText(status)}`.trim();
}

export function composerState(): ComposerVoiceState {
  const supported = captureSupported();
  return {
    available: supported && status?.ready === true,
    phase,
    title: title(supported),
    error: errorText,
  };
}

// ---- the route announcement and the local model's progress ----

export function setTranscriptionRoute(route: unknown): void {
  if (phase !== 'transcribing') return;
  announcedRoute = typeof route === 'string' ? route : String(route);
  if (announcedRoute === 'local') startLocalPolling();
  else stopLocalPolling();
  notify();
}

async function pollLocalStatus(): Promise<void> {
  if (pollInFlight || announcedRoute !== 'local' || !backendReachable()) return;
  pollInFlight = true;
  try {
    const local = await invoke<LocalAsrStatus>('voice_input_local_status');
    if (status && announcedRoute === 'local') {
      status = {
        ...status,
        route: 'local',
        local_state: local.state,
        downloaded_bytes: local.downloaded_bytes,
        total_bytes: local.total_bytes,
        error: local.error,
      };
      notify();
    }
  } catch (error) {
    console.error('voice_input_local_status failed:', error);
  } finally {
    pollInFlight = false;
  }
}

function startLocalPolling(): void {
  if (pollTimer !== null) return;
  pollTimer = setInterval(() => void pollLocalStatus(), localStatusPollMs);
  void pollLocalStatus();
}

function stopLocalPolling(): void {
  if (pollTimer !== null) clearInterval(pollTimer);
  pollTimer = null;
}

// ---- audio ----

// To 16 kHz: from a higher rate each output sample is the mean of the input
// samples of its period; from a lower rate the nearest earlier sample repeats.
export function resampleByAveraging(samples: Float32Array, rate: number): Float32Array {
  if (rate === voiceSampleRate) return samples;
  const ratio = rate / voiceSampleRate;
  const length = Math.max(1, Math.floor(samples.length / ratio));
  const out = new Float32Array(length);
  for (let s = 0; s < length; s += 1) {
    const from = Math.floor(s * ratio);
    const to = Math.min(samples.length, Math.max(from + 1, Math.floor((s + 1) * ratio)));
    let sum = 0;
    for (let i = from; i < to; i += 1) sum += samples[i];
    out[s] = to > from ? sum / (to - from) : 0;
  }
  return out;
}

// A 44-byte PCM header (mono, 16 kHz, 16-bit) and the samples, little-endian.
export function encodeWav(samples: Float32Array): Uint8Array {
  const dataBytes = samples.length * 2;
  const bytes = new Uint8Array(44 + dataBytes);
  const view = new DataView(bytes.buffer);
  const ascii = (at: number, text: string) => {
    for (let i = 0; i < text.length; i += 1) view.setUint8(at + i, text.charCodeAt(i));
  };
  ascii(0, 'RIFF');
  view.setUint32(4, 36 + dataBytes, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, voiceSampleRate, true);
  view.setUint32(28, voiceSampleRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, 'data');
  view.setUint32(40, dataBytes, true);
  for (let i = 0; i < samples.length; i += 1) {
    const value = Math.max(-1, Math.min(1, samples[i]));
    view.setInt16(44 + i * 2, Math.trunc(value < 0 ? value * 32768 : value * 32767), true);
  }
  return bytes;
}

// Standard base64 with padding, converted in slices so that no single call
// receives the whole file.
export function base64OfBytes(bytes: Uint8Array): string {
  let binary = '';
  for (let at = 0; at < bytes.length; at += base64SliceBytes) {
    binary += String.fromCharCode(...bytes.subarray(at, at + base64SliceBytes));
  }
  return btoa(binary);
}

function joinBlocks(blocks: Float32Array[]): Float32Array {
  const total = blocks.reduce((sum, block) => sum + block.length, 0);
  const out = new Float32Array(total);
  let at = 0;
  for (const block of blocks) {
    out.set(block, at);
    at += block.length;
  }
  return out;
}

function stopTracks(stream: MediaStream | null): void {
  for (const track of stream?.getTracks() ?? []) track.stop();
}

function releaseCapture(): void {
  const current = capture;
  capture = emptyCapture();
  if (current.limitTimer !== null) clearTimeout(current.limitTimer);
  if (current.processor) {
    current.processor.onaudioprocess = null;
    current.processor.disconnect();
  }
  current.source?.disconnect();
  current.gain?.disconnect();
  stopTracks(current.stream);
  if (current.context && current.context.state !== 'closed') {
    void current.context.close().catch(() => {});
  }
}

function captureErrorText(error: unknown): string {
  const name = (error as { name?: unknown } | null)?.name;
  if (name === 'NotAllowedError' || name === 'SecurityError') return translate('voice.error.permission');
  if (name === 'NotFoundError' || name === 'DevicesNotFoundError') return translate('voice.error.noDevice');
  return translate('voice.error.capture');
}

async function startRecording(): Promise<void> {
  attempt += 1;
  const mine = attempt;
  phase = 'requesting';
  errorText = '';
  notify();
  try {
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
      video: false,
    });
    if (attempt !== mine) {
      // Abandoned while the permission was pending: release it at once.
      stopTracks(stream);
      return;
    }
    capture.stream = stream;
    const Context = audioContextClass() as typeof AudioContext;
    const context = new Context({ sampleRate: voiceSampleRate });
    capture.context = context;
    capture.rate = context.sampleRate;
    capture.blocks = [];
    const blocks = capture.blocks;
    const source = context.createMediaStreamSource(stream);
    capture.source = source;
    const processor = context.createScriptProcessor(processorBlockFrames, 1, 1);
    capture.processor = processor;
    const gain = context.createGain();
    capture.gain = gain;
    gain.gain.value = 0;
    processor.onaudioprocess = (event: AudioProcessingEvent) => {
      blocks.push(new Float32Array(event.inputBuffer.getChannelData(0)));
      event.outputBuffer.getChannelData(0).fill(0);
    };
    source.connect(processor);
    processor.connect(gain);
    gain.connect(context.destination);
    phase = 'recording';
    capture.limitTimer = setTimeout(() => void stopAtLimit(), recordingLimitMs());
  } catch (error) {
    // A refusal for an abandoned request is not the current attempt's failure.
    if (attempt !== mine) return;
    console.error('microphone capture failed:', error);
    pendingReceiver = null;
    releaseCapture();
    phase = 'idle';
    errorText = captureErrorText(error);
  }
  notify();
}

async function stopAtLimit(): Promise<void> {
  const receiver = pendingReceiver;
  const text = await stopAndTranscribe();
  if (text && receiver) receiver(text);
}

class VoiceFailure extends Error {}

async function stopAndTranscribe(): Promise<string | null> {
  attempt += 1;
  announcedRoute = status?.route ?? null;
  phase = 'transcribing';
  errorText = '';
  const samples = joinBlocks(capture.blocks);
  const rate = capture.rate;
  pendingReceiver = null;
  releaseCapture();
  notify();
  try {
    if (samples.length < rate / 4) throw new VoiceFailure(translate('voice.error.tooShort'));
    let pcm = resampleByAveraging(samples, rate);
    if (pcm.length > voiceMaxSamples) pcm = pcm.subarray(0, voiceMaxSamples);
    const audioBase64 = base64OfBytes(encodeWav(pcm));
    const reply = await invoke<{ text?: unknown }>('voice_input_transcribe', { audioBase64 });
    const text = typeof reply?.text === 'string' ? reply.text.trim() : '';
    if (!text) throw new VoiceFailure(translate('voice.error.noSpeech'));
    // The reload's redraw comes before the text is handed over: a redraw
    // after it would rebuild the composer and drop the focus and caret the
    // receiver gives it.
    await refresh(true);
    return text;
  } catch (error) {
    console.error('voice_input_transcribe failed:', error);
    errorText = textOf(error);
    return null;
  } finally {
    stopLocalPolling();
    announcedRoute = null;
    phase = 'idle';
    notify();
  }
}

// ---- the composer's button ----

// Starts a recording (the receiver gets the text if the time limit stops it),
// or stops the running one and returns its transcript.
export async function toggle(receiver: VoiceReceiver): Promise<string | null> {
  if (phase === 'recording') return stopAndTranscribe();
  if (phase === 'requesting' || phase === 'transcribing' || !composerState().available) return null;
  pendingReceiver = receiver;
  await startRecording();
  return null;
}

export function cancelRecording(error = ''): void {
  if (phase !== 'recording' && phase !== 'requesting') return;
  attempt += 1;
  pendingReceiver = null;
  releaseCapture();
  phase = 'idle';
  errorText = error;
  notify();
}

export function resetVoiceForTests(): void {
  releaseCapture();
  stopLocalPolling();
  phase = 'idle';
  status = null;
  statusFailed = false;
  announcedRoute = null;
  errorText = '';
  attempt = 0;
  pendingReceiver = null;
  pollInFlight = false;
  statusLoad = null;
  onChange = () => {};
}
