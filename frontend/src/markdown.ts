// Answers and Markdown files as safe HTML. marked turns Markdown into HTML,
// one DOMPurify instance strips it down to a small allow-list, and the answer
// renderer then upgrades note citations into pills.
//
// Answers are model output shaped by scraped pages, so they get the same
// narrow allow-list as file previews: no style, forms, buttons, ids, images or
// SVG. With a wider list an answer could overlay the window, fake a sign-in
// form, take an id the bindings look up (the composer's send button is drawn
// after the thread) or leak data through an image address.
import DOMPurify from 'dompurify';
import { marked } from 'marked';
import { escapeHtml } from './html';
import { lookupNote, renderCitationPill } from './notes';

marked.setOptions({ gfm: true, breaks: true });

const allowedTags = [
  'a', 'blockquote', 'br', 'code', 'del', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'input',
  'li', 'ol', 'p', 'pre', 'strong', 'table', 'tbody', 'td', 'th', 'thead', 'tr', 'ul',
];
const allowedAttributes = ['checked', 'class', 'colspan', 'disabled', 'href', 'rowspan', 'scope', 'title', 'type'];

const profile = {
  ALLOWED_TAGS: allowedTags,
  ALLOWED_ATTR: allowedAttributes,
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
};

export const markdownSanitizer = DOMPurify(window);

markdownSanitizer.addHook('uponSanitizeAttribute', (_node, data) => {
  if (data.attrName === 'href' && data.attrValue.startsWith('note:')) {
    data.forceKeepAttr = true;
    return;
  }
  // Only the code-block language marks survive as classes; any other class
  // could borrow the page's own styling.
  if (data.attrName === 'class') {
    const kept = data.attrValue.split(/\s+/).filter((name) => name.startsWith('language-'));
    if (kept.length) data.attrValue = kept.join(' ');
    else data.keepAttr = false;
  }
});

markdownSanitizer.addHook('afterSanitizeAttributes', (node) => {
  const element = node as Element;
  if (element.tagName === 'A') {
    const href = element.getAttribute('href') ?? '';
    if (!href.startsWith('note:')) {
      element.setAttribute('target', '_blank');
      element.setAttribute('rel', 'noopener noreferrer');
    }
    return;
  }
  // A task-list box is the only input Markdown makes; anything else is dropped.
  if (element.tagName === 'INPUT') {
    const checkbox = (element.getAttribute('type') ?? '').toLowerCase() === 'checkbox';
    if (!checkbox || !element.hasAttribute('disabled')) element.remove();
  }
});

function toHtml(text: string): string {
  return marked.parse(text, { async: false }) as string;
}

export function renderMarkdown(text: string): string {
  return markdownSanitizer.sanitize(toHtml(text), profile) as unknown as string;
}

export function renderMarkdownPreview(text: string): string {
  return markdownSanitizer.sanitize(toHtml(text), profile) as unknown as string;
}

const instagramHosts = new Set(['instagram.com', 'www.instagram.com']);
const postSegments = new Set(['p', 'reel', 'tv']);

function instagramNoteId(href: string): string | null {
  let url: URL;
  try {
    url = new URL(href);
  } catch {
    return null;
  }
  if (!instagramHosts.has(url.hostname.toLowerCase())) return null;
  const segments = url.pathname.split('/').filter(Boolean);
  const at = segments.findIndex((segment) => postSegments.has(segment));
  if (at < 0 || at + 1 >= segments.length) return null;
  return `instagram:${segments[at + 1]}`;
}

function replaceWithHtml(anchor: Element, html: string): void {
  const holder = anchor.ownerDocument.createElement('template');
  holder.innerHTML = html;
  anchor.replaceWith(holder.content);
}

export function renderAnswerHtml(text: string | null | undefined): string {
  const source = String(text ?? '').trim();
  if (!source) return '';
  const rewritten = source.replace(/\]\(note:([^)\s]+)\)/g, '](#note:$1)');
  const clean = renderMarkdown(rewritten);
  const parsed = new DOMParser().parseFromString(`<div id="r">${clean}</div>`, 'text/html');
  const wrapper = parsed.getElementById('r');
  if (!wrapper) return clean;
  for (const anchor of [...wrapper.querySelectorAll('a')]) {
    const href = anchor.getAttribute('href') ?? '';
    if (href.startsWith('#note:') || href.startsWith('note:')) {
      const id = href.replace(/^#/, '').slice('note:'.length);
      const label = anchor.textContent || id;
      const note = lookupNote(id);
      replaceWithHtml(anchor, note ? renderCitationPill(id, label, note) : escapeHtml(label));
      continue;
    }
    if (!/^https?:\/\//.test(href)) continue;
    const id = instagramNoteId(href);
    if (!id) continue;
    const note = lookupNote(id);
    if (!note || note.site !== 'instagram') continue;
    const title = typeof note.title === 'string' ? note.title : '';
    replaceWithHtml(anchor, renderCitationPill(id, anchor.textContent || title || id, note));
  }
  return wrapper.innerHTML.trim();
}
