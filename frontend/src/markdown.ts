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
import { getLanguage } from './i18n';
import { lookupNote, noteRegistryRunDir, renderCitationPill, type NoteData } from './notes';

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

// An answer on screen is drawn again with every redraw of its task. The last
// renderings are kept with what their citations looked up, and one is used
// again while the same text would find the same notes.
type CachedAnswer = { html: string; language: string; runDir: string; notes: [string, string][] };
const answerCache = new Map<string, CachedAnswer>();
const answerCacheSize = 16;

function noteText(id: string): string {
  return JSON.stringify(lookupNote(id));
}

export function renderAnswerHtml(text: string | null | undefined): string {
  const source = String(text ?? '').trim();
  if (!source) return '';
  const cached = answerCache.get(source);
  if (
    cached &&
    cached.language === getLanguage() &&
    (cached.notes.length === 0 ||
      (cached.runDir === noteRegistryRunDir() && cached.notes.every(([id, seen]) => noteText(id) === seen)))
  ) {
    answerCache.delete(source);
    answerCache.set(source, cached);
    return cached.html;
  }
  const looked = new Set<string>();
  const html = renderAnswer(source, (id) => {
    looked.add(id);
    return lookupNote(id);
  });
  answerCache.delete(source);
  answerCache.set(source, {
    html,
    language: getLanguage(),
    runDir: noteRegistryRunDir(),
    notes: [...looked].map((id) => [id, noteText(id)]),
  });
  if (answerCache.size > answerCacheSize) answerCache.delete(answerCache.keys().next().value as string);
  return html;
}

// The sanitised tree itself is walked for the citations and written out
// once, as the sanitiser would write it.
function renderAnswer(source: string, find: (id: string) => NoteData | null): string {
  const rewritten = source.replace(/\]\(note:([^)\s]+)\)/g, '](#note:$1)');
  const wrapper = markdownSanitizer.sanitize(toHtml(rewritten), { ...profile, RETURN_DOM: true }) as unknown as HTMLElement | null;
  if (!wrapper) return '';
  for (const anchor of [...wrapper.querySelectorAll('a')]) {
    const href = anchor.getAttribute('href') ?? '';
    if (href.startsWith('#note:') || href.startsWith('note:')) {
      const id = href.replace(/^#/, '').slice('note:'.length);
      const label = anchor.textContent || id;
      const note = find(id);
      replaceWithHtml(anchor, note ? renderCitationPill(id, label, note) : escapeHtml(label));
      continue;
    }
    if (!/^https?:\/\//.test(href)) continue;
    const id = instagramNoteId(href);
    if (!id) continue;
    const note = find(id);
    if (!note || note.site !== 'instagram') continue;
    const title = typeof note.title === 'string' ? note.title : '';
    replaceWithHtml(anchor, renderCitationPill(id, anchor.textContent || title || id, note));
  }
  return wrapper.innerHTML.trim();
}
