// Page-side half of the Xiaohongshu page driver. Evaluated in full at every
// tool call; the constant below is visible only inside that page program.
const NorvaXhsPageScripts = (() => {
  // Steps that change the page run through the paced-action hook when the
  // program is a paced action, else directly.
  const browserAction =
    typeof norvaAction === 'function' ? norvaAction : async (step) => step();

  const SITE_DOMAIN = 'xiaohongshu.com';
  const LOGIN_WALL_PHRASES = ['手机号登录', '扫码登录', '获取验证码'];
  const RATE_LIMIT_PHRASES = ['访问频繁', '操作频繁', '请求过于频繁', '300013', 'too many requests'];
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

  const noteOpen = () => {
    const url = location.href;
    const onDetailRoute = onSite(url) && noteIdOfPath(location.pathname) !== '';
    const hasModal = anyVisible('.note-detail-mask, [class*="note-detail-mask"]');
    const container = Array.from(document.querySelectorAll('#noteContainer, .note-container')).find(visible);
    const detailReady =
      !!container && !!container.querySelector('#detail-title, #detail-desc, .note-content, .note-text');
    return {
      ok: true,
      url,
      on_detail_route: onDetailRoute,
      has_modal: hasModal,
      detail_ready: detailReady,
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
    return parts.join('\n').toLowerCase().replace(/\s+/g, ' ');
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
      rate_limited: RATE_LIMIT_PHRASES.some((phrase) => compact.includes(phrase.replace(/\s+/g, ''))),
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
      cover_url: cover.replace(/^http:\/\//, 'https://'),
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

  return {
    pageState, loginState, searchState, noteOpen,
    searchInput, selectSearchInput, setSearchInput, searchCards, profileCards, profileInfo, scrollFeed,
    searchFilterTrigger, searchFilters, sidebarMe, profileTab, profileSubtabs, favoriteAlbums, albumCard, albumNotes,
  };
})();
