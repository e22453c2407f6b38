import { beforeEach, describe, expect, it } from 'vitest';
import { configureBridge } from '../../src/bridge';
import {
  formatCount,
  formatMediaTime,
  formatNoteDate,
  hoverCardPlacement,
  installNoteHandlers,
  lookupNote,
  mergeComments,
  mergeNote,
  mergeNotes,
  noteMediaUrl,
  normalizeNote,
  openNoteViewer,
  renderNoteCards,
  resetNoteRegistry,
  type NoteData,
} from '../../src/notes';

beforeEach(() => {
  configureBridge({ base: '' });
  document.body.innerHTML = '';
});

describe('merging notes', () => {
  const cases: { name: string; existing: Partial<NoteData>; incoming: Partial<NoteData>; expect: Partial<NoteData> }[] = [
    {
      name: 'longer title, higher figures',
      existing: { title: 'ten chars!', stats: { likes: 5 } },
      incoming: { title: 'a title of thirty characters..', stats: { likes: 3, shares: 2 } },
      expect: { title: 'a title of thirty characters..', stats: { likes: 5, shares: 2 } },
    },
    { name: 'blank content keeps the old', existing: { content: 'kept' }, incoming: { content: '   ' }, expect: { content: 'kept' } },
    { name: 'equal length keeps the old', existing: { excerpt: 'abc' }, incoming: { excerpt: 'xyz' }, expect: { excerpt: 'abc' } },
    {
      name: 'author fields only from non-blank text',
      existing: { author: { name: 'Ann', url: 'https://a' } },
      incoming: { author: { name: ' ', url: 'https://b' } },
      expect: { author: { name: 'Ann', url: 'https://b' } },
    },
    { name: 'deeper level stays', existing: { level: 'deep' }, incoming: { level: 'card' }, expect: { level: 'deep' } },
    { name: 'deeper incoming level wins', existing: { level: 'preview' }, incoming: { level: 'detail' }, expect: { level: 'detail' } },
    { name: 'saved from either', existing: { saved: true }, incoming: { saved: false }, expect: { saved: true } },
    {
      name: 'local media beat remote media',
      existing: { media: [{ kind: 'image', src: 'https://cdn/a.jpg' }] },
      incoming: { media: [{ kind: 'image', src: '/runs/a.jpg' }] },
      expect: { media: [{ kind: 'image', src: '/runs/a.jpg' }] },
    },
    {
      name: 'remote media do not replace local media',
      existing: { media: [{ kind: 'image', src: '/runs/a.jpg' }] },
      incoming: { media: [{ kind: 'image', src: 'https://cdn/a.jpg' }] },
      expect: { media: [{ kind: 'image', src: '/runs/a.jpg' }] },
    },
  ];

  it.each(cases)('$name', ({ existing, incoming, expect: wanted }) => {
    const merged = mergeNote({ note_id: 'n', ...existing } as NoteData, { note_id: 'other', ...incoming } as NoteData);
    expect(merged.note_id).toBe('n');
    expect(merged).toMatchObject(wanted);
  });

  it('merges comments by id or by author and text, keeping the larger likes and merging replies', () => {
    const merged = mergeComments(
      [
        { author: 'a', text: 'hi', likes: 4, replies: [{ comment_id: 'r1', text: 'x' }] },
        { comment_id: 'c2', text: 'old', likes: 1 },
      ],
      [
        { author: 'a', text: 'hi', likes: 2, replies: [{ comment_id: 'r2', text: 'y' }] },
        { comment_id: 'c2', text: 'new' },
        { comment_id: 'c3', text: 'added' },
      ],
    );
    expect(merged).toHaveLength(3);
    expect(merged[0].likes).toBe(4);
    expect(merged[0].replies?.map((reply) => reply.comment_id)).toEqual(['r1', 'r2']);
    expect(merged[1]).toMatchObject({ text: 'new', likes: 1 });
    expect(mergeComments(merged, [])).toBe(merged);
  });

  it('collapses signed variants of one Instagram image and drops a dead video twin', () => {
    const cdn = normalizeNote({
      note_id: 'i',
      media: [
        { kind: 'image', src: 'https://scontent.cdninstagram.com/v/a.jpg?sig=1' },
        { kind: 'image', src: 'https://scontent.cdninstagram.com/v/a.jpg?sig=2', ratio: '4:5' },
      ],
    } as NoteData);
    expect(cdn.media).toHaveLength(1);
    expect(cdn.media?.[0].ratio).toBe('4:5');
    const twin = normalizeNote({
      note_id: 'v',
      media: [{ kind: 'video', src: 'https://video/x.mp4' }, { kind: 'image', src: '/runs/cover.jpg' }],
    } as NoteData);
    expect(twin.media).toEqual([{ kind: 'image', src: '/runs/cover.jpg' }]);
  });

  it('merges tool-result notes into the registry and keeps ids without entries out of cards', () => {
    resetNoteRegistry([{ note_id: 'a', site: 'xhs', title: 'short' }], '/runs/r');
    mergeNotes([{ note_id: 'a', site: 'xhs', title: 'a much longer title' }, { note_id: '', site: 'xhs' }]);
    expect(lookupNote('a')?.title).toBe('a much longer title');
    expect(lookupNote('missing')).toBeNull();
    const holder = document.createElement('div');
    holder.innerHTML = renderNoteCards(['a', 'missing'], 'rich');
    expect(holder.querySelectorAll('.note-card')).toHaveLength(1);
  });
});

describe('media addresses', () => {
  const note = { note_id: 'n', media_dir: 'site_media/note_a/' } as NoteData;
  const cases: [string, string][] = [
    ['', ''],
    ['data:image/png;base64,AAAA', ''],
    ['BLOB:https://x/1', ''],
    ['asset://localhost/a.jpg', 'asset://localhost/a.jpg'],
    ['https://img.example/a%2Fb%2fc.jpg', 'https://img.example/a%252Fb%252Fc.jpg'],
    ['/abs/a.jpg', `/asset/${encodeURIComponent('/abs/a.jpg')}`],
    ['C:\\media\\a.jpg', `/asset/${encodeURIComponent('C:\\media\\a.jpg')}`],
    ['a.jpg', `/asset/${encodeURIComponent('/runs/D/site_media/note_a/a.jpg')}`],
  ];
  it.each(cases)('%s', (value, wanted) => {
    resetNoteRegistry([], '/runs/D/');
    expect(noteMediaUrl(note, value)).toBe(wanted);
  });
});

describe('figures', () => {
  it.each([
    [undefined, '—'],
    [0, '0'],
    [999, '999'],
    [1000, '1k'],
    [1234, '1.2k'],
    [99_950, '100k'],
    [123_456, '123k'],
  ])('count %s gives %s', (value, wanted) => {
    expect(formatCount(value)).toBe(wanted);
  });

  it.each([
    [0, '0:00'],
    [75 * 60 + 3, '75:03'],
    [Number.NaN, '0:00'],
    [Number.POSITIVE_INFINITY, '0:00'],
    [-1, '0:00'],
  ])('time %s gives %s', (value, wanted) => {
    expect(formatMediaTime(value)).toBe(wanted);
  });

  it('adds the year only for another year and shows nothing for a bad date', () => {
    const now = new Date(2026, 5, 1);
    expect(formatNoteDate(new Date(2026, 2, 4).toISOString(), now)).not.toMatch(/2026/);
    expect(formatNoteDate(new Date(2024, 2, 4).toISOString(), now)).toMatch(/2024/);
    expect(formatNoteDate('not a date', now)).toBe('');
    expect(formatNoteDate(undefined, now)).toBe('');
  });
});

describe('hover card placement', () => {
  it.each([
    { name: 'room above', pill: { top: 500, bottom: 520, left: 400, width: 60 }, above: true, left: 430, top: 492 },
    { name: 'near the top flips below', pill: { top: 100, bottom: 120, left: 400, width: 60 }, above: false, left: 430, top: 128 },
    { name: 'near the right edge', pill: { top: 500, bottom: 520, left: 1150, width: 20 }, above: true, left: 1180 - 112, top: 492 },
    { name: 'near the left edge', pill: { top: 100, bottom: 120, left: 0, width: 20 }, above: false, left: 112, top: 128 },
  ])('$name', ({ pill, above, left, top }) => {
    expect(hoverCardPlacement(pill, 1180)).toEqual({ above, left, top });
  });
});

describe('viewer', () => {
  beforeEach(() => {
    installNoteHandlers();
    resetNoteRegistry(
      [
        {
          note_id: 'v1',
          site: 'xhs',
          title: 'Two pictures',
          url: 'https://www.xiaohongshu.com/explore/v1',
          content: 'body',
          comments: [{ author: 'Bo', text: 'nice', is_author: true, likes: 1200 }],
          stats: { likes: 1234 },
          media: [
            { kind: 'image', src: '/runs/r/a.jpg' },
            { kind: 'image', src: '/runs/r/b.jpg' },
          ],
        },
      ],
      '/runs/r',
    );
  });

  it('opens once, steps the gallery without wrapping, and closes on Escape and on the backdrop only', () => {
    openNoteViewer('v1');
    openNoteViewer('v1');
    expect(document.querySelectorAll('.note-viewer')).toHaveLength(1);
    expect(document.querySelector('.note-viewer-corner')?.hasAttribute('data-note-external')).toBe(true);
    expect(document.querySelector('.note-view__comments-head')?.textContent).toContain('1');
    const next = document.querySelector<HTMLButtonElement>('.note-gallery__nav--next')!;
    const prev = document.querySelector<HTMLButtonElement>('.note-gallery__nav--prev')!;
    expect(prev.disabled).toBe(true);
    next.click();
    expect(document.querySelector<HTMLElement>('[data-gallery]')?.dataset.idx).toBe('1');
    expect(next.disabled).toBe(true);
    next.click();
    expect(document.querySelector<HTMLElement>('[data-gallery]')?.dataset.idx).toBe('1');
    document.querySelector<HTMLElement>('.note-view__title')!.click();
    expect(document.querySelector('.note-viewer')).not.toBeNull();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(document.querySelector('.note-viewer')).toBeNull();
    openNoteViewer('v1');
    document.querySelector<HTMLElement>('.note-viewer-backdrop')!.click();
    expect(document.querySelector('.note-viewer')).toBeNull();
  });

  it('steps a card carousel backwards around to the last item and replaces a broken image', () => {
    document.body.innerHTML = `<div class="social-materials__cards">${renderNoteCards(['v1'])}</div>`;
    document.querySelector<HTMLElement>('.note-card__nav--prev')!.click();
    expect(document.querySelector('.note-card__idx')?.textContent).toBe('2/2');
    expect(document.querySelector('.note-viewer')).toBeNull();
    const image = document.querySelector('img.note-media__img')!;
    image.dispatchEvent(new Event('error'));
    expect(document.querySelector('.note-media__unavailable')?.textContent).toBe('图片暂不可用');
  });
});
