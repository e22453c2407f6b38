// Generated files of a task. This build loads the list so it stays current;
// cards and previews are drawn by a later module.
import { invoke } from './bridge';
import type { ArtifactEntry, ShellContext } from './types';

type ArtifactHost = {
  setTaskArtifacts: (taskId: string, artifacts: ArtifactEntry[]) => boolean;
  selectedTaskId: () => string | null;
};

let host: ArtifactHost | null = null;
const loadGeneration = new Map<string, number>();

export function attachArtifactHost(next: ArtifactHost): void {
  host = next;
}

export async function loadTaskArtifacts(taskId: string, context: ShellContext): Promise<void> {
  if (!host) return;
  const generation = (loadGeneration.get(taskId) ?? 0) + 1;
  loadGeneration.set(taskId, generation);
  try {
    const artifacts = await invoke<ArtifactEntry[]>('agent_task_artifacts', { taskId });
    if (loadGeneration.get(taskId) !== generation) return;
    if (host.setTaskArtifacts(taskId, Array.isArray(artifacts) ? artifacts : [])) context.rerender();
  } catch (error) {
    console.error('agent_task_artifacts failed:', error);
  }
}

export async function loadSelectedTaskArtifacts(context: ShellContext): Promise<void> {
  const id = host?.selectedTaskId();
  if (id) await loadTaskArtifacts(id, context);
}

export async function prepareArtifactDownloads(): Promise<void> {}
export async function revalidateArtifactDownloads(_context: ShellContext): Promise<void> {}
export function forgetTaskArtifacts(taskId: string): void {
  loadGeneration.delete(taskId);
}
export function closeArtifactPreview(): void {}

export function renderArtifactSection(): string {
  return '';
}
