// Page-side half of the Xiaohongshu page driver. Installed once per document
// for the reading tools and evaluated in full for every action; the constant
// below is visible only inside the installing page program.
const NorvaXhsPageScripts = (() => {
  // Steps that change the page run through the paced-action hook when the
  // program is a paced action, else directly.
  const browserAction =
    typeof norvaAction === 'function' ? norvaAction : async (step) => step();

  const SITE_DOMAIN = 'xiaohongshu.com';
  const LOGIN_WALL_PHRASES = ['手机号登录', '扫码登录', '获取验证码'];
  const RATE_LIMIT_PHRASES = ['访问频繁', '操作频繁', '请求过于频繁', 'too many requests'];
  // The rate-limit code as a number of its own, or spelt out digit by digit;
  // counters that stand near each other ("3000 13") or a longer number that
  // holds the digits ("1300013") are not the code.
  const RATE_LIMIT_CODE = /(?<![0-9])300013(?![0-9])|(?<![0-9]\s?)3\s0\s0\s0\s1\s3(?!\s?[0-9])/;
  const SECURITY_PHRASES = ['安全验证', '请完成验证', 'security verification', 'please select the two images'];

  const onSite = (url) => {
    try {
      const host = new URL(url).hostname.toLowerCase();
      return host === SITE_DOMAIN || host.endsWith('.' + SITE_DOMAIN);
    } catch (_) {
      return false;
    }
  };

  const visible = (el) => {
    if (!el || !el.isConnected) return false;
    const rect = el.getBoundingClientRect();
    if (rect.width <= 0 || rect.height <= 0) return false;
    for (let node = el; node && node.nodeType === 1; node = node.parentElement) {
      const style = getComputedStyle(node);
      if (style.display === 'none' || style.visibility === 'hidden' || Number(style.opacity) === 0) return false;
    }
    return true;
  };

  const anyVisible = (selector, root = document) =>
    Array.from(root.querySelectorAll(selector)).some(visible);

  const textOf = (el) => (el ? (el.innerText || el.textContent || '') : '');

  // The note id of a note URL: the segment after /explore/, /search_result/
  // or /discovery/item/.
  const noteIdOfPath = (path) => {
    const pieces = path.split('/').filter((piece) => piece.length > 0);
    for (let i = 0; i < pieces.length; i += 1) {
      if (pieces[i] === 'explore' || pieces[i] === 'search_result') return pieces[i + 1] || '';
      if (pieces[i] === 'discovery') {
        if (pieces[i + 1] === 'item') return pieces[i + 2] || '';
        return pieces[i + 1] || '';
      }
    }
    return '';
  };

  const loginWallVisible = () => {
    if (anyVisible('.login-container, .login-modal, [class*="login-container"], [class*="login-modal"]')) return true;
    return Array.from(document.querySelectorAll('[class*="login"]')).some((el) => {
      if (!visible(el)) return false;
      const text = textOf(el);
      return LOGIN_WALL_PHRASES.some((phrase) => text.includes(phrase));
    });
  };

  const sidebarLoginButtonVisible = () =>
    anyVisible('.side-bar .login-btn, .side-bar [class*="login-button"], #login-btn');

  const sidebarUserVisible = () =>
    anyVisible('.side-bar .user a[href*="/user/profile/"], .side-bar a.user-entry[href*="/user/profile/"]');

  const loginState = () => {
    let login = 'unknown';
    if (loginWallVisible() || sidebarLoginButtonVisible()) {
      login = 'out';
    } else if (sidebarUserVisible()) {
      login = 'in';
    }
    return { ok: true, login, url: location.href };
  };

  const noteOverlayVisible = () =>
    anyVisible('.note-detail-mask, [class*="note-detail-mask"], #noteContainer, .note-container');

  // The open note's detail root: the overlay when it has a height, else the
  // detail route's container.
  const noteDetailRoot = () => {
    const overlay = document.querySelector('.note-detail-mask, .note-overlay, .note-detail-modal');
    if (overlay && overlay.getBoundingClientRect().height > 0) return overlay;
    const container = document.querySelector('#noteContainer');
    return container && visible(container) ? container : null;
  };
  const DETAIL_PARTS = '#noteContainer, .note-scroller, .note-content';
  const noteDetailReady = (root) =>
    !!root && (root.matches(DETAIL_PARTS) || !!root.querySelector(DETAIL_PARTS + ', .author-container'));

  const noteOpen = () => {
    const url = location.href;
    const onDetailRoute = /\/(explore|discovery|search_result)\/[^/?#]+/.test(url);
    const hasModal = anyVisible('.note-detail-mask, .note-overlay, .note-detail-modal');
    return {
      ok: true,
      url,
      on_detail_route: onDetailRoute,
      has_modal: hasModal,
      detail_ready: noteDetailReady(noteDetailRoot()),
      login_required: loginWallVisible(),
    };
  };

  const blockerText = (whole) => {
    const parts = [];
    for (const el of document.querySelectorAll(
      '[class*="captcha"], [class*="verify"], [class*="error"], [class*="limit"], [class*="blocker"]'
    )) {
      if (visible(el)) parts.push(textOf(el));
    }
    if (whole && document.body) parts.push(textOf(document.body));
    // The parts stay apart, so that digits ending one and starting the next
    // never read as one number.
    return parts.map((part) => part.toLowerCase().replace(/\s+/g, ' ')).join(' | ');
  };

  const searchState = () => {
    const url = location.href;
    let urlKeyword = '';
    try {
      urlKeyword = new URL(url).searchParams.get('keyword') || '';
    } catch (_) {
      urlKeyword = '';
    }
    const input = document.querySelector('#search-input, input.search-input');
    const cards = Array.from(document.querySelectorAll('section.note-item, .feeds-container .note-item')).filter(visible);
    // Without the search input and without cards, the page itself may be the
    // block page, so its whole text is read.
    const text = blockerText(!input && cards.length === 0);
    const compact = text.replace(/\s+/g, '');
    return {
      ok: true,
      page_state: onSite(url) && /^\/search_result\/?$/.test(location.pathname) ? 'search_results' : 'unknown',
      url,
      url_keyword: urlKeyword,
      input_keyword: input ? input.value || '' : '',
      card_count: cards.length,
      loading: anyVisible('.feeds-loading, [class*="loading"]'),
      has_no_results: anyVisible('.search-empty, [class*="no-result"], [class*="empty-result"]'),
      login_required: loginWallVisible(),
      rate_limited: RATE_LIMIT_PHRASES.some((phrase) => compact.includes(phrase.replace(/\s+/g, ''))) ||
        RATE_LIMIT_CODE.test(text),
      security_verification: SECURITY_PHRASES.some((phrase) => compact.includes(phrase.replace(/\s+/g, ''))),
    };
  };

  const pageStateName = () => {
    const url = location.href;
    if (!onSite(url)) return 'unknown';
    const path = location.pathname;
    if (path.includes('/user/profile/')) return 'profile_page';
    const trimmed = path.replace(/\/+$/, '');
    if (/^\/board\/[^/]+$/.test(trimmed)) return 'board_page';
    if (/^\/board\/[^/]+\/.+/.test(trimmed)) return 'note_detail';
    if (noteIdOfPath(path) !== '' || noteOverlayVisible()) return 'note_detail';
    if (url.includes('/search_result')) return 'search_results';
    return 'homepage';
  };

  const pageState = () => ({
    ok: true,
    state: pageStateName(),
    url: location.href,
    title: document.title,
    note_open: noteOpen(),
    search: searchState(),
    login_required: loginWallVisible(),
  });

  // ---- search, feed, filters, profile and albums ----

  const ORIGIN = 'https://www.xiaohongshu.com';
  const centre = (el) => {
    const rect = el.getBoundingClientRect();
    return { x: Math.round(rect.left + rect.width / 2), y: Math.round(rect.top + rect.height / 2) };
  };
  const inViewport = (point) =>
    point.x >= 0 && point.y >= 0 && point.x < window.innerWidth && point.y < window.innerHeight;
  const trimmed = (el) => textOf(el).trim();
  const compactText = (text) => String(text || '').replace(/\s+/g, '');
  // The innermost visible element under `root` whose trimmed text is `text`.
  const findByText = (root, text) => {
    const matches = Array.from(root.querySelectorAll('*')).filter((el) => visible(el) && trimmed(el) === text);
    return matches.find((el) => !matches.some((other) => other !== el && el.contains(other))) || null;
  };
  // Elements of `list` that hold none of the others.
  const innermost = (list) => list.filter((el) => !list.some((other) => other !== el && el.contains(other)));
  const clickable = (el, point) => {
    const top = document.elementFromPoint(point.x, point.y);
    return !!top && (top === el || el.contains(top));
  };

  const SEARCH_INPUT_SELECTORS = ['#search-input', 'input.search-input', '.search-input input', '[contenteditable="true"].search-input'];
  const SUBMIT_SELECTORS = '.search-icon, .input-button, button[type="submit"], [class*="search-btn"], [class*="search-button"]';
  const searchInputElement = () => {
    for (const selector of SEARCH_INPUT_SELECTORS) {
      for (const el of document.querySelectorAll(selector)) {
        if (!visible(el) || el.closest('[aria-hidden="true"]')) continue;
        if (Number(getComputedStyle(el).opacity) < 0.1) continue;
        if (el.getBoundingClientRect().width < 120) continue;
        return el;
      }
    }
    return null;
  };
  const isTextField = (el) => el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement;
  const submitControl = (input) => {
    const big = (el) => {
      const rect = el.getBoundingClientRect();
      return visible(el) && rect.width >= 12 && rect.height >= 12;
    };
    for (let node = input.parentElement, depth = 0; node && depth < 3; node = node.parentElement, depth += 1) {
      const near = Array.from(node.querySelectorAll(SUBMIT_SELECTORS)).find(big);
      if (near) return near;
    }
    return Array.from(document.querySelectorAll(SUBMIT_SELECTORS)).find(big) || null;
  };

  const searchInput = () => {
    const input = searchInputElement();
    if (!input) return { ok: false, error: 'search_input_not_found' };
    const submit = submitControl(input);
    return { ok: true, input: centre(input), submit: submit ? centre(submit) : null };
  };

  const selectSearchInput = async () =>
    browserAction(() => {
      const input = searchInputElement();
      if (!input) return { ok: false, error: 'search_input_not_found' };
      if (isTextField(input)) {
        const value = input.value || '';
        input.focus();
        input.select();
        return { ok: true, value };
      }
      if (input.isContentEditable) {
        const value = textOf(input);
        input.focus();
        const range = document.createRange();
        range.selectNodeContents(input);
        const selection = window.getSelection();
        selection.removeAllRanges();
        selection.addRange(range);
        return { ok: true, value };
      }
      return { ok: false, error: 'unsupported_search_input' };
    });

  const setSearchInput = async (args) =>
    browserAction(() => {
      const query = String((args && args.query) || '');
      const input = searchInputElement();
      if (!input) return { ok: false, error: 'search_input_not_found' };
      if (isTextField(input)) {
        const proto = input instanceof HTMLInputElement ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
        Object.getOwnPropertyDescriptor(proto, 'value').set.call(input, query);
      } else if (input.isContentEditable) {
        input.textContent = query;
      } else {
        return { ok: false, error: 'unsupported_search_input' };
      }
      input.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertReplacementText', data: query }));
      input.dispatchEvent(new Event('change', { bubbles: true }));
      const value = (isTextField(input) ? input.value : textOf(input)).trim();
      return { ok: value === query.trim(), value };
    });

  const CARD_SELECTOR = 'section.note-item, .feeds-container .note-item';
  const cardLink = (token, noteId, source, own) => {
    if (token) {
      return `${ORIGIN}/explore/${noteId}?xsec_token=${encodeURIComponent(token)}&xsec_source=${source}`;
    }
    if (noteId) return `${ORIGIN}/explore/${noteId}`;
    return own || '';
  };
  const cardRecord = (el, position) => {
    const link = el.querySelector('a[href*="/explore/"], a[href*="/search_result/"], a[href*="/discovery/item/"]');
    let noteId = '';
    let token = '';
    let href = '';
    if (link) {
      const url = new URL(link.getAttribute('href'), location.href);
      href = url.href;
      noteId = noteIdOfPath(url.pathname);
      token = url.searchParams.get('xsec_token') || '';
    }
    const author = el.querySelector('a[href*="/user/profile/"]');
    let authorUrl = '';
    let authorId = '';
    if (author) {
      const url = new URL(author.getAttribute('href'), location.href);
      authorUrl = url.href;
      authorId = (url.pathname.split('/user/profile/')[1] || '').split('/')[0];
    }
    const cover = el.querySelector('img');
    return {
      note_id: noteId,
      title: trimmed(el.querySelector('.title, [class*="title"]')),
      author: trimmed(el.querySelector('.author .name, .name, [class*="author-name"]')),
      author_id: authorId,
      author_url: authorUrl,
      likes: trimmed(el.querySelector('.like-wrapper .count, [class*="like"] .count, .count')),
      link: cardLink(token, noteId, 'pc_user', href),
      cover_url: cover ? cover.src || '' : '',
      type: el.querySelector('.play-icon, [class*="play"]') ? 'video' : 'image',
      position,
      xsec_token: token,
    };
  };
  const searchCards = () =>
    Array.from(document.querySelectorAll(CARD_SELECTOR)).filter(visible).map((el, index) => cardRecord(el, index));
  const profileCards = () => searchCards();

  const profileInfo = () => {
    const root = document.querySelector('.user-info, .user-page, [class*="user-info"]') || document.body;
    const count = (label) => {
      for (const el of root.querySelectorAll('.user-interactions > *, [class*="interaction"] > *')) {
        const text = trimmed(el);
        if (text.includes(label)) return trimmed(el.querySelector('.count')) || text.replace(label, '').trim();
      }
      return '';
    };
    const avatar = root.querySelector('.avatar img, img[class*="avatar"]');
    return {
      ok: true,
      url: location.href,
      display_name: trimmed(root.querySelector('.user-name, [class*="user-name"]')),
      xhs_id: trimmed(root.querySelector('.user-redId, [class*="redId"]')).replace(/^小红书号[:：]\s*/, ''),
      avatar_url: avatar ? avatar.src || '' : '',
      bio: trimmed(root.querySelector('.user-desc, [class*="user-desc"]')),
      ip_location: trimmed(root.querySelector('.user-IP, [class*="user-IP"]')).replace(/^IP属地[:：]\s*/, ''),
      gender: trimmed(root.querySelector('.gender, [class*="gender"]')),
      verified: !!root.querySelector('.verify-icon, [class*="verified"]'),
      verification: trimmed(root.querySelector('.verify-text, [class*="verification"]')),
      followers: count('粉丝'),
      following: count('关注'),
      likes_and_collections: count('获赞与收藏'),
    };
  };

  const scrollFeed = async (args) =>
    browserAction(() => {
      const nudgeUp = !!(args && args.nudge_up);
      const cards = document.querySelectorAll(CARD_SELECTOR);
      let start = cards.length > 0 ? cards[cards.length - 1] : document.querySelector('.feeds-container');
      let scroller = null;
      for (let node = start; node && node !== document.body && node !== document.documentElement; node = node.parentElement) {
        const style = getComputedStyle(node);
        if (/(auto|scroll|overlay)/.test(style.overflowY) && node.scrollHeight - node.clientHeight > 24) {
          scroller = node;
          break;
        }
      }
      const before = scroller ? scroller.scrollTop : window.scrollY;
      const scrollHeight = scroller ? scroller.scrollHeight : document.documentElement.scrollHeight;
      const innerHeight = scroller ? scroller.clientHeight : window.innerHeight;
      const target = nudgeUp ? before - Math.max(80, Math.round(innerHeight / 10)) : scrollHeight;
      if (scroller) scroller.scrollTop = target;
      else window.scrollTo({ left: 0, top: target, behavior: 'instant' });
      const after = scroller ? scroller.scrollTop : window.scrollY;
      return {
        ok: true,
        container: scroller ? (scroller.className ? String(scroller.className) : scroller.tagName.toLowerCase()) : 'window',
        before,
        after,
        moved: after !== before,
        scroll_height: scrollHeight,
        inner_height: innerHeight,
      };
    });

  const searchFilterTrigger = () => {
    const roots = Array.from(document.querySelectorAll('.search-layout__top, [class*="search-header"], [class*="ai-summary"], body'));
    for (const root of roots) {
      const found = innermost(
        Array.from(root.querySelectorAll('[class*="filter"]')).filter(
          (el) => visible(el) && !el.closest('[class*="filter-panel"]') && textOf(el).includes('筛选')
        )
      );
      if (found.length > 0) {
        return { ok: true, label: textOf(found[0]).includes('已筛选') ? '已筛选' : '筛选', ...centre(found[0]) };
      }
    }
    return { ok: false, error: 'filter_trigger_not_found' };
  };

  const searchFilters = () => {
    const panel = Array.from(document.querySelectorAll('[class*="filter-panel"]')).find(
      (el) => visible(el) && textOf(el).includes('排序依据') && textOf(el).includes('发布时间')
    );
    if (!panel) return { ok: false, error: 'filter_panel_not_found' };
    const groups = [];
    for (const group of panel.querySelectorAll('.filters, [class*="filter-group"]')) {
      if (!visible(group)) continue;
      const title = trimmed(group.querySelector('.tags-title, [class*="title"]'));
      const options = Array.from(group.querySelectorAll('.tags, [class*="tag-item"], [class*="option"]'))
        .filter((el) => visible(el) && trimmed(el) !== '')
        .map((el) => ({ label: trimmed(el), active: el.classList.contains('active'), ...centre(el) }));
      if (title && options.length > 0) groups.push({ title, options });
    }
    const reset = findByText(panel, '重置');
    const close = findByText(panel, '收起');
    return { ok: true, groups, reset: reset ? centre(reset) : null, close: close ? centre(close) : null };
  };

  const sidebarMe = () => {
    const entry = Array.from(document.querySelectorAll('.side-bar a[href*="/user/profile/"]')).find(
      (el) => visible(el) && textOf(el).includes('我')
    );
    if (!entry) return { ok: false, error: 'me_not_found' };
    const point = centre(entry);
    if (!clickable(entry, point)) return { ok: false, error: 'me_not_clickable' };
    const path = new URL(entry.getAttribute('href'), location.href).pathname;
    return { ok: true, profile_id: (path.split('/user/profile/')[1] || '').split('/')[0], ...point };
  };

  const profileTab = (args) => {
    const label = String((args && args.label) || '');
    const tab = innermost(
      Array.from(document.querySelectorAll('.reds-tab-item, [class*="tab-item"], [class*="tab"]')).filter(
        (el) => visible(el) && trimmed(el) === label
      )
    )[0];
    if (!tab) return { ok: false, error: 'tab_not_found' };
    return { ok: true, ...centre(tab) };
  };

  const profileSubtabs = () => {
    const dotted = innermost(
      Array.from(document.querySelectorAll('[class*="tab"]')).filter(
        (el) => visible(el) && /[\u30fb\u00b7]/.test(textOf(el))
      )
    );
    return {
      ok: true,
      tabs: dotted.map((el) => ({ text: compactText(textOf(el)), active: el.classList.contains('active'), ...centre(el) })),
    };
  };

  const boardIdOf = (href) => {
    const match = /\/board\/([^/?#]+)/.exec(href || '');
    return match ? match[1] : '';
  };
  const albumCards = () => {
    const seen = new Set();
    const cards = [];
    for (const link of document.querySelectorAll('a[href*="/board/"]')) {
      if (!visible(link)) continue;
      const href = new URL(link.getAttribute('href'), location.href).href;
      const boardId = boardIdOf(href);
      if (!boardId || seen.has(boardId)) continue;
      seen.add(boardId);
      const point = centre(link);
      cards.push({
        el: link,
        board_id: boardId,
        name: trimmed(link.querySelector('.album-name, [class*="name"]')) || trimmed(link),
        note_count: (trimmed(link.querySelector('[class*="count"]')).match(/\d+/) || [''])[0],
        href,
        x: point.x,
        y: point.y,
        in_view: inViewport(point),
      });
    }
    return cards;
  };
  const albumRecord = ({ el, ...record }) => record;

  const favoriteAlbums = () => {
    const cards = albumCards();
    return cards.filter((card) => card.in_view).concat(cards.filter((card) => !card.in_view)).map(albumRecord);
  };

  const albumCard = (args) => {
    const name = String((args && args.name) || '');
    const boardId = String((args && args.board_id) || '');
    if (!compactText(name) && !boardId) return { ok: false, error: 'album_name_required' };
    const key = compactText(name);
    const matches = albumCards().filter((card) => (boardId ? card.board_id === boardId : compactText(card.name) === key));
    if (new Set(matches.map((card) => card.board_id)).size > 1) {
      return { ok: false, error: 'album_ambiguous', matches: matches.map(albumRecord) };
    }
    if (matches.length === 0) return { ok: false, error: 'album_not_found' };
    const target = matches.find((card) => card.in_view);
    if (!target) return { ok: false, error: 'album_not_in_view' };
    if (!clickable(target.el, target)) return { ok: false, error: 'album_not_clickable' };
    const { el, in_view, ...found } = target;
    return { ok: true, ...found };
  };

  const boardNoteRecord = (note, position) => {
    const user = note.user || {};
    const token = note.xsecToken || note.xsec_token || '';
    const noteId = note.noteId || note.note_id || note.id || '';
    const cover = (note.cover && (note.cover.urlDefault || note.cover.url)) || '';
    return {
      note_id: noteId,
      title: note.displayTitle || note.title || '',
      author: user.nickname || user.nickName || '',
      author_id: user.userId || '',
      author_url: user.userId ? `${ORIGIN}/user/profile/${user.userId}` : '',
      likes: String((note.interactInfo && note.interactInfo.likedCount) || ''),
      link: cardLink(token, noteId, 'pc_board', ''),
      cover_url: cleanImageUrl(cover),
      type: note.type === 'video' ? 'video' : 'image',
      position,
      xsec_token: token,
    };
  };

  const albumNotes = () => {
    const match = /^\/board\/([^/]+)\/?$/.exec(location.pathname);
    const boardId = match ? match[1] : '';
    const header = document.querySelector('.board-header, [class*="board-info"]');
    const state = window.__INITIAL_STATE__ || {};
    const feeds = (state.board && state.board.boardFeedsMap) || {};
    const entry = feeds[boardId] || {};
    const dataNotes = Array.isArray(entry.notes) ? entry.notes : [];
    const notes = dataNotes.length > 0 ? dataNotes.map(boardNoteRecord) : searchCards();
    return {
      ok: !!boardId && !!header,
      board_id: boardId,
      name: header ? trimmed(header.querySelector('.board-name, .album-name, [class*="name"]')) : '',
      declared_count: header ? (trimmed(header.querySelector('[class*="count"]')).match(/\d+/) || [''])[0] : '',
      has_more: entry.hasMore === true,
      url: location.href,
      notes,
    };
  };

  // ---- publication times ----
  // Every date is read and written in Beijing time (UTC+8, no daylight
  // saving), whatever the browser's zone: the site renders its date bar for
  // Beijing, and a reader in another zone must not shift a note's day.
  const BEIJING_MS = 8 * 3600 * 1000;
  const DAY_MS = 24 * 3600 * 1000;
  const beijing = (ms) => new Date(ms + BEIJING_MS);
  const pad2 = (n) => String(n).padStart(2, '0');
  const beijingDate = (ms) => {
    const d = beijing(ms);
    return `${d.getUTCFullYear()}-${pad2(d.getUTCMonth() + 1)}-${pad2(d.getUTCDate())}`;
  };
  const beijingAt = (ms) => {
    const d = beijing(ms);
    return `${beijingDate(ms)}T${pad2(d.getUTCHours())}:${pad2(d.getUTCMinutes())}:${pad2(d.getUTCSeconds())}+08:00`;
  };
  // The instant of a Beijing wall-clock time; the day may run past the month.
  const beijingInstant = (year, monthIndex, day, hour, minute) =>
    Date.UTC(year, monthIndex, day, hour, minute) - BEIJING_MS;
  const legacyLabel = (ms, nowMs) =>
    beijing(ms).getUTCFullYear() === beijing(nowMs).getUTCFullYear() ? beijingDate(ms).slice(5) : beijingDate(ms);

  const normalizeText = (text) =>
    String(text || '')
      .replace(/\u00a0/g, ' ')
      .replace(/[ \t]+\n/g, '\n')
      .replace(/\n{3,}/g, '\n\n')
      .trim();
  const isTerritory = (token) =>
    Array.from(token).length >= 1 && Array.from(token).length <= 10 && !/[0-9]/.test(token) && !/[前刚今昨于:]/.test(token);
  const labelTokens = (text) => text.split(/\s+/).filter((token) => token.length > 0);
  const labelCore = (raw) => {
    const text = normalizeText(raw).replace(/^编辑于\s*/, '');
    if (!text) return '';
    const tokens = labelTokens(text);
    if (tokens.length >= 2 && isTerritory(tokens[tokens.length - 1])) return tokens.slice(0, -1).join(' ');
    return text;
  };

  // {precision, ms (minute and hour only), date, legacy} of a label core.
  const parseLabel = (core, nowMs) => {
    if (!core) return { precision: 'unknown', ms: null, date: null, legacy: '' };
    const unknown = { precision: 'unknown', ms: null, date: null, legacy: core };
    const atInstant = (ms, precision) => ({ precision, ms, date: beijingDate(ms), legacy: legacyLabel(ms, nowMs) });
    const onDay = (noon) => ({ precision: 'day', ms: null, date: beijingDate(noon), legacy: legacyLabel(noon, nowMs) });
    const absolute = /(?:(\d{4})-)?(\d{1,2})-(\d{1,2})/.exec(core);
    if (absolute) {
      const month = Number(absolute[2]);
      const day = Number(absolute[3]);
      if (month < 1 || month > 12 || day < 1 || day > 31) return unknown;
      let year = absolute[1] ? Number(absolute[1]) : beijing(nowMs).getUTCFullYear();
      let noon = beijingInstant(year, month - 1, day, 12, 0);
      if (!absolute[1] && noon - nowMs > DAY_MS) {
        year -= 1;
        noon = beijingInstant(year, month - 1, day, 12, 0);
      }
      const shown = beijing(noon);
      if (shown.getUTCMonth() !== month - 1 || shown.getUTCDate() !== day) return unknown;
      return onDay(noon);
    }
    const relative = /^(\d+)\s*(秒前|分钟前|小时前)/.exec(core);
    const daysAgo = /^(\d+)\s*天前/.exec(core);
    let offset;
    if (core.includes('刚刚') || core.includes('今天') || relative) offset = 0;
    else if (core.includes('昨天')) offset = 1;
    else if (core.includes('前天')) offset = 2;
    else if (daysAgo) offset = Number(daysAgo[1]);
    else return unknown;
    const today = beijing(nowMs);
    const clock = /(\d{1,2}):(\d{2})/.exec(core);
    if (clock && /今天|昨天|前天/.test(core)) {
      const ms = beijingInstant(today.getUTCFullYear(), today.getUTCMonth(), today.getUTCDate() - offset,
        Number(clock[1]), Number(clock[2]));
      return atInstant(ms, 'minute');
    }
    if (relative) {
      const n = Number(relative[1]);
      const unit = relative[2] === '秒前' ? 1000 : relative[2] === '分钟前' ? 60000 : 3600000;
      return atInstant(nowMs - n * unit, relative[2] === '小时前' ? 'hour' : 'minute');
    }
    if (core.includes('刚刚')) return atInstant(nowMs, 'minute');
    return onDay(beijingInstant(today.getUTCFullYear(), today.getUTCMonth(), today.getUTCDate() - offset, 12, 0));
  };

  const unwrapStateValue = (value) => {
    if (value && typeof value === 'object') {
      if ('_value' in value) return value._value;
      if ('value' in value && Object.keys(value).length <= 2) return value.value;
    }
    return value;
  };
  const stateInstant = (value) => {
    const n = Number(unwrapStateValue(value));
    if (!Number.isFinite(n) || n <= 0) return null;
    if (n > 1e11) return n;
    if (n > 1e9) return n * 1000;
    return null;
  };
  const noteIdInstant = (noteId, nowMs) => {
    if (!/^[0-9a-fA-F]{24}$/.test(noteId || '')) return null;
    const ms = parseInt(noteId.slice(0, 8), 16) * 1000;
    if (ms < Date.UTC(2013, 0, 1) || ms > nowMs + DAY_MS) return null;
    return ms;
  };
  const timeRecord = (ms, date, precision, source, rawBar) => {
    const record = { timezone: 'Asia/Shanghai', precision, source };
    if (ms !== null && precision !== 'day' && precision !== 'unknown') record.at = beijingAt(ms);
    const day = date || (ms !== null ? beijingDate(ms) : null);
    if (day) record.date = day;
    const label = normalizeText(rawBar);
    if (label) record.label = label;
    return record;
  };
  const beijingMidnight = (date) => {
    const [y, m, d] = date.split('-').map(Number);
    return Date.UTC(y, m - 1, d);
  };

  // published, edited, date, date_edited and ip_location of a note.
  const publicationFields = (rawBar, stateNote, noteId) => {
    const nowMs = Date.now();
    const bar = normalizeText(rawBar);
    const editBar = bar.startsWith('编辑于');
    const parsed = parseLabel(labelCore(bar), nowMs);
    const publishMs = stateNote ? stateInstant(stateNote.time) : null;
    const updateMs = stateNote ? stateInstant(stateNote.lastUpdateTime) : null;
    const idMs = noteIdInstant(noteId, nowMs);
    let published;
    let publishedMs = null;
    if (publishMs !== null) {
      published = timeRecord(publishMs, null, 'second', 'page_state', bar);
      publishedMs = publishMs;
    } else if (
      idMs !== null &&
      (editBar || !parsed.date || Math.abs(beijingMidnight(parsed.date) - beijingMidnight(beijingDate(idMs))) <= DAY_MS)
    ) {
      published = timeRecord(idMs, null, 'second', 'note_id', bar);
      publishedMs = idMs;
    } else if (!editBar && parsed.precision !== 'unknown') {
      published = timeRecord(parsed.ms, parsed.date, parsed.precision, 'date_bar', bar);
    } else {
      published = timeRecord(null, null, 'unknown', 'none', bar);
    }
    const isEdited =
      editBar || (!bar && publishMs !== null && updateMs !== null && updateMs - publishMs > 60000);
    let edited = null;
    let editedMs = null;
    if (isEdited) {
      if (updateMs !== null) {
        edited = timeRecord(updateMs, null, 'second', 'page_state', bar);
        editedMs = updateMs;
      } else if (parsed.precision !== 'unknown') {
        edited = timeRecord(parsed.ms, parsed.date, parsed.precision, 'date_bar', bar);
      } else {
        edited = timeRecord(null, null, 'unknown', 'none', bar);
      }
    }
    const shown = edited || published;
    const shownMs = edited ? editedMs : publishedMs;
    const date =
      shown.at && (shown.source === 'page_state' || shown.source === 'note_id') && shownMs !== null
        ? legacyLabel(shownMs, nowMs)
        : parsed.legacy;
    let ipLocation = normalizeText(stateNote ? unwrapStateValue(stateNote.ipLocation) : '');
    if (!ipLocation) {
      const tokens = labelTokens(bar);
      if (tokens.length >= 2 && isTerritory(tokens[tokens.length - 1])) ipLocation = tokens[tokens.length - 1];
    }
    const fields = { published, date, date_edited: editBar, ip_location: ipLocation };
    if (edited) fields.edited = edited;
    return fields;
  };

  // ---- the open note ----

  const COUNTER_LABELS = ['赞', '收藏', '评论', '分享'];
  const counterText = (el) => {
    const text = trimmed(el);
    return COUNTER_LABELS.includes(text) ? '' : text;
  };
  const meaningful = (text) => !!text && !COUNTER_LABELS.includes(text);

  // The note's entry of the page's embedded state: under the note id, else
  // the first entry.
  const stateNoteEntry = (noteId) => {
    const state = window.__INITIAL_STATE__ || {};
    const map = unwrapStateValue(state.note && state.note.noteDetailMap) || {};
    if (typeof map !== 'object') return null;
    const entry = (noteId && map[noteId]) || Object.values(map)[0];
    if (!entry || typeof entry !== 'object') return null;
    return unwrapStateValue(entry.note) || null;
  };
  // An image address as the records carry it: absolute, https, without the
  // resize segment; nothing for inline data, object URLs, avatars, comment
  // attachments and the site's own interface assets.
  const IMAGE_RESIZE_SEGMENT = /\/?imageView2\/\d\/w\/\d+\/format\/[A-Za-z0-9]+/;
  const cleanImageUrl = (raw) => {
    const text = String(raw || '').trim();
    if (!text) return '';
    let url;
    try {
      url = new URL(text, location.href);
    } catch (_) {
      return '';
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return '';
    if (url.pathname.includes('/avatar/') || url.pathname.includes('/comment/')) return '';
    if (/(^|[.-])static\./.test(url.hostname.toLowerCase())) return '';
    return url.href
      .replace(/^http:\/\//, 'https://')
      .replace(IMAGE_RESIZE_SEGMENT, '')
      .replace(/\?&/, '?')
      .replace(/[?&]$/, '');
  };
  const stateImageUrls = (stateNote) =>
    stateNote && Array.isArray(stateNote.imageList)
      ? stateNote.imageList.map((image) => cleanImageUrl(image && (image.urlDefault || image.url)))
      : [];
  const domImageUrls = (root) =>
    Array.from(root.querySelectorAll('.swiper-slide img, .note-slider-img img, .media-container img'))
      .map((img) => cleanImageUrl(img.currentSrc || img.src));
  const noteImageUrls = (root, stateNote) => {
    const seen = new Set();
    return stateImageUrls(stateNote).concat(domImageUrls(root)).filter((url) => {
      if (!url || seen.has(url)) return false;
      seen.add(url);
      return true;
    });
  };

  // ---- the video of a note ----

  const positiveOrNull = (value) => {
    const number = Number(value);
    return Number.isFinite(number) && number > 0 ? number : null;
  };
  const codecFamily = (codec) => {
    const text = String(codec || '').toLowerCase();
    if (text.includes('265') || text.includes('hevc')) return 'h265';
    if (text.includes('264') || text.includes('avc')) return 'h264';
    return text;
  };
  const CODEC_WEIGHT = { h265: 3, h264: 2 };
  const streamScore = (stream) =>
    (CODEC_WEIGHT[codecFamily(stream.codec)] || 1) * 1e12 + (stream.width || 0) * 1e8 + (stream.size || 0);
  // The stream variants of the embedded state, each group (h264, h265, …)
  // in its order; the raw entry is kept aside for the duration.
  const stateStreams = (stateVideo) => {
    const groups = stateVideo && stateVideo.media && stateVideo.media.stream;
    if (!groups || typeof groups !== 'object') return [];
    const streams = [];
    for (const [group, list] of Object.entries(groups)) {
      if (!Array.isArray(list)) continue;
      for (const entry of list) {
        if (!entry || typeof entry !== 'object') continue;
        const backups = (Array.isArray(entry.backupUrls) ? entry.backupUrls : []).filter(
          (url) => typeof url === 'string' && url
        );
        const url = typeof entry.masterUrl === 'string' && entry.masterUrl ? entry.masterUrl : backups[0] || '';
        if (!url) continue;
        streams.push({
          record: {
            url,
            backup_urls: backups,
            width: positiveOrNull(entry.width),
            height: positiveOrNull(entry.height),
            size: positiveOrNull(entry.size),
            codec: String(entry.videoCodec || group),
            format: String(entry.format || ''),
          },
          duration_ms: positiveOrNull(entry.duration),
        });
      }
    }
    return streams;
  };
  // An H.265 stream 1080 wide, else the highest score; the first of equals.
  const bestStream = (streams) =>
    streams.find((s) => codecFamily(s.record.codec) === 'h265' && s.record.width === 1080) ||
    streams.reduce((best, s) => (!best || streamScore(s.record) > streamScore(best.record) ? s : best), null);
  const VIDEO_RESOURCE = /\.(mp4|m3u8|m4v|mov|webm|flv)$/i;
  const performanceVideoUrls = () => {
    if (typeof performance === 'undefined' || !performance.getEntriesByType) return [];
    return performance
      .getEntriesByType('resource')
      .filter((entry) => {
        let url;
        try {
          url = new URL(entry.name);
        } catch (_) {
          return false;
        }
        // By the file's kind: the player's own requests include its poster.
        return (url.protocol === 'http:' || url.protocol === 'https:') && VIDEO_RESOURCE.test(url.pathname);
      })
      .map((entry) => entry.name);
  };
  const noteVideo = (root, stateNote) => {
    const element = root.querySelector('video');
    if (!element && !(stateNote && stateNote.type === 'video')) return null;
    const streams = stateStreams(stateNote && stateNote.video);
    const best = bestStream(streams);
    const candidates = [];
    const add = (url, source) => {
      const text = typeof url === 'string' ? url.trim() : '';
      if (text && !candidates.some((candidate) => candidate.url === text)) candidates.push({ url: text, source });
    };
    for (const stream of best ? [best, ...streams.filter((s) => s !== best)] : []) {
      add(stream.record.url, 'initial_state');
      stream.record.backup_urls.forEach((url) => add(url, 'initial_state'));
    }
    if (element) {
      add(element.currentSrc, 'video.currentSrc');
      add(element.src, 'video.src');
      element.querySelectorAll('source').forEach((source) => add(source.src, 'source'));
    }
    performanceVideoUrls().forEach((url) => add(url, 'performance'));
    const playable = candidates.find((candidate) => /^https?:/i.test(candidate.url));
    let duration = best && best.duration_ms ? best.duration_ms / 1000 : null;
    if (duration === null && element && Number.isFinite(element.duration) && element.duration > 0) {
      duration = element.duration;
    }
    const shown = (key) => (element ? positiveOrNull(element[key]) : null);
    return {
      url: candidates.length ? candidates[0].url : '',
      resolved_url: (playable || candidates[0] || { url: '' }).url,
      master_url: best ? best.record.url : '',
      poster_url: element ? cleanImageUrl(element.getAttribute('poster')) : '',
      duration_s: duration,
      width: best ? best.record.width : shown('videoWidth'),
      height: best ? best.record.height : shown('videoHeight'),
      size: best ? best.record.size : null,
      codec: best ? best.record.codec : '',
      source_urls: candidates.map((candidate) => candidate.url),
      candidates,
      state_streams: streams.map((stream) => stream.record),
    };
  };

  const note = () => {
    const root = noteDetailRoot() || document.body || document.documentElement;
    let noteId = noteIdOfPath(location.pathname);
    const stateNote = stateNoteEntry(noteId);
    if (!noteId && stateNote) noteId = String(stateNote.noteId || '');
    const pick = (selector) => root.querySelector(selector);
    const descEl = pick('#detail-desc .note-text, #detail-desc, .note-content .desc');
    let content = trimmed(descEl);
    let contentSource = content ? 'selector' : '';
    if (!content) {
      const text = normalizeText(textOf(pick('.note-content')));
      if (text) {
        content = text;
        contentSource = 'root_text';
      }
    }
    const authorLink = pick('.author-container a[href*="/user/profile/"], .author-wrapper a[href*="/user/profile/"]');
    let authorUrl = '';
    let authorId = '';
    if (authorLink) {
      const url = new URL(authorLink.getAttribute('href'), location.href);
      authorUrl = url.href;
      authorId = (url.pathname.split('/user/profile/')[1] || '').split('/')[0];
    }
    const bar = textOf(pick('.note-content .date, .bottom-container .date, .date'));
    const video = noteVideo(root, stateNote);
    const imageUrls = video ? [] : noteImageUrls(root, stateNote);
    const hashtags = Array.from(root.querySelectorAll('#detail-desc a.tag, #hash-tag, a.tag'))
      .map((el) => trimmed(el))
      .filter((text) => text.startsWith('#'));
    return {
      note_id: noteId,
      url: location.href,
      type: video ? 'video' : 'image',
      title: trimmed(pick('#detail-title, .note-content .title')),
      author: trimmed(pick('.author-container .username, .author-wrapper .name, .author-container .name')),
      author_id: authorId,
      author_url: authorUrl,
      content,
      content_source: contentSource,
      ...publicationFields(bar, stateNote, noteId),
      location: trimmed(pick('.note-content .location')),
      likes: counterText(pick('.interact-container .like-wrapper .count, .engage-bar .like-wrapper .count')),
      favorites: counterText(pick('.interact-container .collect-wrapper .count, .engage-bar .collect-wrapper .count')),
      comments_count: counterText(pick('.interact-container .chat-wrapper .count, .engage-bar .chat-wrapper .count')),
      shares: counterText(pick('.interact-container .share-wrapper .count, .engage-bar .share-wrapper .count')),
      hashtags,
      image_count: imageUrls.length,
      image_urls: imageUrls,
      video,
    };
  };

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  const noteScore = (record) => {
    let score = 0;
    if (record.content) score += 1000 + Math.min(record.content.length, 4000);
    if (record.title) score += 100;
    if (record.author) score += 100;
    for (const key of ['likes', 'favorites', 'comments_count']) if (meaningful(record[key])) score += 200;
    if (record.image_urls.length > 0 || record.type === 'video') score += 50;
    return score;
  };
  const hasShell = (record) =>
    !!(record.note_id || record.title || record.author || meaningful(record.likes) || meaningful(record.comments_count));

  const noteWithWait = async (args) => {
    const timeout = Math.max(500, Number((args && args.timeout_ms) || 8000));
    const settle = Math.max(1000, Number((args && args.settle_ms) || 0));
    const started = Date.now();
    let best = null;
    let bestScore = -1;
    let last = null;
    let bodySince = null;
    let attempts = 0;
    for (;;) {
      attempts += 1;
      last = note();
      if (hasShell(last)) {
        const score = noteScore(last);
        if (score >= bestScore) {
          best = last;
          bestScore = score;
        }
      }
      const now = Date.now();
      if (last.content) {
        if (bodySince === null) bodySince = now;
        const engaged = ['likes', 'favorites', 'comments_count'].every((key) => meaningful(last[key]));
        const needed = engaged ? settle : Math.max(settle, 3000);
        if (now - bodySince >= needed) {
          return {
            ready: true,
            reason: engaged ? 'content_and_engagement_settled' : 'content_settled',
            waited_ms: now - started,
            attempts,
            note: best || last,
          };
        }
      } else {
        bodySince = null;
      }
      if (now - started >= timeout) {
        return {
          ready: !!best,
          reason: best ? 'timeout_with_shell' : 'timeout',
          waited_ms: now - started,
          attempts,
          note: best || last,
        };
      }
      await sleep(250);
    }
  };

  // ---- closing and card clicks ----

  const CLOSE_SELECTORS = [
    '.close-circle', '.note-detail-mask .close', '.note-overlay .close', '.note-modal .close',
    '.reds-note-detail .close', '.close-button', '.close-btn', '.note-close', 'button.close', '.icon-close',
    '[aria-label="关闭"]',
  ];
  const closeNote = () => {
    const candidates = CLOSE_SELECTORS.map((selector) => document.querySelector(selector));
    candidates.push(
      Array.from(document.querySelectorAll('button[aria-label]')).find((el) =>
        el.getAttribute('aria-label').toLowerCase().includes('close')
      ) || null
    );
    candidates.push(document.querySelector('.note-detail-mask svg'));
    const selectors = CLOSE_SELECTORS.concat(['button[aria-label*=close i]', '.note-detail-mask svg']);
    for (let i = 0; i < candidates.length; i += 1) {
      const el = candidates[i];
      if (!el) continue;
      const rect = el.getBoundingClientRect();
      if (rect.width <= 0 || rect.height <= 0) continue;
      return { ok: true, selector: selectors[i], ...centre(el) };
    }
    return { ok: false, error: 'close_button_not_found' };
  };

  const clickCard = (args) => {
    const wantedId = String((args && args.note_id) || '');
    const index = args && Number.isInteger(args.index) ? args.index : -1;
    const cards = Array.from(document.querySelectorAll(CARD_SELECTOR)).filter(visible);
    const idOfCard = (el) => {
      if (el.dataset && el.dataset.noteId) return el.dataset.noteId;
      const link = el.querySelector('a[href*="/explore/"], a[href*="/search_result/"], a[href*="/discovery/"]');
      return link ? noteIdOfPath(new URL(link.getAttribute('href'), location.href).pathname) : '';
    };
    let card = wantedId ? cards.find((el) => idOfCard(el) === wantedId) : null;
    if (!card && index >= 0 && index < cards.length) card = cards[index];
    if (!card) return { ok: false, error: 'card_not_found' };
    card.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
    const cover = card.querySelector('a.cover, .cover');
    const target = cover && visible(cover) ? cover : card;
    const rect = target.getBoundingClientRect();
    if (rect.width <= 0 || rect.height <= 0) return { ok: false, error: 'card_zero_sized' };
    return {
      ok: true,
      target: target === card ? 'card' : 'cover',
      ...centre(target),
      width: Math.round(rect.width),
      height: Math.round(rect.height),
      note_id: idOfCard(card),
    };
  };

  // ---- comments ----

  const NO_COMMENT_WORDS = ['这是一片荒地', '还没有评论哦', '暂无评论', '还没有评论', '抢首评'];
  const commentRoot = () => noteDetailRoot() || document;
  const topCommentElements = () => {
    const matches = Array.from(commentRoot().querySelectorAll('.parent-comment, .comment-item:not(.comment-item-sub)'));
    return matches.filter((el) => !matches.some((other) => other !== el && other.contains(el)));
  };
  const commentRecord = (el) => {
    const main = el.matches('.comment-item') ? el : el.querySelector('.comment-item') || el;
    const nameLink = main.querySelector('.author a[href*="/user/profile/"], a.name[href*="/user/profile/"]');
    let authorUrl = '';
    let authorId = '';
    if (nameLink) {
      const url = new URL(nameLink.getAttribute('href'), location.href);
      authorUrl = url.href;
      authorId = (url.pathname.split('/user/profile/')[1] || '').split('/')[0];
    }
    const likes = trimmed(main.querySelector('.like .count, .like-wrapper .count'));
    return {
      comment_id: String(main.id || '').replace(/^comment-/, ''),
      username: trimmed(main.querySelector('.author .name, .name')),
      author_id: authorId,
      author_url: authorUrl,
      text: trimmed(main.querySelector('.content .note-text, .content')),
      likes: meaningful(likes) && likes !== '赞' ? likes : '',
      like_count: parseCount(likes),
      time: trimmed(main.querySelector('.info .date span, .date')),
      is_author_reply: /作者/.test(trimmed(main.querySelector('.author .tag, .tag'))),
      is_pinned: !!main.querySelector('.top-tag, .is-top') || /置顶/.test(trimmed(main.querySelector('.tag'))),
    };
  };
  const parseCount = (text) => {
    const match = /([0-9]+(?:\.[0-9]+)?)\s*([万wWkK])?/.exec(String(text || '').replace(/,/g, ''));
    if (!match) return 0;
    const unit = match[2] ? (/[万wW]/.test(match[2]) ? 10000 : 1000) : 1;
    return Math.round(Number(match[1]) * unit);
  };
  const readComments = (preferHot, maxComments) => {
    const seen = new Set();
    const out = [];
    for (const el of topCommentElements()) {
      const record = commentRecord(el);
      if (!record.text) continue;
      const key = record.username + ':' + record.text.slice(0, 30);
      if (seen.has(key)) continue;
      seen.add(key);
      const replies = el.matches('.parent-comment')
        ? Array.from(el.querySelectorAll('.comment-item-sub')).map((reply) => ({ ...commentRecord(reply), reply_count: 0, sub_comments: [] }))
        : [];
      const more = el.querySelector('.show-more');
      const pending = more && !trimmed(more).includes('收起') ? parseCount(trimmed(more)) : 0;
      out.push({ ...record, reply_count: replies.length + pending, sub_comments: replies.filter((r) => r.text) });
    }
    if (preferHot !== false) {
      const heat = (c) => c.like_count + 3 * c.reply_count + (c.is_pinned ? 10 : 0);
      out.sort((a, b) => heat(b) - heat(a));
    }
    return maxComments > 0 ? out.slice(0, maxComments) : out;
  };
  const comments = (args) =>
    readComments(args ? args.prefer_hot : true, Number((args && args.max_comments) || 0));

  const hydrating = () => anyVisible('.comments-container .loading, .comments-el .loading');
  const commentsWithWait = async (args) => {
    const timeout = Math.max(500, Number((args && args.timeout_ms) || 5000));
    const settle = Math.max(300, Number((args && args.settle_ms) || 900));
    const emptySettle = Math.max(700, Number((args && args.empty_settle_ms) || 1800));
    const preferHot = args ? args.prefer_hot : true;
    const max = Number((args && args.max_comments) || 0);
    const started = Date.now();
    let attempts = 0;
    let signature = null;
    let since = null;
    let emptySince = null;
    for (;;) {
      attempts += 1;
      const list = readComments(preferHot, max);
      const now = Date.now();
      const done = (ready, reason, out) => ({ ready, reason, waited_ms: now - started, attempts, comments: out });
      if (list.length > 0) {
        emptySince = null;
        const sig = list.map((c) => c.username + ':' + c.text.slice(0, 40)).join('|');
        if (sig !== signature) {
          signature = sig;
          since = now;
        } else if (now - since >= settle) {
          return done(true, 'comments_ready', list);
        }
      } else {
        signature = null;
        const text = normalizeText(textOf(commentRoot())).slice(0, 1200);
        if (NO_COMMENT_WORDS.some((word) => text.includes(word)) && !hydrating()) {
          if (emptySince === null) emptySince = now;
          if (now - emptySince >= emptySettle) return done(true, 'no_comments', []);
        } else {
          emptySince = null;
        }
      }
      if (now - started >= timeout) {
        return done(list.length > 0, list.length > 0 ? 'timeout_with_comments' : 'timeout', list);
      }
      await sleep(250);
    }
  };

  const pendingExpanders = () =>
    Array.from(commentRoot().querySelectorAll('.show-more')).filter((el) => visible(el) && !textOf(el).includes('收起'));
  const commentAreaState = () => {
    const all = readComments(false, 0);
    const totalText = trimmed(commentRoot().querySelector('.comments-container .total, .total'));
    return {
      ok: true,
      total: parseCount(totalText),
      loaded_primary: all.length,
      loaded_total: all.reduce((sum, c) => sum + 1 + c.sub_comments.length, 0),
      pending_show_more: pendingExpanders().length,
      has_end: !!commentRoot().querySelector('.end-container'),
    };
  };
  const expandCommentReplies = async (args) => {
    const max = Number((args && args.max_clicks) || 60);
    let clicked = 0;
    for (const el of pendingExpanders()) {
      if (clicked >= max) break;
      try {
        await browserAction(() => el.click());
        clicked += 1;
      } catch (_) {
        // A control that went away is skipped.
      }
    }
    return { ok: true, clicked, remaining: pendingExpanders().length };
  };

  const scrollInNote = async (args) => {
    const pixels = Number((args && args.pixels) || 0) || 400;
    const root = noteDetailRoot();
    const candidates = root
      ? [root].concat(Array.from(root.querySelectorAll('.note-scroller, .comments-el, .interaction-container, #noteContainer, *')))
      : [];
    let best = null;
    let room = 0;
    for (const el of candidates) {
      const style = getComputedStyle(el);
      if (!/(auto|scroll|overlay)/.test(style.overflowY)) continue;
      const hidden = el.scrollHeight - el.clientHeight;
      if (hidden > room) {
        best = el;
        room = hidden;
      }
    }
    if (!best && document.querySelector(CARD_SELECTOR)) {
      return { ok: false, container: 'none', delta: 0, error: 'note_not_scrollable' };
    }
    const before = best ? best.scrollTop : window.scrollY;
    await browserAction(() => {
      if (best) best.scrollBy({ top: pixels, behavior: 'smooth' });
      else window.scrollBy({ top: pixels, behavior: 'smooth' });
    });
    await sleep(900);
    const after = best ? best.scrollTop : window.scrollY;
    const moved = after !== before;
    return {
      ok: moved,
      container: best ? (best.className ? String(best.className) : best.tagName.toLowerCase()) : 'window',
      delta: Math.round(after - before),
      error: moved ? '' : 'scroll_did_not_move',
    };
  };

  const carouselImages = (args) => {
    // 0 or no number means 12; a negative count drops that many from the
    // end, as slice() counts it.
    const wanted = Number(args && args.max_images);
    const max = Number.isFinite(wanted) && wanted !== 0 ? wanted : 12;
    const root = noteDetailRoot() || document;
    const urls = noteImageUrls(root, stateNoteEntry(noteIdOfPath(location.pathname)));
    return { ok: true, image_urls: urls.slice(0, max), image_count: urls.length };
  };

  // ---- comment composer ----
  // Read-only views of the active note's comment box for the comment action:
  // they report what is there and where, and never focus, type or click.

  const COMPOSER_SELECTORS =
    '#content-textarea, .content-input[contenteditable="true"], .input-box [contenteditable="true"], ' +
    '.engage-bar [contenteditable="true"], .comment-input[contenteditable="true"], textarea.comment-input';
  const SUBMIT_WORDS = /^(发送|发布|发表)$/;

  // The active note's root when the page shows the expected note, else null.
  const expectedNoteRoot = (args) => {
    const expected = String((args && args.note_id) || '');
    if (!expected || !onSite(location.href) || noteIdOfPath(location.pathname) !== expected) return null;
    return noteDetailRoot() || document.body;
  };
  const composerEditors = (root) =>
    innermost(Array.from(root.querySelectorAll(COMPOSER_SELECTORS)).filter((el) => visible(el) && !el.disabled &&
      !el.readOnly && el.getAttribute('aria-disabled') !== 'true'));
  // {editor} or {status} when there is not exactly one editor.
  const composer = (args) => {
    const root = expectedNoteRoot(args);
    if (!root) return { status: 'wrong_note' };
    const editors = composerEditors(root);
    if (editors.length === 0) return { status: 'comment_editor_not_found' };
    if (editors.length > 1) return { status: 'ambiguous_comment_editor' };
    return { root, editor: editors[0] };
  };
  // The element's centre when it lies in the viewport and hit-tests to it.
  const ownedPoint = (el) => {
    const point = centre(el);
    return inViewport(point) && clickable(el, point) ? point : null;
  };
  const editorValue = (el) => {
    if (isTextField(el)) return el.value || '';
    const text = el.innerText || '';
    return text === '\n' ? '' : text;
  };

  const commentEditorTarget = (args) => {
    const noteId = noteIdOfPath(location.pathname);
    const found = composer(args);
    if (!found.editor) return { ok: false, status: found.status, note_id: noteId, hit_owned: false };
    const point = ownedPoint(found.editor);
    if (!point) {
      const where = centre(found.editor);
      return { ok: false, status: inViewport(where) ? 'comment_editor_obscured' : 'comment_editor_not_in_view',
        note_id: noteId, hit_owned: false, x: where.x, y: where.y };
    }
    return { ok: true, status: 'comment_editor_ready', note_id: noteId, hit_owned: true, x: point.x, y: point.y };
  };

  const commentDraftState = (args) => {
    const noteId = noteIdOfPath(location.pathname);
    const found = composer(args);
    if (!found.editor) return { ok: false, status: found.status, note_id: noteId, focused: false, value: '' };
    const active = document.activeElement;
    return {
      ok: true,
      status: 'comment_editor_ready',
      note_id: noteId,
      focused: !!active && (active === found.editor || found.editor.contains(active)),
      value: editorValue(found.editor),
    };
  };

  const commentSubmitTarget = (args) => {
    const noteId = noteIdOfPath(location.pathname);
    const found = composer(args);
    if (!found.editor) return { ok: false, status: found.status, note_id: noteId, hit_owned: false };
    let control = null;
    let scope = found.editor.parentElement;
    for (let level = 0; scope && level < 7; scope = scope.parentElement, level += 1) {
      const controls = innermost(Array.from(scope.querySelectorAll('button, [role="button"], .btn, .submit'))
        .filter((el) => visible(el) && SUBMIT_WORDS.test(trimmed(el))));
      if (controls.length > 1) {
        return { ok: false, status: 'ambiguous_comment_submit', note_id: noteId, hit_owned: false };
      }
      if (controls.length === 1) {
        control = controls[0];
        break;
      }
      if (scope === found.root) break;
    }
    if (!control) return { ok: false, status: 'comment_submit_not_found', note_id: noteId, hit_owned: false };
    const disabled = !!control.disabled || control.getAttribute('aria-disabled') === 'true' ||
      /(^|\s)(disabled|gray)(\s|$)/.test(String(control.className || ''));
    const point = ownedPoint(control);
    const where = point || centre(control);
    let status = 'comment_submit_ready';
    if (disabled) status = 'comment_submit_disabled';
    else if (!point) status = inViewport(where) ? 'comment_submit_obscured' : 'comment_submit_not_in_view';
    return {
      ok: !disabled && !!point,
      status,
      note_id: noteId,
      text: trimmed(control),
      disabled,
      hit_owned: !!point,
      x: where.x,
      y: where.y,
    };
  };

  // The signed-in account from the sidebar's profile links: exactly one
  // account, else null.
  const commentActor = () => {
    const ids = new Map();
    for (const link of document.querySelectorAll('.side-bar a[href*="/user/profile/"]')) {
      if (!visible(link)) continue;
      const url = new URL(link.getAttribute('href'), location.href);
      const id = (url.pathname.split('/user/profile/')[1] || '').split('/')[0];
      if (!id) continue;
      if (!ids.has(id)) ids.set(id, trimmed(link) || id);
    }
    if (ids.size !== 1) return null;
    const [id, name] = Array.from(ids.entries())[0];
    return { id, display_name: name };
  };

  const renderedCommentState = (args) => {
    const noteId = noteIdOfPath(location.pathname);
    const expected = normalizeText(args && typeof args.text === 'string' ? args.text : '');
    const base = { visible: false, count: 0, total_exact_count: 0, ids: [], note_id: noteId };
    if (!expected) return { ok: false, status: 'invalid_comment_text', ...base };
    const root = expectedNoteRoot(args);
    if (!root) return { ok: false, status: 'wrong_note', ...base };
    const actor = commentActor();
    if (!actor) return { ok: false, status: 'current_user_unknown', ...base };
    const items = Array.from(root.querySelectorAll('.comment-item')).map(commentRecord);
    const exact = items.filter((item) => normalizeText(item.text) === expected);
    const own = exact.filter((item) => item.author_id === actor.id && item.comment_id);
    return {
      ok: true,
      status: own.length > 0 ? 'comment_visible' : 'comment_not_visible',
      visible: own.length > 0,
      count: own.length,
      total_exact_count: exact.length,
      ids: own.map((item) => item.comment_id),
      actor,
      note_id: noteId,
    };
  };

  return {
    pageState, loginState, searchState, noteOpen,
    searchInput, selectSearchInput, setSearchInput, searchCards, profileCards, profileInfo, scrollFeed,
    searchFilterTrigger, searchFilters, sidebarMe, profileTab, profileSubtabs, favoriteAlbums, albumCard, albumNotes,
    note, noteWithWait, closeNote, clickCard, comments, commentsWithWait, commentAreaState, expandCommentReplies,
    scrollInNote, carouselImages,
    commentEditorTarget, commentDraftState, commentSubmitTarget, renderedCommentState,
  };
})();
