// Collected posts: the registry that answers and materials refer to, the
// rich cards, the citation pills with their hover card, and the lightbox
// viewer. Markup is built as strings; the behaviour hangs on data attributes
// served by document listeners installed once.
import { convertFileSrc, invoke } from './bridge';
import { escapeHtml } from './html';
import { currentLocale, translate } from './i18n';
import type { NoteRecord } from './types';

export type MediaItem = {
  kind?: string;
  src?: string;
  poster?: string;
  status?: string;
  dur?: string;
  ratio?: string;
  [field: string]: unknown;
};

export type NoteComment = {
  comment_id?: string;
  author?: string;
  text?: string;
  likes?: number;
  time?: string;
  is_author?: boolean;
  replies?: NoteComment[];
  [field: string]: unknown;
};

export type NoteData = NoteRecord & {
  level?: string;
  title?: string;
  content?: string;
  excerpt?: string;
  transcript?: string;
  author?: Record<string, unknown>;
  stats?: Record<string, unknown>;
  media?: MediaItem[];
  media_dir?: string;
  url?: string;
  posted_at?: string | number;
  ip_location?: string;
  comments?: NoteComment[];
  saved?: boolean;
  archived?: boolean;
};

// Instagram serves one image under many signed addresses on its CDN.
const instagramImageDomain = 'cdninstagram.com';

let registry = new Map<string, NoteData>();
let registryRunDir = '';

// ---- labels and icons ----

export function siteLabel(id: string): string {
  switch (id) {
    case 'auto':
      return translate('platform.auto');
    case 'xhs':
      return translate('platform.xhs');
    case 'dy':
      return translate('platform.dy');
    case 'tiktok':
      return 'TikTok';
    case 'instagram':
      return 'Instagram';
    case 'linkedin':
      return 'LinkedIn';
    case 'x':
      return 'X';
    default:
      return id;
  }
}

type IconName = 'heart' | 'star' | 'comment' | 'share' | 'play' | 'stack' | 'external' | 'chevronLeft' | 'chevronRight' | 'close';

const iconDrawings: Record<IconName, { width?: number; filled?: boolean; body: string }> = {
  heart: { body: '<path d="M12 20s-6.5-4.1-6.5-9A3.5 3.5 0 0 1 12 7a3.5 3.5 0 0 1 6.5 4c0 4.9-6.5 9-6.5 9z"/>' },
  star: { body: '<path d="M12 2.76 14.84 8.52 21.2 9.45 16.6 13.93 17.69 20.26 12 17.27 6.31 20.26 7.4 13.93 2.8 9.45 9.16 8.52z"/>' },
  comment: {
    body: '<path d="M21 11.5a8.38 8.38 0 0 1-.9 3.8 8.5 8.5 0 0 1-7.6 4.7 8.38 8.38 0 0 1-3.8-.9L3 21l1.9-5.7a8.38 8.38 0 0 1-.9-3.8 8.5 8.5 0 0 1 4.7-7.6 8.38 8.38 0 0 1 3.8-.9h.5a8.48 8.48 0 0 1 8 8v.5z"/>',
  },
  share: {
    body: '<path d="M8 12.5 16.5 7"/><path d="m13.5 4 3 3-3 3"/><path d="M17 13v4.5a2 2 0 0 1-2 2H6.5a2 2 0 0 1-2-2V9a2 2 0 0 1 2-2H10"/>',
  },
  play: { filled: true, body: '<path d="M8 5.2v13.6L19 12z"/>' },
  stack: { width: 1.8, body: '<rect x="8" y="3.5" width="12.5" height="12.5" rx="1.6"/><path d="M15.5 19.5H4.5a1 1 0 0 1-1-1V7.5"/>' },
  external: {
    body: '<path d="M14 4.5h5.5V10"/><path d="M19.5 4.5 11 13"/><path d="M18 14.5v4a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1v-11a1 1 0 0 1 1-1h4"/>',
  },
  chevronLeft: { width: 1.9, body: '<path d="M14.5 6 9 12l5.5 6"/>' },
  chevronRight: { width: 1.9, body: '<path d="M9.5 6 15 12l-5.5 6"/>' },
  close: { width: 1.8, body: '<path d="M6 6l12 12M18 6 6 18"/>' },
};

export function noteIcon(name: IconName): string {
  const icon = iconDrawings[name];
  const paint = icon.filled
    ? 'fill="currentColor" stroke="none"'
    : `fill="none" stroke="currentColor" stroke-width="${icon.width ?? 1.7}"`;
  return `<svg viewBox="0 0 24 24" ${paint} stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${icon.body}</svg>`;
}

// ---- registry ----

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function str(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function isRemote(value: string): boolean {
  return /^https?:\/\//i.test(value);
}

function mediaKey(item: MediaItem): string {
  const src = str(item.src);
  if (item.kind === 'image' && isRemote(src)) {
    try {
      const url = new URL(src);
      const host = url.hostname.toLowerCase();
      if (host === instagramImageDomain || host.endsWith(`.${instagramImageDomain}`)) return `image|instagram:${url.pathname}`;
    } catch {
      // an unparsable address is keyed as written
    }
  }
  return [str(item.kind), src, str(item.poster)].join('|');
}

export function normalizeNote(note: NoteData): NoteData {
  if (!Array.isArray(note.media)) return note;
  const order: string[] = [];
  const byKey = new Map<string, MediaItem>();
  for (const item of note.media) {
    if (!isObject(item)) continue;
    const key = mediaKey(item);
    const known = byKey.get(key);
    if (known) byKey.set(key, { ...known, ...item });
    else {
      order.push(key);
      byKey.set(key, { ...item });
    }
  }
  let media = order.map((key) => byKey.get(key) as MediaItem);
  if (media.length === 2) {
    const deadVideo = (item: MediaItem) =>
      item.kind === 'video' && !item.poster && (!str(item.src) || /^(https?|blob):/i.test(str(item.src)));
    const image = (item: MediaItem) => item.kind === 'image' && !!str(item.src);
    if (deadVideo(media[0]) && image(media[1])) media = [media[1]];
    else if (deadVideo(media[1]) && image(media[0])) media = [media[0]];
  }
  return { ...note, media };
}

function mediaScore(list: MediaItem[] | undefined): number {
  let score = 0;
  for (const item of list ?? []) {
    score += 1;
    const src = str(item?.src);
    if (src && !isRemote(src)) score += 4;
    if (item?.poster) score += 1;
  }
  return score;
}

const levelRanks: Record<string, number> = { deep: 3, detail: 2, card: 1, preview: 1 };
function levelRank(level: unknown): number {
  return typeof level === 'string' ? (levelRanks[level] ?? 0) : 0;
}

function longerText(existing: unknown, incoming: unknown): unknown {
  const a = typeof existing === 'string' && existing.trim() ? existing : '';
  const b = typeof incoming === 'string' && incoming.trim() ? incoming : '';
  if (a && b) return b.length > a.length ? b : a;
  if (b) return b;
  return existing;
}

export function mergeComments(existing: NoteComment[] | undefined, incoming: NoteComment[] | undefined): NoteComment[] {
  const base = Array.isArray(existing) ? existing : [];
  if (!Array.isArray(incoming) || incoming.length === 0) return base;
  const result = [...base];
  const keyOf = (comment: NoteComment) =>
    comment.comment_id ? `id:${comment.comment_id}` : `content:${comment.author ?? ''}\n${comment.text ?? ''}`;
  const index = new Map(result.map((comment, at) => [keyOf(comment), at]));
  for (const comment of incoming) {
    if (!isObject(comment)) continue;
    const key = keyOf(comment);
    const at = index.get(key);
    if (at === undefined) {
      index.set(key, result.length);
      result.push(comment);
      continue;
    }
    const known = result[at];
    result[at] = {
      ...known,
      ...comment,
      likes: Math.max(Number(known.likes) || 0, Number(comment.likes) || 0),
      replies: mergeComments(known.replies, comment.replies),
    };
  }
  return result;
}

export function mergeNote(existing: NoteData | null | undefined, incoming: NoteData): NoteData {
  const next = normalizeNote(incoming);
  if (!existing) return next;
  const old = normalizeNote(existing);
  const merged: NoteData = { ...old, ...next, note_id: old.note_id };
  for (const field of ['title', 'content', 'excerpt', 'transcript'] as const) {
    (merged as Record<string, unknown>)[field] = longerText(old[field], next[field]);
  }
  const stats: Record<string, unknown> = { ...(isObject(old.stats) ? old.stats : {}) };
  if (isObject(next.stats)) {
    for (const [name, value] of Object.entries(next.stats)) {
      if (typeof value === 'number') stats[name] = Math.max(Number(stats[name]) || 0, value);
    }
  }
  if (old.stats !== undefined || next.stats !== undefined) merged.stats = stats;
  if (old.author !== undefined || next.author !== undefined) {
    const author: Record<string, unknown> = { ...(isObject(old.author) ? old.author : {}) };
    if (isObject(next.author)) {
      for (const [name, value] of Object.entries(next.author)) {
        if (typeof value === 'string' && value.trim()) author[name] = value;
      }
    }
    merged.author = author;
  }
  if (old.comments !== undefined || next.comments !== undefined) merged.comments = mergeComments(old.comments, next.comments);
  if (old.media !== undefined || next.media !== undefined) {
    merged.media = mediaScore(old.media) > mediaScore(next.media) ? old.media : next.media;
  }
  if (old.saved !== undefined || next.saved !== undefined) merged.saved = old.saved === true || next.saved === true;
  if (old.archived !== undefined || next.archived !== undefined) merged.archived = old.archived === true || next.archived === true;
  if (levelRank(old.level) > levelRank(next.level)) merged.level = old.level;
  return merged;
}

function isNoteEntry(value: unknown): value is NoteData {
  return isObject(value) && typeof value.note_id === 'string' && value.note_id !== '';
}

export function resetNoteRegistry(notes: NoteRecord[] | undefined | null, runDir: string | null | undefined): void {
  registry = new Map();
  for (const note of notes ?? []) {
    if (isNoteEntry(note)) registry.set(note.note_id, normalizeNote(note));
  }
  registryRunDir = runDir ?? '';
}

export function mergeNotes(notes: NoteRecord[]): void {
  for (const note of notes) {
    if (isNoteEntry(note)) registry.set(note.note_id, mergeNote(registry.get(note.note_id), note));
  }
}

export function lookupNote(id: string): NoteData | null {
  return registry.get(id) ?? null;
}

export function noteRegistryRunDir(): string {
  return registryRunDir;
}

// ---- media ----

export function noteMediaUrl(note: NoteData, value: unknown): string {
  const text = str(value);
  if (!text || /^(data|blob):/i.test(text)) return '';
  if (/^asset:/i.test(text)) return text;
  if (isRemote(text)) return text.replace(/%2F/gi, '%252F');
  if (text.startsWith('/') || /^[A-Za-z]:[\\/]/.test(text)) return convertFileSrc(text);
  let base = `${registryRunDir.replace(/\/+$/, '')}/${str(note.media_dir).replace(/\/+$/, '')}`;
  base = base.replace(/\/$/, '');
  return convertFileSrc(`${base}/${text}`);
}

function playableSource(note: NoteData, item: MediaItem): string {
  const src = str(item.src);
  if (!src || /^(https?|blob):/i.test(src)) return '';
  return noteMediaUrl(note, src);
}

export function firstMedia(note: NoteData): MediaItem {
  const media = Array.isArray(note.media) ? note.media : [];
  return media[0] ?? { kind: 'image', ratio: '3:4' };
}

function mediaList(note: NoteData): MediaItem[] {
  const media = Array.isArray(note.media) ? note.media.filter(isObject) : [];
  return media.length ? media : [{ kind: 'image', ratio: '3:4' }];
}

function stateBadge(item: MediaItem): string {
  if (item.status === 'loading') return '<span class="note-media__loading" aria-hidden="true"></span>';
  if (item.status === 'failed') return '<span class="note-media__failed" aria-hidden="true">!</span>';
  return '';
}

type MediaMode = 'cover' | 'dot' | 'thumb' | 'gallery';

export function renderNoteMedia(note: NoteData, item: MediaItem, mode: MediaMode): string {
  if (item.kind === 'video') {
    const source = playableSource(note, item);
    const poster = noteMediaUrl(note, item.poster);
    if (mode === 'gallery') {
      const inner = source
        ? `<video class="note-media__img" controls preload="metadata"${poster ? ` poster="${escapeHtml(poster)}"` : ''} src="${escapeHtml(source)}"></video>`
        : `${poster ? `<img class="note-media__img" src="${escapeHtml(poster)}" alt="" />` : ''}${stateBadge(item)}`;
      return `<span class="note-media" data-kind="video">${inner}</span>`;
    }
    let inner = poster ? `<img class="note-media__img" src="${escapeHtml(poster)}" alt="" loading="lazy" />` : '';
    if (mode === 'cover') {
      inner += source
        ? `<button type="button" class="note-media__play" data-note-play="${escapeHtml(source)}" aria-label="play video">${noteIcon('play')}</button>`
        : stateBadge(item);
      if (item.dur) inner += `<span class="note-media__dur">${escapeHtml(item.dur)}</span>`;
    }
    return `<span class="note-media note-media--pillarbox" data-kind="video"><span class="note-media__inner">${inner}</span></span>`;
  }
  const url = noteMediaUrl(note, item.src);
  const inner = url
    ? `<img class="note-media__img" src="${escapeHtml(url)}" alt=""${mode === 'gallery' ? '' : ' loading="lazy"'} />`
    : '<span class="note-media--placeholder" style="position:absolute;inset:0"></span>';
  return `<span class="note-media" data-kind="image">${inner}</span>`;
}

function kindMark(note: NoteData): string {
  const media = Array.isArray(note.media) ? note.media : [];
  if (media[0]?.kind === 'video') return noteIcon('play');
  if (media.length > 1) return noteIcon('stack');
  return '';
}

// ---- figures ----

export function formatCount(value: unknown): string {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '—';
  if (value < 1000) return String(value);
  if (value < 100_000) {
    const tenths = Math.round(value / 100) / 10;
    return `${Number.isInteger(tenths) ? tenths.toFixed(0) : tenths.toFixed(1)}k`;
  }
  return `${Math.round(value / 1000)}k`;
}

export function formatMediaTime(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return '0:00';
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

export function formatNoteDate(value: unknown, now = new Date()): string {
  if (value === undefined || value === null || value === '') return '';
  const date = new Date(value as string | number);
  if (Number.isNaN(date.getTime())) return '';
  const options: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric' };
  if (date.getFullYear() !== now.getFullYear()) options.year = 'numeric';
  return new Intl.DateTimeFormat(currentLocale(), options).format(date);
}

const statNames = [
  ['likes', 'heart'],
  ['collects', 'star'],
  ['comments', 'comment'],
  ['shares', 'share'],
] as const;

function renderStats(note: NoteData): string {
  const stats = isObject(note.stats) ? note.stats : {};
  const entries = statNames
    .filter(([name]) => typeof stats[name] === 'number')
    .map(
      ([name, icon]) =>
        `<span class="note-stat" title="${name}">${noteIcon(icon)}${escapeHtml(formatCount(stats[name]))}</span>`,
    );
  return entries.length ? `<span class="note-stats">${entries.join('')}</span>` : '';
}

function avatar(name: string, extra = ''): string {
  const letter = name ? (Array.from(name)[0] ?? '·') : '·';
  return `<span class="note-author__avatar${extra ? ` ${extra}` : ''}" aria-hidden="true">${escapeHtml(letter)}</span>`;
}

// ---- cards ----

function renderCarousel(note: NoteData, index: number): string {
  const media = mediaList(note);
  let html = renderNoteMedia(note, media[index] ?? media[0], 'cover');
  if (media.length > 1) {
    html += `<button type="button" class="note-card__nav note-card__nav--prev" data-note-nav="-1" aria-label="previous image">${noteIcon(
      'chevronLeft',
    )}</button><button type="button" class="note-card__nav note-card__nav--next" data-note-nav="1" aria-label="next image">${noteIcon(
      'chevronRight',
    )}</button><span class="note-card__idx">${index + 1}/${media.length}</span>`;
  }
  return html;
}

export function renderNoteCard(note: NoteData, density: 'rich' | 'compact' = 'rich'): string {
  const id = note.note_id;
  const title = str(note.title);
  const site = str(note.site);
  const media = Array.isArray(note.media) ? note.media : [];
  const showable = media.some((item) => item && (item.src || item.poster || item.status === 'loading'));
  const cover =
    !showable && site && site !== 'xhs'
      ? `<div class="note-card__text-preview t-small">${escapeHtml(
          str(note.excerpt) || str(note.content) || title || siteLabel(site),
        )}</div>`
      : `<div class="note-card__cover" data-note-cover="${escapeHtml(id)}" data-idx="0">${renderCarousel(note, 0)}</div>`;
  const authorName = str(note.author?.name);
  const label = siteLabel(site || 'xhs');
  const link = note.url
    ? `<span class="note-card__link" data-note-external="${escapeHtml(note.url)}" title="${escapeHtml(
        `open on ${label}`,
      )}" aria-label="${escapeHtml(`open on ${label}`)}" role="button" tabindex="0">${noteIcon('external')}</span>`
    : '';
  return `<div class="note-card" data-density="${density}" data-note-open="${escapeHtml(id)}" role="button" tabindex="0" title="${escapeHtml(
    title,
  )}">${cover}<div class="note-card__body"><div class="note-card__title">${escapeHtml(title)}</div>${renderStats(
    note,
  )}<div class="note-card__meta"><span class="note-author">${avatar(authorName)}<span class="note-author__name">${escapeHtml(
    authorName,
  )}</span></span><span class="note-card__site">${escapeHtml(label)}</span><span class="note-card__date">${escapeHtml(
    formatNoteDate(note.posted_at),
  )}</span>${link}</div></div></div>`;
}

export function renderNoteCards(refs: string[], density: 'rich' | 'compact' = 'rich'): string {
  return refs
    .map((ref) => registry.get(ref))
    .filter((note): note is NoteData => !!note)
    .map((note) => renderNoteCard(note, density))
    .join('');
}

export function renderCitationPill(id: string, label: string, note: NoteData): string {
  return `<span class="note-cite-wrap" data-note-cite="${escapeHtml(id)}"><span class="note-cite" data-note-open="${escapeHtml(
    id,
  )}" role="button" tabindex="0"><span class="note-cite__dot">${renderNoteMedia(note, firstMedia(note), 'dot')}</span>${escapeHtml(
    label,
  )}<span class="note-cite__kind">${kindMark(note)}</span></span></span>`;
}

// ---- hover card and previews ----

export const hoverCardSize = { width: 208, height: 372, gap: 8 };

// Where the hover card of a pill goes: above when there is room, centred on
// the pill but kept half its width plus a gap away from both window edges.
export function hoverCardPlacement(
  pill: { top: number; bottom: number; left: number; width: number },
  viewportWidth: number,
): { left: number; top: number; above: boolean } {
  const { width, height, gap } = hoverCardSize;
  const above = pill.top > height + gap;
  const margin = width / 2 + gap;
  const centre = pill.left + pill.width / 2;
  const left = Math.max(margin, Math.min(viewportWidth - margin, centre));
  return { left, top: above ? pill.top - gap : pill.bottom + gap, above };
}

export function showCitationHoverCard(wrapper: HTMLElement): void {
  if (wrapper.querySelector('.note-cite-pop')) return;
  const note = registry.get(wrapper.dataset.noteCite ?? '');
  if (!note) return;
  const rect = wrapper.getBoundingClientRect();
  const place = hoverCardPlacement(rect, window.innerWidth);
  const pop = document.createElement('span');
  pop.className = 'note-cite-pop';
  pop.style.position = 'fixed';
  pop.style.left = `${place.left}px`;
  pop.style.top = `${place.top}px`;
  pop.style.transform = place.above ? 'translate(-50%, -100%)' : 'translate(-50%, 0)';
  pop.innerHTML = renderNoteCard(note, 'rich');
  wrapper.appendChild(pop);
  const card = pop.querySelector<HTMLElement>('.note-card');
  if (card) startCardPreview(card);
}

export function startCardPreview(card: HTMLElement): void {
  const note = registry.get(card.dataset.noteOpen ?? '');
  if (!note) return;
  const item = firstMedia(note);
  if (item.kind !== 'video') return;
  const source = playableSource(note, item);
  if (!source) return;
  const container = card.querySelector<HTMLElement>('.note-media__inner') ?? card.querySelector<HTMLElement>('.note-media');
  // A cover already playing in place keeps the sound and the screen.
  if (!container || container.querySelector('video.note-media__video')) return;
  const existing = container.querySelector<HTMLVideoElement>('video.note-media__preview');
  if (existing && existing.getAttribute('src') === source) {
    if (existing.paused) existing.play().catch(() => existing.remove());
    return;
  }
  existing?.remove();
  const video = document.createElement('video');
  video.className = 'note-media__preview';
  video.muted = true;
  video.defaultMuted = true;
  video.loop = true;
  video.playsInline = true;
  video.autoplay = true;
  video.src = source;
  container.appendChild(video);
  const started = video.play();
  if (started && typeof started.catch === 'function') started.catch(() => video.remove());
}

export function stopCardPreviews(card: HTMLElement): void {
  for (const video of card.querySelectorAll<HTMLVideoElement>('video.note-media__preview')) {
    video.pause();
    video.remove();
  }
}

function hovered(element: Element): boolean {
  try {
    return element.matches(':hover');
  } catch {
    return false;
  }
}

// After notes were drawn again under the pointer: the hovered citation shows
// its card again and hovered post cards play their preview.
export function syncNoteHoverState(root: ParentNode = document): void {
  if (typeof document === 'undefined') return;
  for (const wrapper of root.querySelectorAll<HTMLElement>('[data-note-cite]')) {
    if (hovered(wrapper)) showCitationHoverCard(wrapper);
  }
  for (const card of root.querySelectorAll<HTMLElement>('.social-materials__cards .note-card')) {
    if (hovered(card)) startCardPreview(card);
    else stopCardPreviews(card);
  }
  for (const card of root.querySelectorAll<HTMLElement>('.note-cite-pop .note-card')) startCardPreview(card);
}

// ---- inline player ----

function pauseOtherVideos(except: HTMLVideoElement | null): void {
  for (const video of document.querySelectorAll<HTMLVideoElement>('.note-media video')) {
    if (video !== except && !video.paused) video.pause();
  }
}

function togglePlayback(video: HTMLVideoElement): void {
  if (video.paused) video.play().catch(() => undefined);
  else video.pause();
}

export function playInlineVideo(button: HTMLElement): void {
  const container =
    button.closest<HTMLElement>('.note-media__inner') ?? button.closest<HTMLElement>('.note-media');
  const media = button.closest<HTMLElement>('.note-media');
  if (!container || !media) return;
  container.querySelector('video.note-media__preview')?.remove();
  const poster = container.querySelector<HTMLImageElement>('img.note-media__img')?.getAttribute('src') ?? '';
  const durationText = container.querySelector('.note-media__dur')?.textContent || '0:00';
  const video = document.createElement('video');
  video.className = 'note-media__video';
  video.playsInline = true;
  video.tabIndex = 0;
  video.setAttribute('aria-label', 'video player');
  if (poster) video.poster = poster;
  video.src = button.dataset.notePlay ?? '';
  const hud = document.createElement('span');
  hud.className = 'note-media__play note-media__play--hud';
  hud.innerHTML = noteIcon('play');
  const bar = document.createElement('span');
  bar.className = 'note-media__vbar';
  bar.innerHTML = `<span class="note-media__vtrack"><span class="note-media__vfill"></span></span><span class="note-media__vtime">0:00 / ${escapeHtml(
    durationText,
  )}</span>`;
  const track = bar.querySelector<HTMLElement>('.note-media__vtrack') as HTMLElement;
  const fill = bar.querySelector<HTMLElement>('.note-media__vfill') as HTMLElement;
  const time = bar.querySelector<HTMLElement>('.note-media__vtime') as HTMLElement;
  const known = () => Number.isFinite(video.duration) && video.duration > 0;
  const update = () => {
    if (known()) fill.style.width = `${Math.max(0, Math.min(100, (video.currentTime / video.duration) * 100))}%`;
    time.textContent = `${formatMediaTime(video.currentTime)} / ${known() ? formatMediaTime(video.duration) : durationText}`;
  };
  const seek = (to: number) => {
    if (!known()) return;
    video.currentTime = Math.max(0, Math.min(video.duration, to));
  };
  const syncHud = () => {
    hud.hidden = !video.paused;
  };
  video.addEventListener('timeupdate', update);
  video.addEventListener('loadedmetadata', update);
  video.addEventListener('play', syncHud);
  video.addEventListener('pause', syncHud);
  video.addEventListener('click', (event) => {
    event.preventDefault();
    togglePlayback(video);
  });
  video.addEventListener('keydown', (event) => {
    const actions: Record<string, () => void> = {
      Enter: () => togglePlayback(video),
      ' ': () => togglePlayback(video),
      ArrowLeft: () => seek(video.currentTime - 5),
      ArrowRight: () => seek(video.currentTime + 5),
      Home: () => seek(0),
      End: () => seek(video.duration),
    };
    const action = actions[event.key];
    if (!action) return;
    event.preventDefault();
    event.stopPropagation();
    action();
  });
  const seekToPointer = (event: PointerEvent) => {
    const rect = track.getBoundingClientRect();
    if (!rect.width || !known()) return;
    seek(((event.clientX - rect.left) / rect.width) * video.duration);
  };
  track.addEventListener('pointerdown', (event) => {
    seekToPointer(event);
    try {
      track.setPointerCapture(event.pointerId);
    } catch {
      // a synthetic pointer cannot be captured
    }
  });
  track.addEventListener('pointermove', (event) => {
    if (track.hasPointerCapture?.(event.pointerId)) seekToPointer(event);
  });
  bar.addEventListener('click', (event) => event.stopPropagation());
  const hadFocus = document.activeElement === button;
  button.remove();
  container.querySelector('.note-media__dur')?.remove();
  container.appendChild(video);
  container.appendChild(hud);
  media.appendChild(bar);
  if (hadFocus) video.focus();
  video.play().catch(() => undefined);
}

// ---- viewer ----

function aspectRatio(item: MediaItem): string {
  const match = /^\s*(\d+)\s*:\s*(\d+)\s*$/.exec(str(item.ratio));
  if (match) return `${match[1]} / ${match[2]}`;
  return item.kind === 'video' ? '9 / 16' : '3 / 4';
}

function renderComment(comment: NoteComment, reply: boolean): string {
  const author = str(comment.author);
  const meta = [str(comment.time), comment.likes ? `${formatCount(comment.likes)} ♥` : ''].filter(Boolean);
  const replies = Array.isArray(comment.replies) && comment.replies.length
    ? `<div class="note-comment__replies">${comment.replies.map((item) => renderComment(item, true)).join('')}</div>`
    : '';
  return `<div class="note-comment${reply ? ' note-comment--reply' : ''}"><span class="note-author__avatar note-comment__avatar">${escapeHtml(
    author ? Array.from(author)[0] : '·',
  )}</span><div class="note-comment__body"><span class="note-comment__author">${escapeHtml(author || '·')}${
    comment.is_author ? `<span class="note-comment__badge">${escapeHtml(translate('note.authorBadge'))}</span>` : ''
  }</span><p class="note-comment__text">${escapeHtml(str(comment.text))}</p>${
    meta.length ? `<span class="note-comment__meta">${escapeHtml(meta.join(' · '))}</span>` : ''
  }${replies}</div></div>`;
}

function renderGallery(note: NoteData): string {
  const media = mediaList(note);
  const many = media.length > 1;
  const frames = media
    .map(
      (item, index) =>
        `<div class="note-gallery__frame" style="aspect-ratio:${aspectRatio(item)}"${index ? ' hidden' : ''}>${renderNoteMedia(
          note,
          item,
          'gallery',
        )}</div>`,
    )
    .join('');
  const nav = many
    ? `<button type="button" class="note-gallery__nav note-gallery__nav--prev" data-gallery-nav="-1" aria-label="previous" disabled>${noteIcon(
        'chevronLeft',
      )}</button><button type="button" class="note-gallery__nav note-gallery__nav--next" data-gallery-nav="1" aria-label="next">${noteIcon(
        'chevronRight',
      )}</button>`
    : '';
  const thumbs = many
    ? `<div class="note-gallery__thumbs">${media
        .map(
          (item, index) =>
            `<button type="button" class="note-gallery__thumb${index === 0 ? ' is-active' : ''}" data-gallery-thumb="${index}" aria-label="media ${
              index + 1
            }">${renderNoteMedia(note, item, 'thumb')}</button>`,
        )
        .join('')}</div>`
    : '';
  return `<div class="note-gallery" data-gallery data-idx="0" data-note="${escapeHtml(note.note_id)}"><div class="note-gallery__stage">${frames}${nav}</div>${thumbs}</div>`;
}

function renderNoteView(note: NoteData): string {
  const authorName = str(note.author?.name);
  const authorUrl = str(note.author?.url);
  let html = '<div class="note-view">';
  if (authorName) {
    html += authorUrl
      ? `<div class="note-view__author is-link" data-note-external="${escapeHtml(authorUrl)}" role="button" tabindex="0" title="${escapeHtml(
          authorUrl,
        )}">`
      : '<div class="note-view__author">';
    html += `${avatar(authorName, 'note-view__avatar')}<span class="note-view__author-name">${escapeHtml(authorName)}</span></div>`;
  }
  html += '<div class="note-view__scroll">';
  if (note.title) html += `<h3 class="note-view__title">${escapeHtml(note.title)}</h3>`;
  const body = str(note.content).trim() || str(note.excerpt);
  if (body) html += `<p class="note-view__content">${escapeHtml(body)}</p>`;
  const dateLine = [siteLabel(str(note.site) || 'xhs'), formatNoteDate(note.posted_at), str(note.ip_location)]
    .filter(Boolean)
    .join(' ');
  if (dateLine) html += `<p class="note-view__date">${escapeHtml(dateLine)}</p>`;
  const transcript = str(note.transcript).trim();
  if (transcript) {
    html += `<div class="note-view__transcript"><span class="note-view__transcript-label">${escapeHtml(
      translate('note.transcript'),
    )}</span><p class="note-view__transcript-text">${escapeHtml(transcript)}</p></div>`;
  }
  const comments = Array.isArray(note.comments) ? note.comments.filter(isObject) : [];
  if (comments.length) {
    const figure = isObject(note.stats) && typeof note.stats.comments === 'number' ? formatCount(note.stats.comments) : String(comments.length);
    html += `<div class="note-view__comments"><span class="note-view__comments-head">${escapeHtml(
      translate('note.commentsHead', { n: figure }),
    )}</span>${comments.map((comment) => renderComment(comment, false)).join('')}</div>`;
  }
  html += '</div>';
  const stats = renderStats(note);
  if (stats) html += `<div class="note-view__engage">${stats}</div>`;
  return `${html}</div>`;
}

export function openNoteViewer(id: string): void {
  const note = registry.get(id);
  if (!note) return;
  closeNoteViewer();
  pauseOtherVideos(null);
  const corner = note.url
    ? `<button type="button" class="note-viewer-corner" data-note-external="${escapeHtml(note.url)}" title="${escapeHtml(
        translate('note.openExternal'),
      )}" aria-label="${escapeHtml(translate('note.openExternal'))}">${noteIcon('external')}</button>`
    : `<button type="button" class="note-viewer-corner" data-note-close aria-label="close">${noteIcon('close')}</button>`;
  const viewer = document.createElement('div');
  viewer.className = 'note-viewer note-viewer--lightbox';
  viewer.innerHTML = `<div class="note-viewer-backdrop" data-note-close><div class="note-viewer-panel" role="dialog" aria-label="${escapeHtml(
    note.title || 'note',
  )}" data-note-stop>${corner}<div class="note-viewer-body">${renderGallery(note)}${renderNoteView(note)}</div></div></div>`;
  document.body.appendChild(viewer);
  viewer
    .querySelector<HTMLVideoElement>('.note-gallery__frame:not([hidden]) video')
    ?.play()
    .catch(() => undefined);
}

export function closeNoteViewer(): void {
  document.querySelector('.note-viewer-backdrop')?.parentElement?.remove();
}

export function showGalleryItem(gallery: HTMLElement, index: number): void {
  const note = registry.get(gallery.dataset.note ?? '');
  if (!note) return;
  const frames = [...gallery.querySelectorAll<HTMLElement>('.note-gallery__frame')];
  const count = Math.max(1, frames.length);
  const at = Math.max(0, Math.min(count - 1, index));
  gallery.dataset.idx = String(at);
  frames.forEach((frame, position) => {
    frame.hidden = position !== at;
    if (position !== at) frame.querySelector('video')?.pause();
  });
  const prev = gallery.querySelector<HTMLButtonElement>('.note-gallery__nav--prev');
  const next = gallery.querySelector<HTMLButtonElement>('.note-gallery__nav--next');
  if (prev) prev.disabled = at === 0;
  if (next) next.disabled = at === count - 1;
  for (const thumb of gallery.querySelectorAll<HTMLElement>('[data-gallery-thumb]')) {
    thumb.classList.toggle('is-active', Number(thumb.dataset.galleryThumb) === at);
  }
  frames[at]?.querySelector('video')?.play().catch(() => undefined);
}

// ---- document listeners ----

let handlersInstalled = false;

function closestFrom(target: EventTarget | null, selector: string): HTMLElement | null {
  return target instanceof Element ? target.closest<HTMLElement>(selector) : null;
}

function handleClick(event: MouseEvent): void {
  const target = event.target;
  if (closestFrom(target, 'video')) return;
  const stop = () => {
    event.preventDefault();
    event.stopPropagation();
  };
  const media = closestFrom(target, '.note-media');
  const play = media?.querySelector<HTMLElement>('[data-note-play]');
  if (media && play) {
    stop();
    playInlineVideo(play);
    return;
  }
  const inline = media?.querySelector<HTMLVideoElement>('video.note-media__video');
  if (inline) {
    stop();
    togglePlayback(inline);
    return;
  }
  const external = closestFrom(target, '[data-note-external]');
  if (external) {
    stop();
    invoke('open_external', { url: external.dataset.noteExternal ?? '' }).catch((error) =>
      console.error('open_external failed:', error),
    );
    return;
  }
  const nav = closestFrom(target, '[data-note-nav]');
  if (nav) {
    stop();
    const cover = nav.closest<HTMLElement>('[data-note-cover]');
    const note = cover ? registry.get(cover.dataset.noteCover ?? '') : undefined;
    if (!cover || !note) return;
    const count = Math.max(1, mediaList(note).length);
    const index = (Number(cover.dataset.idx ?? 0) + Number(nav.dataset.noteNav) + count) % count;
    cover.dataset.idx = String(index);
    cover.innerHTML = renderCarousel(note, index);
    return;
  }
  const galleryNav = closestFrom(target, '[data-gallery-nav]');
  if (galleryNav) {
    const gallery = galleryNav.closest<HTMLElement>('[data-gallery]');
    if (gallery) showGalleryItem(gallery, Number(gallery.dataset.idx ?? 0) + Number(galleryNav.dataset.galleryNav));
    return;
  }
  const thumb = closestFrom(target, '[data-gallery-thumb]');
  if (thumb) {
    const gallery = thumb.closest<HTMLElement>('[data-gallery]');
    if (gallery) showGalleryItem(gallery, Number(thumb.dataset.galleryThumb));
    return;
  }
  if (closestFrom(target, '.note-viewer-corner[data-note-close]')) {
    closeNoteViewer();
    return;
  }
  if (closestFrom(target, '[data-note-close]') && !closestFrom(target, '[data-note-stop]')) {
    closeNoteViewer();
    return;
  }
  const open = closestFrom(target, '[data-note-open]');
  if (open) {
    event.preventDefault();
    openNoteViewer(open.dataset.noteOpen ?? '');
  }
}

const activatable =
  '[data-note-open], [data-note-external], [data-note-nav], [data-note-play], [data-gallery-nav], [data-gallery-thumb], [data-note-close], .note-viewer-corner';

function handleKey(event: KeyboardEvent): void {
  if (event.key === 'Escape') {
    if (document.querySelector('.note-viewer-backdrop')) closeNoteViewer();
    return;
  }
  if (event.key !== 'Enter' && event.key !== ' ') return;
  const target = event.target;
  if (!(target instanceof Element)) return;
  if (target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"], video')) return;
  const element = target.closest<HTMLElement>(activatable);
  if (!element) return;
  event.preventDefault();
  element.click();
}

export function installNoteHandlers(): void {
  if (handlersInstalled) return;
  handlersInstalled = true;
  document.addEventListener(
    'error',
    (event) => {
      const image = event.target;
      if (!(image instanceof HTMLImageElement) || !image.classList.contains('note-media__img')) return;
      const notice = document.createElement('span');
      notice.className = 'note-media__unavailable t-small';
      notice.textContent = translate('note.imageUnavailable');
      image.replaceWith(notice);
    },
    true,
  );
  document.addEventListener('click', handleClick);
  document.addEventListener('keydown', handleKey);
  document.addEventListener(
    'play',
    (event) => {
      const video = event.target;
      if (video instanceof HTMLVideoElement && video.closest('.note-media')) pauseOtherVideos(video);
    },
    true,
  );
  document.addEventListener(
    'pointerover',
    (event) => {
      const wrapper = closestFrom(event.target, '[data-note-cite]');
      if (wrapper) showCitationHoverCard(wrapper);
      const card = closestFrom(event.target, '.social-materials__cards .note-card');
      if (card) startCardPreview(card);
    },
    true,
  );
  document.addEventListener(
    'pointerout',
    (event) => {
      const related = event.relatedTarget instanceof Node ? event.relatedTarget : null;
      const wrapper = closestFrom(event.target, '[data-note-cite]');
      if (wrapper && !(related && wrapper.contains(related))) wrapper.querySelector('.note-cite-pop')?.remove();
      const card = closestFrom(event.target, '.social-materials__cards .note-card');
      if (card && !(related && card.contains(related))) stopCardPreviews(card);
    },
    true,
  );
}
