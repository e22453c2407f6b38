// The registry of collected posts that answers and materials refer to. Cards
// are not drawn in this build; the registry still tracks what was collected.
import type { NoteRecord } from './types';

let registry = new Map<string, NoteRecord>();
let registryRunDir: string | null = null;

export function resetNoteRegistry(notes: NoteRecord[] | undefined, runDir: string | null | undefined): void {
  registry = new Map();
  registryRunDir = runDir ?? null;
  mergeNotes(notes ?? []);
}

export function mergeNotes(notes: NoteRecord[]): void {
  for (const note of notes) {
    if (note && typeof note.note_id === 'string') registry.set(note.note_id, note);
  }
}

export function lookupNote(ref: string): NoteRecord | undefined {
  return registry.get(ref);
}

export function noteRegistryRunDir(): string | null {
  return registryRunDir;
}

export function renderNoteCards(_refs: string[], _density: 'rich' | 'compact'): string {
  return '';
}

export function installNoteHandlers(): void {}
