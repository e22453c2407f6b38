// The Feishu export dialog is not part of this build: nothing is drawn or bound.
import type { TaskRecord } from './types';

export function renderFeishuDialog(_tasks: TaskRecord[]): string {
  return '';
}

export function bindFeishuDialog(_resolveAnswer: (taskId: string, turn: number) => string | null): void {}
