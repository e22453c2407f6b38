import { beforeEach, describe, expect, it } from 'vitest';
import { renderAnswerHtml, renderMarkdownPreview } from '../../src/markdown';
import { resetNoteRegistry } from '../../src/notes';

function view(html: string): HTMLElement {
  const holder = document.createElement('div');
  holder.innerHTML = html;
  return holder;
}

beforeEach(() => {
  resetNoteRegistry(
    [
      { note_id: 'abc', site: 'xhs', title: 'Cafe', media: [{ kind: 'image', src: '/runs/r/a.jpg' }] },
      { note_id: 'instagram:Cx1', site: 'instagram', title: 'Reel title' },
      { note_id: 'instagram:Other', site: 'xhs' },
    ],
    '/runs/r',
  );
});

describe('answer sanitising', () => {
  const hostile = [
    '<script>window.ran = 1</script>',
    '<img src="x" onerror="window.ran = 1">',
    '<style>body { display: none }</style>',
    '<form action="https://evil.example/"><input name="password"><button id="composer-send">send</button></form>',
    '<svg><circle r="5" onload="window.ran = 1"/></svg>',
    '<div id="confirm-delete-commit" style="position:fixed;inset:0">cover</div>',
    '![tracker](https://evil.example/pixel.png?leak=1)',
    '[click](javascript:alert(1))',
    '<a href="https://example.com" class="btn-primary note-cite" target="_self">styled</a>',
    '<input type="text" value="x">',
  ].join('\n\n');

  it('keeps no script, style, form, image, id or unsafe link, and every anchor opens outside', () => {
    const html = renderAnswerHtml(hostile);
    const root = view(html);
    for (const selector of ['script', 'img', 'style', 'form', 'button', 'svg', '[id]', '[style]', '[onerror]', 'input[type="text"]']) {
      expect(root.querySelector(selector), selector).toBeNull();
    }
    expect(html).not.toContain('javascript:');
    expect(html).not.toContain('evil.example/pixel');
    const anchors = [...root.querySelectorAll('a')];
    expect(anchors.length).toBeGreaterThan(0);
    for (const anchor of anchors) {
      expect(anchor.getAttribute('target')).toBe('_blank');
      expect(anchor.getAttribute('rel')).toBe('noopener noreferrer');
      expect(anchor.getAttribute('class')).toBeNull();
    }
  });

  it('renders tables, task checkboxes, code, strikethrough and single line breaks', () => {
    const root = view(
      renderAnswerHtml(
        '| a | b |\n|:-|-:|\n| 1 | 2 |\n\n- [x] done\n- [ ] open\n\n```js\nlet x = 1;\n```\n\n~~old~~ line one\nline two',
      ),
    );
    expect(root.querySelector('table thead th')?.textContent).toBe('a');
    expect(root.querySelector('table tbody td')?.textContent).toBe('1');
    expect(root.querySelector('td[align], th[align]')).toBeNull();
    const boxes = root.querySelectorAll('input[type="checkbox"][disabled]');
    expect(boxes).toHaveLength(2);
    expect(root.querySelector('pre code.language-js')?.textContent).toContain('let x = 1;');
    expect(root.querySelector('del')?.textContent).toBe('old');
    expect(root.querySelector('p br')).not.toBeNull();
  });

  it('renders nothing for an empty or blank answer', () => {
    expect(renderAnswerHtml('')).toBe('');
    expect(renderAnswerHtml('  \n ')).toBe('');
    expect(renderAnswerHtml(null)).toBe('');
  });
});

describe('citations', () => {
  const cases: { name: string; text: string; pill: string | null; plain?: string }[] = [
    { name: 'registered note', text: 'see [a](note:abc)', pill: 'abc' },
    { name: 'unknown note stays plain text', text: 'see [a](note:zzz)', pill: null, plain: 'see a' },
    { name: 'empty label shows the id', text: 'see [](note:abc)', pill: 'abc' },
    { name: 'link title after the target', text: 'see [a](note:abc "title")', pill: 'abc' },
    { name: 'registered Instagram post', text: 'see [reel](https://www.instagram.com/reel/Cx1/)', pill: 'instagram:Cx1' },
    { name: 'Instagram post of another site stays a link', text: 'see [p](https://instagram.com/p/Other/)', pill: null },
    { name: 'unregistered Instagram post stays a link', text: 'see [p](https://instagram.com/p/Nope)', pill: null },
  ];

  it.each(cases)('$name', ({ text, pill, plain }) => {
    const root = view(renderAnswerHtml(text));
    const found = root.querySelector<HTMLElement>('[data-note-cite]');
    if (pill) {
      expect(found?.dataset.noteCite).toBe(pill);
      expect(root.querySelector('a')).toBeNull();
      expect(found?.querySelector('[data-note-open]')?.getAttribute('role')).toBe('button');
    } else {
      expect(found).toBeNull();
    }
    if (plain) {
      expect(root.textContent?.trim()).toBe(plain);
      expect(root.querySelector('a')).toBeNull();
    }
  });

  it('labels a pill with its link text, the note title or the id', () => {
    expect(view(renderAnswerHtml('[a](note:abc)')).querySelector('.note-cite')?.textContent).toBe('a');
    expect(view(renderAnswerHtml('[](https://instagram.com/p/Cx1)')).querySelector('.note-cite')?.textContent).toBe('Reel title');
  });
});

describe('Markdown preview', () => {
  it('drops images and keeps headings, lists, code, tables and task boxes', () => {
    const root = view(
      renderMarkdownPreview('# Title\n\n![x](https://example.com/a.png)\n\n1. one\n\n- [x] done\n\n`code`\n\n| h |\n|---|\n| c |'),
    );
    expect(root.querySelector('img')).toBeNull();
    expect(root.querySelector('h1')?.textContent).toBe('Title');
    expect(root.querySelector('ol li')?.textContent).toBe('one');
    expect(root.querySelector('input[type="checkbox"][disabled][checked]')).not.toBeNull();
    expect(root.querySelector('code')?.textContent).toBe('code');
    expect(root.querySelector('table td')?.textContent).toBe('c');
  });
});
