import { escapeHtml } from './html';

// Answers are shown as escaped text in paragraphs until the Markdown renderer lands.
export function renderAnswerHtml(text: string): string {
  return text
    .split(/\n{2,}/)
    .map((paragraph) => paragraph.trim())
    .filter(Boolean)
    .map((paragraph) => `<p>${escapeHtml(paragraph)}</p>`)
    .join('');
}
