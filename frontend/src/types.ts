export type BrowserStatus = {
  state: 'disconnected' | 'connecting' | 'connected' | string;
  managed?: boolean;
  reason?: string | null;
  [field: string]: unknown;
};

export type ShellContext = {
  status: BrowserStatus;
  rerender: () => void;
  notifyTaskCommandError: (error: unknown) => boolean;
  hasActiveTask: () => boolean;
};

export type TaskStatus = 'queued' | 'running' | 'completed' | 'failed' | 'cancelled' | 'interrupted';

export type TaskSnapshot = {
  task_id: string;
  task: string;
  sites?: string[] | null;
  provider?: string | null;
  model?: string | null;
  status: TaskStatus | string;
  created_at: number;
  started_at?: number | null;
  finished_at?: number | null;
  run_id?: string | null;
  run_dir?: string | null;
  target_id?: string | null;
  final_text?: string | null;
  error?: string | null;
  // The error as the window words it ({code, params}; see coded.ts).
  error_coded?: unknown;
  steps?: number | null;
  input_tokens?: number | null;
  output_tokens?: number | null;
  cached_input_tokens?: number | null;
  cache_creation_input_tokens?: number | null;
  estimated_cost?: number | null;
  cost_currency?: string | null;
  partial?: boolean;
  degraded_reason?: string | null;
  [field: string]: unknown;
};

export type TaskEvent = {
  task_id: string;
  kind: string;
  text: string;
  sequence?: number;
  created_at?: number;
  snapshot?: TaskSnapshot;
  id?: string;
  phase?: string;
  [field: string]: unknown;
};

export type NoteRecord = { note_id: string; site?: string; [field: string]: unknown };

export type ArtifactEntry = {
  turn_index: number;
  name: string;
  path: string;
  relative_path: string;
  kind: string;
  size_bytes: number;
  version: string;
  preview_kind: string | null;
};

export type TaskRecord = TaskSnapshot & {
  events: TaskEvent[];
  notes?: NoteRecord[];
  artifacts?: ArtifactEntry[];
};

export type ModelEntry = {
  provider: string;
  provider_display_name?: string | null;
  display_name?: string | null;
  model_id?: string | null;
  default_model?: string | null;
  selected_model?: string | null;
  has_key?: boolean;
  credential_kind?: string | null;
  credential_preview?: string | null;
  is_default?: boolean;
  recommended?: boolean;
  [field: string]: unknown;
};

export const terminalKinds = new Set(['done', 'completed', 'failed', 'cancelled', 'interrupted']);
export const endStatuses = new Set(['completed', 'failed', 'cancelled', 'interrupted']);

export function isActiveStatus(status: string | undefined | null): boolean {
  return status === 'queued' || status === 'running';
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}
