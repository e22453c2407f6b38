// Notes and refusals the back end sends as a code with its parameters, beside
// the English the model reads ({"code": "...", "params": {...}}, a record's
// or an event's "coded" or "error_coded"): the window words each code in its
// own language from the catalogue, and never reads the English. A code the
// table does not know says nothing, and its English is shown as it came.
import { humanBytes, translate, type TextParams } from './i18n';

export type Coded = { code: string; params: Record<string, unknown> };

const isPlainObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

// The coded form a record or an event carries; null for anything else.
export function parseCoded(value: unknown): Coded | null {
  if (!isPlainObject(value) || typeof value.code !== 'string' || !value.code) return null;
  const params = value.params === undefined ? {} : value.params;
  return isPlainObject(params) ? { code: value.code, params } : null;
}

// How one parameter is put into the sentence: as it came (a path, a name, a
// count), or a count of bytes in units.
export type ParamForm = 'text' | 'bytes';

// One code's sentence: its catalogue key and the form of each parameter the
// sentence names (a parameter not listed is put in as text).
export type Saying = { key: string; params?: Record<string, ParamForm> };

// Every code the window words, by family: the code's name as the back end
// writes it, the catalogue key of its sentence and its parameters' forms.
const sayings: Record<string, Saying> = {
  // A tool call's record that a norva which is gone left unfinished, closed
  // at the next start (tasks/task_registry.h).
  'run.call_unfinished': { key: 'coded.callUnfinished' },
  // A typed output folder that cannot be made or written in, refused as it
  // is saved (commands/app_commands.cc).
  'settings.output_dir_unmakeable': { key: 'settings.outputDirRefused' },
};

export function knownCode(code: string): boolean {
  return Object.hasOwn(sayings, code);
}

export function codeParams(coded: Coded, forms: Record<string, ParamForm> = {}): TextParams {
  const params: TextParams = {};
  for (const [name, value] of Object.entries(coded.params)) {
    if (typeof value !== 'string' && typeof value !== 'number') continue;
    params[name] = forms[name] === 'bytes' ? humanBytes(String(value)) : value;
  }
  return params;
}

// The code's sentence in the window's language; null for a code without one.
export function sayCoded(coded: Coded | null | undefined): string | null {
  if (!coded) return null;
  if (!knownCode(coded.code)) return null;
  const saying = sayings[coded.code];
  return translate(saying.key, codeParams(coded, saying.params));
}

// A command's refusal that came as a code (the reply's JSON text, or the
// Error carrying it); null for any other failure.
export function refusalCoded(error: unknown): Coded | null {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  if (!text.startsWith('{')) return isPlainObject(error) ? parseCoded(error) : null;
  try {
    return parseCoded(JSON.parse(text));
  } catch {
    return null;
  }
}
