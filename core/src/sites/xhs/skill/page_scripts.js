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

  return { pageState, loginState, searchState, noteOpen };
})();
