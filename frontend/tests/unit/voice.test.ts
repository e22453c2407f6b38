import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { configureBridge } from '../../src/bridge';
import { setLanguage, translate } from '../../src/i18n';
import * as voice from '../../src/voice';
import type { VoiceInputStatus } from '../../src/voice';

// ---- a fake back end and a fake audio stack ----

type Call = { command: string; args: Record<string, unknown> };
type Answer = { ok: boolean; value: unknown } | Promise<{ ok: boolean; value: unknown }>;

let calls: Call[];
let answers: Record<string, (args: Record<string, unknown>) => Answer>;

function useBackend(): void {
  calls = [];
  answers = {};
  configureBridge({
    fetch: vi.fn(async (url: RequestInfo | URL, init?: RequestInit) => {
      const command = decodeURIComponent(String(url).replace(/^.*\/ipc\//, ''));
      const args = JSON.parse(String(init?.body)) as Record<string, unknown>;
      calls.push({ command, args });
      const handler = answers[command];
      const answer = handler ? await handler(args) : { ok: false, value: `no answer for ${command}` };
      return new Response(JSON.stringify(answer.value), {
        status: answer.ok ? 200 : 500,
        headers: { 'Content-Type': 'application/json' },
      });
    }) as typeof fetch,
  });
}

const localStatus = (fields: Partial<VoiceInputStatus> = {}): VoiceInputStatus => ({
  ready: true,
  route: 'local',
  state: 'login_required',
  local_state: 'model_missing',
  downloaded_bytes: 0,
  total_bytes: 376129181,
  error: null,
  ...fields,
});

type FakeTrack = { stop: ReturnType<typeof vi.fn> };
type FakeProcessor = {
  onaudioprocess: ((event: unknown) => void) | null;
  connect: () => void;
  disconnect: () => void;
};

let tracks: FakeTrack[];
let processors: FakeProcessor[];
let contextRate: number;
let grant: (() => Promise<MediaStream>) | null;

function fakeStream(): MediaStream {
  const track = { stop: vi.fn() };
  tracks.push(track);
  return { getTracks: () => [track] } as unknown as MediaStream;
}

class FakeAudioContext {
  sampleRate: number;
  state = 'running';
  destination = {};
  constructor(options: { sampleRate?: number }) {
    this.sampleRate = contextRate || options.sampleRate || 48000;
  }
  createMediaStreamSource() {
    return { connect: () => {}, disconnect: () => {} };
  }
  createScriptProcessor() {
    const processor: FakeProcessor = { onaudioprocess: null, connect: () => {}, disconnect: () => {} };
    processors.push(processor);
    return processor;
  }
  createGain() {
    return { gain: { value: 1 }, connect: () => {}, disconnect: () => {} };
  }
  close() {
    this.state = 'closed';
    return Promise.resolve();
  }
}

// Feeds `count` samples of `value` through the current processor in blocks.
function speak(count: number, value = 0.25): void {
  const processor = processors[processors.length - 1];
  for (let left = count; left > 0; left -= 4096) {
    const input = new Float32Array(Math.min(4096, left)).fill(value);
    processor.onaudioprocess?.({
      inputBuffer: { getChannelData: () => input },
      outputBuffer: { getChannelData: () => new Float32Array(input.length).fill(9) },
    });
  }
}

const flush = () => new Promise((done) => setTimeout(done, 0));

function decodeBase64(text: string): Uint8Array {
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

beforeEach(() => {
  setLanguage('en');
  voice.resetVoiceForTests();
  useBackend();
  tracks = [];
  processors = [];
  contextRate = 16000;
  grant = null;
  vi.stubGlobal('AudioContext', FakeAudioContext);
  Object.defineProperty(navigator, 'mediaDevices', {
    configurable: true,
    value: { getUserMedia: vi.fn(() => (grant ? grant() : Promise.resolve(fakeStream()))) },
  });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  voice.resetVoiceForTests();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  delete (globalThis as { norvaVoiceRecordingLimitMs?: number }).norvaVoiceRecordingLimitMs;
});

async function loadStatus(status: VoiceInputStatus | null): Promise<void> {
  answers.voice_input_status = () => (status ? { ok: true, value: status } : { ok: false, value: 'boom' });
  await voice.refresh(false);
}

// ---- audio encoding ----

describe('audio encoding', () => {
  it('averages each output period when resampling from a higher rate', () => {
    const input = Float32Array.from({ length: 3 * 48000 }, (_, i) => ((i * 37) % 101) / 100 - 0.5);
    const out = voice.resampleByAveraging(input, 48000);
    expect(out.length).toBe(48000);
    for (const s of [0, 1, 17, 24000, 47999]) {
      expect(out[s]).toBeCloseTo((input[3 * s] + input[3 * s + 1] + input[3 * s + 2]) / 3, 6);
    }
  });

  it('repeats the nearest earlier sample from a lower rate and keeps 16 kHz as it is', () => {
    expect(Array.from(voice.resampleByAveraging(Float32Array.from([0.5, -0.5]), 8000))).toEqual([0.5, 0.5, -0.5, -0.5]);
    expect(voice.resampleByAveraging(new Float32Array(1), 48000).length).toBe(1);
    const same = Float32Array.from([0.1, 0.2]);
    expect(voice.resampleByAveraging(same, 16000)).toBe(same);
  });

  it('writes the exact 44-byte header and clamped, truncated samples', () => {
    const bytes = voice.encodeWav(Float32Array.from([-1, 1, 0.5, 0, -2, 2, -0.5]));
    const header = [
      ...'RIFF'.split('').map((c) => c.charCodeAt(0)), 50, 0, 0, 0,
      ...'WAVEfmt '.split('').map((c) => c.charCodeAt(0)), 16, 0, 0, 0,
      1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0, 2, 0, 16, 0,
      ...'data'.split('').map((c) => c.charCodeAt(0)), 14, 0, 0, 0,
    ];
    expect(Array.from(bytes.subarray(0, 44))).toEqual(header);
    const view = new DataView(bytes.buffer);
    const samples = Array.from({ length: 7 }, (_, i) => view.getInt16(44 + i * 2, true));
    expect(samples).toEqual([-32768, 32767, 16383, 0, -32768, 32767, -16384]);
  });

  it('encodes base64 across slice boundaries like the standard encoder', () => {
    const bytes = Uint8Array.from({ length: 70000 }, (_, i) => (i * 131) % 256);
    expect(voice.base64OfBytes(bytes)).toBe(Buffer.from(bytes).toString('base64'));
  });
});

// ---- the button's title ----

describe('composer state', () => {
  it('formats the model size and the download share', () => {
    const sizes: [number | undefined, string][] = [
      [0, '359 MiB'],
      [undefined, '359 MiB'],
      [Number.NaN, '359 MiB'],
      [376129181, '359 MiB'],
      [1572864, '2 MiB'],
    ];
    for (const [bytes, text] of sizes) expect(voice.formatModelSize(bytes)).toBe(text);
    expect(voice.downloadPercent(188064590, 376129181)).toBe(50);
    expect(voice.downloadPercent(5, 0)).toBe(0);
    expect(voice.downloadPercent(500, 100)).toBe(100);
  });

  it('builds the title from the status', async () => {
    const cases: [VoiceInputStatus | null, boolean, string][] = [
      [localStatus({ route: 'cloud', state: 'cloud_ready', local_state: 'not_checked' }), true, translate('voice.startCloud')],
      [
        localStatus({ local_state: 'downloading', downloaded_bytes: 188064590 }),
        true,
        `${translate('voice.startLocal')} ${translate('voice.local.downloading', { percent: 50 })}`,
      ],
      [
        localStatus({ total_bytes: 0 }),
        true,
        `${translate('voice.startLocal')} ${translate('voice.local.modelMissing', { size: '359 MiB' })}`,
      ],
      [
        localStatus({ ready: false, local_state: 'helper_missing', error: 'the bundled local ASR helper is unavailable' }),
        false,
        `${translate('voice.unavailable.login')} ${translate('voice.local.helperMissing')}`,
      ],
      [localStatus({ local_state: 'error' }), true, `${translate('voice.startLocal')} ${translate('voice.local.failed')}`],
      [null, false, translate('voice.unavailable.status')],
    ];
    for (const [status, available, title] of cases) {
      await loadStatus(status);
      expect(voice.composerState()).toEqual({ available, phase: 'idle', title, error: '' });
    }
  });

  it('says it is checking before the first load and that the web view cannot record without capture', async () => {
    expect(voice.composerState().title).toBe(translate('voice.unavailable.checking'));
    await loadStatus(localStatus());
    vi.stubGlobal('AudioContext', undefined);
    expect(voice.composerState()).toMatchObject({ available: false, title: translate('voice.unavailable.browser') });
  });

  it('shares one status request between concurrent refreshes and redraws once it arrives', async () => {
    let release: () => void = () => {};
    answers.voice_input_status = () =>
      new Promise((done) => {
        release = () => done({ ok: true, value: localStatus() });
      });
    const changes = vi.fn();
    const first = voice.initialize(changes);
    const second = voice.refresh();
    await flush();
    release();
    await Promise.all([first, second]);
    expect(calls.filter((call) => call.command === 'voice_input_status')).toHaveLength(1);
    expect(changes).toHaveBeenCalledTimes(1);
    expect(voice.composerState().available).toBe(true);
  });
});

// ---- recording ----

describe('recording', () => {
  beforeEach(async () => {
    await loadStatus(localStatus());
    answers.voice_input_transcribe = () => ({ ok: true, value: { text: '  hello there \n' } });
  });

  it('refuses a fifth of a second without calling the back end, and sends exactly a quarter second', async () => {
    const receiver = vi.fn();
    await voice.toggle(receiver);
    expect(voice.composerState().phase).toBe('recording');
    speak(3200);
    expect(await voice.toggle(receiver)).toBeNull();
    expect(voice.composerState()).toMatchObject({ phase: 'idle', error: translate('voice.error.tooShort') });
    expect(calls.some((call) => call.command === 'voice_input_transcribe')).toBe(false);
    expect(tracks[0].stop).toHaveBeenCalled();

    await voice.toggle(receiver);
    speak(4000);
    expect(await voice.toggle(receiver)).toBe('hello there');
    const sent = calls.find((call) => call.command === 'voice_input_transcribe');
    const wav = decodeBase64(String(sent?.args.audioBase64));
    expect(wav.length).toBe(44 + 8000);
    expect(voice.composerState()).toMatchObject({ phase: 'idle', error: '' });
    expect(receiver).not.toHaveBeenCalled();
  });

  it('resamples a 48 kHz capture before sending', async () => {
    contextRate = 48000;
    await voice.toggle(() => {});
    speak(12000); // a quarter second at 48 kHz
    await voice.toggle(() => {});
    const sent = calls.find((call) => call.command === 'voice_input_transcribe');
    const wav = decodeBase64(String(sent?.args.audioBase64));
    expect(wav.length).toBe(44 + 2 * 4000);
    expect(new DataView(wav.buffer).getInt16(44, true)).toBe(Math.trunc(0.25 * 32767));
  });

  it('shows the back end rejection unchanged and blank text as no speech', async () => {
    const results: [{ ok: boolean; value: unknown }, string][] = [
      [{ ok: false, value: 'recorded audio is longer than two minutes' }, 'recorded audio is longer than two minutes'],
      [{ ok: true, value: { text: ' \n ' } }, translate('voice.error.noSpeech')],
    ];
    for (const [answer, error] of results) {
      answers.voice_input_transcribe = () => answer;
      await voice.toggle(() => {});
      speak(8000);
      expect(await voice.toggle(() => {})).toBeNull();
      expect(voice.composerState()).toMatchObject({ phase: 'idle', error });
    }
  });

  it('maps capture failures to their texts', async () => {
    const failures: [string, string][] = [
      ['NotAllowedError', 'voice.error.permission'],
      ['SecurityError', 'voice.error.permission'],
      ['NotFoundError', 'voice.error.noDevice'],
      ['DevicesNotFoundError', 'voice.error.noDevice'],
      ['AbortError', 'voice.error.capture'],
    ];
    for (const [name, key] of failures) {
      grant = () => Promise.reject(Object.assign(new Error('no'), { name }));
      await voice.toggle(() => {});
      expect(voice.composerState()).toMatchObject({ phase: 'idle', error: translate(key) });
    }
  });

  it('releases a grant that arrives after the recording was abandoned', async () => {
    let allow: (stream: MediaStream) => void = () => {};
    grant = () => new Promise((done) => (allow = done));
    const started = voice.toggle(() => {});
    expect(voice.composerState().phase).toBe('requesting');
    voice.cancelRecording();
    expect(voice.isBusy()).toBe(false);
    allow(fakeStream());
    await started;
    expect(tracks[0].stop).toHaveBeenCalled();
    expect(processors).toHaveLength(0);
    expect(voice.composerState()).toMatchObject({ phase: 'idle', error: '' });
  });

  it('stops at the time limit and delivers through the pending receiver', async () => {
    (globalThis as { norvaVoiceRecordingLimitMs?: number }).norvaVoiceRecordingLimitMs = 30;
    const receiver = vi.fn();
    await voice.toggle(receiver);
    speak(16000);
    await vi.waitFor(() => expect(receiver).toHaveBeenCalledWith('hello there'));
    expect(voice.isBusy()).toBe(false);
  });

  it('follows the local download while a local transcription runs', async () => {
    vi.useFakeTimers();
    try {
      let finish: () => void = () => {};
      answers.voice_input_transcribe = () => new Promise((done) => (finish = () => done({ ok: true, value: { text: 'ok' } })));
      let downloaded = 0;
      answers.voice_input_local_status = () => {
        downloaded += 94032295;
        return { ok: true, value: { state: 'downloading', downloaded_bytes: downloaded, total_bytes: 376129181, error: null } };
      };
      voice.setTranscriptionRoute('local'); // idle: ignored
      expect(calls.some((call) => call.command === 'voice_input_local_status')).toBe(false);

      await voice.toggle(() => {});
      speak(8000);
      const result = voice.toggle(() => {});
      expect(voice.composerState().phase).toBe('transcribing');
      voice.setTranscriptionRoute('local');
      await vi.advanceTimersByTimeAsync(0);
      const title = () => voice.composerState().title;
      expect(title()).toBe(`${translate('voice.transcribingLocal')} ${translate('voice.local.downloading', { percent: 25 })}`);
      await vi.advanceTimersByTimeAsync(1000);
      expect(title()).toBe(`${translate('voice.transcribingLocal')} ${translate('voice.local.downloading', { percent: 50 })}`);
      finish();
      expect(await result).toBe('ok');
      const polls = calls.filter((call) => call.command === 'voice_input_local_status').length;
      await vi.advanceTimersByTimeAsync(3000);
      expect(calls.filter((call) => call.command === 'voice_input_local_status').length).toBe(polls);
    } finally {
      vi.useRealTimers();
    }
  });
});
