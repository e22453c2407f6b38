// Notes and refusals the back end sends as a code with its parameters, beside
// the English the model reads ({"code": "...", "params": {...}}, a record's
// or an event's "coded" or "error_coded"; a tool call's notes as
// "coded_notes", each with its English as "text"): the window words each code
// in its own language from the catalogue, and never reads the English. A code
// the table does not know says nothing, and its English is shown as it came.
import { textCatalogue } from './catalogue';
import { currentLocale, humanBytes, translate, type TextParams } from './i18n';

export type Coded = { code: string; params: Record<string, unknown> };
// A note of a tool's answer: its code, and the English the model read.
export type CodedNote = Coded & { text: string };

const isPlainObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

// The coded form a record or an event carries; null for anything else.
export function parseCoded(value: unknown): Coded | null {
  if (!isPlainObject(value) || typeof value.code !== 'string' || !value.code) return null;
  const params = value.params === undefined ? {} : value.params;
  return isPlainObject(params) ? { code: value.code, params } : null;
}

// The notes a tool call's event or record holds; what is not one is left.
export function parseCodedNotes(value: unknown): CodedNote[] {
  if (!Array.isArray(value)) return [];
  const notes: CodedNote[] = [];
  for (const item of value) {
    const coded = parseCoded(item);
    if (coded && isPlainObject(item) && typeof item.text === 'string') notes.push({ ...coded, text: item.text });
  }
  return notes;
}

// How one parameter is put into the sentence: as it came (a path, a name),
// a count of bytes in units, a count of things with the language's digit
// groups, another code's sentence (a note within a refusal), or the
// system's words for a failure, said in the window's language where the
// error's name (the "errno" parameter) has a sentence of its own.
export type ParamForm = 'text' | 'bytes' | 'count' | 'note' | 'cause';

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
  // read_file's refusals (agent/sandbox/protected_files.h, tool_view.h,
  // agent/tools/file_tools.cc), and its note on an image it does not pass on.
  'read_file.credential_file': { key: 'task.readCredentialFile' },
  'read_file.credentials': { key: 'task.readCredentials' },
  'read_file.norva_state': { key: 'task.readNorvaState' },
  'read_file.browser_profile': { key: 'task.readBrowserProfile' },
  'read_file.process_view': { key: 'task.readProcessView' },
  'read_file.outside': { key: 'task.readOutsideShare' },
  'read_file.withheld': { key: 'task.readWithheld', params: { note: 'note' } },
  'read_file.cannot_stat': { key: 'task.readCannotStat', params: { cause: 'cause' } },
  'read_file.cannot_read': { key: 'task.readCannotRead', params: { cause: 'cause' } },
  'read_file.changed': { key: 'task.readChanged' },
  'read_file.directory': { key: 'task.readDirectory' },
  'read_file.capabilities_kept': { key: 'task.readCapabilitiesKept' },
  'read_file.control_character': { key: 'task.readControlCharacter' },
  'read_file.too_large': { key: 'task.readTooLarge', params: { size: 'bytes' } },
  'read_file.grew_too_large': { key: 'task.readGrewTooLarge', params: { bound: 'bytes' } },
  'read_file.not_utf8': { key: 'task.readNotText' },
  'read_file.image_too_large': { key: 'task.readImageTooLarge', params: { size: 'bytes' } },
  // A folder listed in shell.readable that is not shared, and why
  // (agent/sandbox/visible_set.h): in read_file's refusal, a failed
  // command's answer and a run's first call.
  'shared.not_absolute': { key: 'task.readableRelative' },
  'shared.missing': { key: 'task.readableMissing' },
  'shared.no_folder': { key: 'task.readableNoFolder' },
  'shared.whole_machine': { key: 'task.readableRoot' },
  'shared.system_view': { key: 'task.readableSystem' },
  'shared.too_many_stores': { key: 'task.withheldStores', params: { count: 'count' } },
  'shared.too_deep': { key: 'task.withheldDepth', params: { count: 'count' } },
  'shared.too_many_entries': { key: 'task.withheldEntries', params: { count: 'count' } },
  // The shell's notes (agent/tools/shell_tool.cc) and the run's bound on
  // what its commands take of the disk (agent/sandbox/write_bound.h).
  'shell.home_hidden': { key: 'task.homeUnshared' },
  'shell.libreoffice': { key: 'task.libreOfficeRefused' },
  'shell.ended_past_bytes': { key: 'task.boundEndedBytes', params: { taken: 'bytes', bound: 'bytes' } },
  'shell.ended_past_entries': { key: 'task.boundEndedEntries', params: { made: 'count', bound: 'count' } },
  'shell.ended_below_reserve': { key: 'task.boundEndedReserve', params: { free: 'bytes', reserve: 'bytes' } },
  'shell.bound_bytes_spent': { key: 'task.boundBytesSpent', params: { taken: 'bytes', bound: 'bytes' } },
  'shell.bound_entries_spent': { key: 'task.boundEntriesSpent', params: { made: 'count', bound: 'count' } },
  // publish_artifact's refusal past the same bound.
  'publish.past_bound': { key: 'task.publishPastCap', params: { held: 'bytes', bound: 'bytes' } },
};

export function knownCode(code: string): boolean {
  return Object.hasOwn(sayings, code);
}

// The system's words for a failure: the window's own for an error it
// knows by name, else as they came.
function sayCause(cause: unknown, errno: unknown): string {
  const key = `system.${String(errno)}`;
  if (typeof errno === 'string' && Object.hasOwn(textCatalogue, key)) return translate(key);
  return String(cause);
}

// The parameters as the sentence puts them; null when one of them is a
// note the window cannot say.
export function codeParams(coded: Coded, forms: Record<string, ParamForm> = {}): TextParams | null {
  const params: TextParams = {};
  for (const [name, value] of Object.entries(coded.params)) {
    const form = forms[name] ?? 'text';
    if (form === 'note') {
      const said = sayCoded(parseCoded(value));
      if (said === null) return null;
      params[name] = said;
      continue;
    }
    if (typeof value !== 'string' && typeof value !== 'number') continue;
    if (form === 'bytes') {
      params[name] = humanBytes(String(value));
    } else if (form === 'count' && typeof value === 'number') {
      params[name] = new Intl.NumberFormat(currentLocale()).format(value);
    } else if (form === 'cause') {
      params[name] = sayCause(value, coded.params.errno);
    } else {
      params[name] = value;
    }
  }
  return params;
}

// The code's sentence in the window's language; null for a code without one.
export function sayCoded(coded: Coded | null | undefined): string | null {
  if (!coded) return null;
  if (!knownCode(coded.code)) return null;
  const saying = sayings[coded.code];
  const params = codeParams(coded, saying.params);
  return params === null ? null : translate(saying.key, params);
}

// A tool call's notes as its row says them after its error: each in
// brackets, by its code, or as it came where the window cannot say it.
export function sayNotes(notes: CodedNote[]): string {
  return notes.map((note) => ` [${sayCoded(note) ?? note.text}]`).join('');
}

// An error's English without the notes that end it, which the row says
// after it instead.
export function withoutNotes(error: string, notes: CodedNote[]): string {
  let rest = error;
  for (const note of [...notes].reverse()) {
    const tail = ` [${note.text}]`;
    if (rest.endsWith(tail)) rest = rest.slice(0, -tail.length);
  }
  return rest;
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
