// A new answer is rendered once: Markdown, sanitising and the citation
// rewrite; the redraws after it reuse the rendering. For a 40 KB answer with
// 150 citations that pipeline should cost less than the rest of one whole
// redraw of the page (which here reuses the answer).
import { bench, describe } from 'vitest';
import { configureBridge } from '../src/bridge';
import { drawShell } from '../src/main';
import { renderAnswerHtml } from '../src/markdown';
import { resetNoteRegistry } from '../src/notes';
import { setTaskNotes, state, upsertTaskSnapshot } from '../src/tasks';

document.body.innerHTML = '<div id="app"></div>';
configureBridge({ fetch: (async () => new Response('"no back end"', { status: 422 })) as typeof fetch });
console.error = () => {};

const notes = Array.from({ length: 150 }, (_, index) => ({
  note_id: `note${index}`,
  site: 'xhs',
  title: `Post ${index}`,
  stats: { likes: index * 13 },
  media: [{ kind: 'image', src: `/runs/bench/media/${index}.jpg` }],
}));
const paragraphs: string[] = [];
for (let index = 0; paragraphs.join('\n\n').length < 40_000; index += 1) {
  const cite = index < 150 ? ` [post ${index}](note:note${index})` : '';
  paragraphs.push(
    `### Finding ${index}\n\nA **measured** observation about the shop on the corner, with a \`detail\` and a link to https://example.com/${index}.${cite}\n\n- point one\n- point two`,
  );
}
const answer = paragraphs.join('\n\n');

const taskId = 'task-answer-bench';
upsertTaskSnapshot({
  task_id: taskId,
  task: 'bench',
  sites: ['xhs'],
  status: 'completed',
  created_at: 1,
  started_at: 1,
  finished_at: 2,
  run_dir: '/runs/bench',
  final_text: answer,
});
setTaskNotes(taskId, notes);
state.selectedTaskId = taskId;
state.workspaceMode = 'detail';
resetNoteRegistry(notes, '/runs/bench');
drawShell({ whole: true });

describe('a 40 KB answer with 150 citations', () => {
  // A text never rendered before each time, as a newly shown answer.
  let fresh = 0;
  bench('renderAnswerHtml', () => {
    fresh += 1;
    renderAnswerHtml(`${answer}\n\n${fresh}`);
  });
  bench('full redraw', () => {
    drawShell({ whole: true });
  });
});
