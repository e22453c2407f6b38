// Instagram page scripts: read the page and locate controls for the host.
// Nothing here clicks to open, close, focus or submit: target callables return
// a point that the host clicks with trusted input, and only when the point
// is owned by the control (a covering layer makes it fail closed).
(function () {
  'use strict';

  const browserAction =
    typeof norvaAction === 'function' ? norvaAction : async (step) => step();

  const SITE_DOMAIN = 'instagram.com';
  const WEB_ORIGIN = 'https://www.instagram.com';
  const CDN_DOMAIN = 'cdninstagram.com';
  const OUTBOUND_HOST = 'l.instagram.com';
  const THREADS_DOMAIN = 'threads.net';
  const FACEBOOK_DOMAIN = 'facebook.com';
  const SETTLE_MS = 800;

  const RESERVED_PROFILE_NAMES = new Set([
    'accounts', 'about', 'api', 'challenge', 'developer', 'direct', 'emails', 'download', 'explore', 'graphql',
    'legal', 'oauth', 'p', 'privacy', 'reel', 'reels', 'settings', 'stories', 'terms', 'web',
  ]);
  const POST_PATH = /^\/(?:[A-Za-z0-9._]+\/)?(p|reel)\/([A-Za-z0-9_-]+)\/?/i;
  const SEARCH_PATH = /^\/explore\/search\/keyword\/?/i;
  const LOGIN_ROUTE = /^\/accounts\/(?:login|signup)/i;
  const CHALLENGE_PATH = /^\/(?:challenge|accounts\/suspended|checkpoint)(?:\/|$)/i;
  const SEARCH_LABEL = /(search|搜索|buscar|rechercher|suchen|cerca|検索)/i;
  const SEARCH_CONTROL_LABEL = /^(search|搜索|buscar|rechercher|suchen|cerca|検索)$/i;
  const LOGIN_GATE_TEXT = /(log in|sign up|login|注册|登录|iniciar sesi[oó]n|connexion)/i;
  const RATE_LIMIT_TEXT =
    /(please wait a few minutes|try again later|too many requests|rate limit|稍后再试|请求过于频繁|操作过于频繁)/i;
  const EMPTY_SEARCH_TEXT = /(no results found|no results|we couldn't find|未找到结果|没有搜索结果|找不到结果|无搜索结果)/i;
  const ACCOUNT_CHROME = /^(follow|following|requested|message|关注|已关注|发消息)$/i;
  const GENERIC_CARD_LABEL = /^(reels?|clips?|videos?|photos?|posts?|carousels?|视频|图片|帖子)$/i;
  const PROFILE_PICTURE_ALT = /(profile picture|头像|foto del perfil|photo de profil)/i;
  const OVERLAY_PROFILE_PICTURE_ALT = /(profile picture|头像)/i;
  const PROFILE_PICTURE_PATH = /\/t51\.\d+-19\//;
  const METRIC_UNITS = { k: 1e3, m: 1e6, b: 1e9, '万': 1e4, '亿': 1e8 };

  // ---- text ----

  function cleanText(value, maxLength) {
    const limit = maxLength === undefined ? 12000 : maxLength;
    let text = '';
    if (typeof value === 'string') text = value;
    else if (value && typeof value === 'object') {
      text = typeof value.innerText === 'string' ? value.innerText : value.textContent || '';
    }
    else if (value !== null && value !== undefined) text = String(value);
    text = String(text)
      .replace(/\u00a0/g, ' ')
      .replace(/[ \t]+/g, ' ')
      .replace(/[ \t]*\r?\n[ \t]*/g, '\n')
      .replace(/\n{3,}/g, '\n\n')
      .trim();
    return text.length > limit ? text.slice(0, limit) : text;
  }

  function editableText(node, maxLength) {
    const limit = maxLength === undefined ? 12000 : maxLength;
    if (!node) return '';
    let text = '';
    if (typeof node.value === 'string') text = node.value;
    else if (typeof node.innerText === 'string') text = node.innerText;
    else text = node.textContent || '';
    text = String(text).replace(/\u00a0/g, ' ').replace(/\r\n?/g, '\n');
    return text.length > limit ? text.slice(0, limit) : text;
  }

  function lines(text) {
    return String(text || '').split('\n');
  }

  // ---- visibility and geometry ----

  function firstVisibleNode(root, selectors) {
    const scope = root || document;
    for (const selector of selectors) {
      for (const node of scope.querySelectorAll(selector)) {
        if (visible(node)) return node;
      }
    }
    return null;
  }

  function elementCenter(node) {
    const box = node.getBoundingClientRect();
    return {
      x: Math.round(box.left + box.width / 2),
      y: Math.round(box.top + box.height / 2),
      width: Math.round(box.width),
      height: Math.round(box.height),
    };
  }

  // The element's centre, only when a click there lands on the element.
  function ownedClickPoint(node) {
    if (!node || !inViewport(node)) return null;
    const point = elementCenter(node);
    const box = node.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    if (!hit) return null;
    const owner = hit.closest ? hit.closest('button, [role="button"], a[href]') : null;
    if (hit === node || node.contains(hit) || owner === node) return point;
    return null;
  }

  function metaContent(name) {
    for (const meta of document.querySelectorAll('meta')) {
      if (meta.getAttribute('property') === name || meta.getAttribute('name') === name) {
        return cleanText(meta.getAttribute('content') || '', 30000);
      }
    }
    return '';
  }

  // ---- addresses and identities ----

  function hostOnSite(host, domain) {
    const lower = String(host || '').toLowerCase();
    return lower === domain || lower.endsWith('.' + domain);
  }

  function parseUrl(raw, base) {
    try {
      return new URL(String(raw), base || location.href);
    } catch (error) {
      return null;
    }
  }

  function instagramUrl(raw) {
    if (raw === null || raw === undefined || String(raw).trim() === '') return '';
    const parsed = parseUrl(String(raw).trim());
    if (!parsed || parsed.protocol !== 'https:' || !hostOnSite(parsed.hostname, SITE_DOMAIN)) return '';
    parsed.hash = '';
    parsed.search = '';
    return parsed.href;
  }

  function httpsUrl(raw) {
    if (!raw) return '';
    const parsed = parseUrl(raw);
    return parsed && parsed.protocol === 'https:' ? parsed.href : '';
  }

  function canonicalPageUrl() {
    const link = document.querySelector('link[rel="canonical"]');
    for (const raw of [link ? link.getAttribute('href') : '', metaContent('og:url'), location.href]) {
      const url = instagramUrl(raw);
      if (url) return url;
    }
    return '';
  }

  function pathOf(url) {
    const parsed = parseUrl(url);
    return parsed ? parsed.pathname : '';
  }

  function postIdentity(raw) {
    const url = instagramUrl(raw);
    if (!url) return null;
    const match = POST_PATH.exec(pathOf(url));
    if (!match) return null;
    return { kind: match[1].toLowerCase() === 'reel' ? 'reel' : 'post', shortcode: match[2] };
  }

  function activePostIdentity() {
    const identity = postIdentity(location.href);
    if (!identity) return null;
    const meta = postIdentity(metaContent('og:url'));
    return meta && meta.shortcode === identity.shortcode ? meta : identity;
  }

  function profileUsername(raw) {
    const url = instagramUrl(raw);
    if (!url) return '';
    const segments = pathOf(url).split('/').filter((segment) => segment !== '');
    if (segments.length !== 1) return '';
    const name = segments[0].toLowerCase();
    if (!/^[a-z0-9._]+$/.test(name) || RESERVED_PROFILE_NAMES.has(name)) return '';
    return name;
  }

  function profilePageUsername() {
    const match = /^\/([A-Za-z0-9._]+)(?:\/reels)?\/?$/.exec(location.pathname);
    return match ? profileUsername(WEB_ORIGIN + '/' + match[1] + '/') : '';
  }

  function resultKind(url) {
    const identity = postIdentity(url);
    if (identity) return identity.kind;
    const path = pathOf(url);
    if (/^\/explore\/tags\//i.test(path)) return 'hashtag';
    if (/^\/explore\/locations\//i.test(path)) return 'location';
    if (/^\/audio\//i.test(path)) return 'audio';
    if (profileUsername(url)) return 'profile';
    return '';
  }

  function pageType() {
    const path = location.pathname || '';
    if (LOGIN_ROUTE.test(path)) return 'login';
    if (CHALLENGE_PATH.test(path)) return 'challenge';
    if (SEARCH_PATH.test(path)) return 'search';
    if (POST_PATH.test(path)) {
      const identity = activePostIdentity();
      return identity ? identity.kind : 'post';
    }
    if (/^\/explore\/tags\//i.test(path)) return 'hashtag';
    if (/^\/explore\/locations\//i.test(path)) return 'location';
    if (profilePageUsername()) return 'profile';
    if (/^\/(?:reels|explore)(?:\/|$)/i.test(path)) return 'explore';
    if (path === '/' || path === '') return 'home';
    return 'unknown';
  }

  // ---- sign-in and gates ----

  function loginRoute() {
    return LOGIN_ROUTE.test(location.pathname || '');
  }

  function signedInChrome() {
    return Array.from(document.querySelectorAll('a[href^="/direct/inbox"]')).some(visible);
  }

  function loggedOutChrome() {
    if (/^\/accounts\/(?:login|emailsignup|signup)(?:\/|$)/i.test(location.pathname || '')) return true;
    if (Array.from(document.querySelectorAll('input[name="pass"]')).some(visible)) return true;
    return Array.from(document.querySelectorAll('a[href^="/accounts/login"]')).some(visible);
  }

  function loginValue() {
    if (signedInChrome()) return 'in';
    if (loggedOutChrome()) return 'out';
    return 'unknown';
  }

  function loginGatePresent() {
    if (loginRoute()) return true;
    if (Array.from(document.querySelectorAll('input[type="password"]')).some(visible)) return true;
    return Array.from(document.querySelectorAll('[role="dialog"]')).some((dialog) =>
      LOGIN_GATE_TEXT.test(cleanText(dialog.textContent || '', 2000)));
  }

  function challengeRequired() {
    if (CHALLENGE_PATH.test(location.pathname || '')) return true;
    return !!firstVisibleNode(document, [
      'form[action*="/challenge/"]',
      'iframe[title*="challenge" i]',
      'iframe[title*="captcha" i]',
      '[data-testid*="challenge" i]',
    ]);
  }

  function activePostDialog(identity) {
    if (!identity) return null;
    for (const dialog of document.querySelectorAll('[role="dialog"]')) {
      if (!visible(dialog)) continue;
      for (const link of dialog.querySelectorAll('a[href*="/p/"], a[href*="/reel/"]')) {
        const linked = postIdentity(link.getAttribute('href'));
        if (linked && linked.shortcode === identity.shortcode) return dialog;
      }
    }
    return null;
  }

  function hasPostContent() {
    const identity = postIdentity(location.href);
    if (!identity) return false;
    const dialog = activePostDialog(activePostIdentity());
    if (dialog) {
      const selectors = ['h1', 'img[src]', 'video', 'time[datetime]', 'textarea', '[contenteditable="true"]'];
      if (firstVisibleNode(dialog, selectors)) return true;
    }
    if (metaContent('og:type') === 'article') {
      if (metaContent('og:description') || metaContent('description')) return true;
      if (document.querySelector('main img[src], main video')) return true;
    }
    return false;
  }

  function hasProfileContent() {
    if (!profilePageUsername()) return false;
    return !!metaContent('og:title') || !!document.querySelector('main h1, main h2');
  }

  function rateLimited() {
    const marker = firstVisibleNode(document, ['[role="alert"]', '[data-testid*="rate" i]', 'main h1']);
    if (!marker) return false;
    if (hasPostContent() || hasProfileContent() || searchResultLinks().length > 0) return false;
    return RATE_LIMIT_TEXT.test(cleanText(marker, 2000));
  }

  // ---- search surface ----

  function searchInput() {
    const inputs = Array.from(
      document.querySelectorAll('input:not([type]), input[type="text"], input[type="search"]')).filter(visible);
    const labelled = inputs.find((input) =>
      SEARCH_LABEL.test((input.getAttribute('placeholder') || '') + ' ' + (input.getAttribute('aria-label') || '')));
    if (labelled) return labelled;
    if (SEARCH_PATH.test(location.pathname || '') && inputs.length > 0) return inputs[0];
    return null;
  }

  function searchSurfaceActive() {
    if (SEARCH_PATH.test(location.pathname || '')) return true;
    const input = searchInput();
    if (!input) return false;
    return input.getAttribute('aria-expanded') === 'true' || searchResultLinks().length > 0;
  }

  function searchResultLinks() {
    const roots = [];
    if (SEARCH_PATH.test(location.pathname || '')) {
      roots.push(document.querySelector('main') || document.body);
    } else {
      for (const dialog of document.querySelectorAll('[role="dialog"]')) roots.push(dialog);
      const input = searchInput();
      if (input) {
        let node = input.parentElement;
        for (let level = 0; node && level < 7; level += 1, node = node.parentElement) {
          if (node.querySelector('a[href]')) roots.push(node);
        }
      }
    }
    const taken = new Set();
    const links = [];
    for (const root of roots) {
      if (!root) continue;
      for (const link of root.querySelectorAll('a[href]')) {
        const url = instagramUrl(link.getAttribute('href'));
        if (!url || !resultKind(url) || link.closest('footer') || taken.has(url)) continue;
        taken.add(url);
        links.push(link);
      }
    }
    return links;
  }

  function queryOf(raw) {
    const parsed = parseUrl(raw);
    return parsed ? cleanText(parsed.searchParams.get('q') || '', 1000) : '';
  }

  function currentSearchQuery() {
    const own = queryOf(location.href);
    if (own) return own;
    if (loginRoute()) {
      const next = new URL(location.href).searchParams.get('next');
      if (next) {
        const held = queryOf(parseUrl(next, location.origin) ? parseUrl(next, location.origin).href : '');
        if (held) return held;
      }
    }
    const input = searchInput();
    if (input) {
      const value = cleanText(input.value || '', 1000);
      if (value) return value;
    }
    return '';
  }

  function normalizedQuery(value) {
    return cleanText(value, 1000).toLocaleLowerCase().replace(/\s+/g, ' ');
  }

  function explicitSearchEmpty() {
    if (!searchSurfaceActive() || searchResultLinks().length > 0) return false;
    return EMPTY_SEARCH_TEXT.test(cleanText(document.querySelector('main') || document.body, 12000));
  }

  // The settle watch: the time since the key or the count last changed.
  function searchResultStability(count, key) {
    let watch = window.__norvaIgSearchWatch;
    if (!watch || typeof watch !== 'object') {
      watch = { key: null, count: null, at: 0 };
      window.__norvaIgSearchWatch = watch;
    }
    const now = Date.now();
    if (watch.key !== key || watch.count !== count) {
      watch.key = key;
      watch.count = count;
      watch.at = now;
    }
    return now - watch.at;
  }

  // ---- scrolling ----

  function scrollStep(args, height, offset) {
    if (args.to_top === true) return -offset;
    if (args.nudge_up === true) return -Math.max(240, Math.floor(0.35 * height));
    return Math.max(520, Math.floor(0.82 * height));
  }

  function scrollable(node) {
    if (!node || node === document.body || node === document.documentElement) return false;
    if (node.scrollHeight - node.clientHeight <= 24) return false;
    const style = window.getComputedStyle(node);
    const overflow = style.overflowY || style.overflow;
    return overflow === 'auto' || overflow === 'scroll' || overflow === 'overlay';
  }

  function resultsScrollTarget() {
    const links = searchResultLinks();
    let node = links.length > 0 ? links[links.length - 1] : document.querySelector('main');
    for (; node && node !== document.body; node = node.parentElement) {
      if (scrollable(node)) return node;
    }
    return document.scrollingElement || document.documentElement;
  }

  // ---- sign-in, page state, search ----

  function loginState() {
    return { ok: true, login: loginValue(), url: location.href };
  }

  function pageState() {
    const bodyTextLength = cleanText(document.body || '', 200000).length;
    const challenge = challengeRequired();
    const rate = rateLimited();
    const login = loginValue();
    const gate = loginGatePresent();
    const surface = searchSurfaceActive();
    const resultCount = surface ? searchResultLinks().length : 0;
    const readyState = document.readyState;
    return {
      ok: !challenge && !rate && login !== 'out' && !gate,
      site: 'instagram',
      url: location.href,
      canonical_url: canonicalPageUrl(),
      title: document.title || '',
      page_type: pageType(),
      ready_state: readyState,
      body_text_len: bodyTextLength,
      authenticated: login === 'in',
      login,
      login_required: login === 'out',
      login_gate_present: gate,
      challenge_required: challenge,
      rate_limited: rate,
      content_available: hasPostContent() || hasProfileContent() || resultCount > 0,
      result_count: resultCount,
      search_query: surface ? currentSearchQuery() : '',
      profile_username: profilePageUsername(),
      hydrated: readyState !== 'loading' && (bodyTextLength > 20 || challenge || rate),
      blank_or_throttled: readyState === 'loading' || (bodyTextLength < 20 && !challenge && !rate),
    };
  }

  function searchState(args) {
    const input = args || {};
    const expected = cleanText(typeof input.query === 'string' ? input.query : '', 1000);
    const actual = currentSearchQuery();
    const validRoute = searchSurfaceActive();
    const resultCount = validRoute ? searchResultLinks().length : 0;
    const empty = validRoute && explicitSearchEmpty();
    const queryMatches = !expected || normalizedQuery(expected) === normalizedQuery(actual);
    // A signed-out page shows its sign-in form wherever search led.
    const login = loginRoute() || loginGatePresent();
    const challenge = challengeRequired();
    const rate = rateLimited();
    const settled =
      resultCount > 0 && searchResultStability(resultCount, location.pathname + '\n' + actual) >= SETTLE_MS;
    const hydrated = document.readyState !== 'loading' && (settled || empty || login || challenge || rate);
    let status = 'unhydrated';
    if (login) status = 'login_required';
    else if (challenge) status = 'challenge_required';
    else if (rate) status = 'rate_limited';
    else if (!validRoute) status = 'not_search_surface';
    else if (!queryMatches) status = 'query_mismatch';
    else if (resultCount > 0 && !settled) status = 'hydrating';
    else if (settled) status = 'results';
    else if (empty) status = 'empty';
    return {
      ok: validRoute && queryMatches && !login && !challenge && !rate && hydrated,
      status,
      url: location.href,
      canonical_url: canonicalPageUrl(),
      valid_route: validRoute,
      expected_query: expected,
      query: actual,
      query_matches: queryMatches,
      result_count: resultCount,
      empty,
      hydrated,
      login_required: login,
      challenge_required: challenge,
      rate_limited: rate,
    };
  }

  function setSearchQuery(args) {
    const query = cleanText(args && typeof args.query === 'string' ? args.query : '', 1000);
    if (!query) return { ok: false, status: 'invalid_query', query: '' };
    if (loginRoute()) return { ok: false, status: 'login_required', query: '' };
    const input = searchInput();
    if (!input) return { ok: false, status: 'search_input_not_found', query: '' };
    input.focus();
    const descriptor = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), 'value');
    if (descriptor && typeof descriptor.set === 'function') descriptor.set.call(input, query);
    else input.value = query;
    input.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: query }));
    input.dispatchEvent(new Event('change', { bubbles: true }));
    const accepted = input.value === query;
    return { ok: accepted, status: accepted ? 'query_set' : 'query_rejected', query: input.value };
  }

  function searchNavControl() {
    const nodes = document.querySelectorAll('svg[aria-label], [aria-label], a, [role="link"], [role="button"]');
    for (const node of nodes) {
      const label = cleanText(node.getAttribute('aria-label') || node.innerText || '', 40);
      if (!SEARCH_CONTROL_LABEL.test(label)) continue;
      const control = node.closest('a, button, [role="link"], [role="button"]') || node;
      const tag = control.tagName.toLowerCase();
      if (tag === 'input' || tag === 'textarea' || !visible(control)) continue;
      if (control.getBoundingClientRect().left > 420) continue;
      return control;
    }
    return null;
  }

  function openSearch() {
    if (loginRoute()) return { ok: false, status: 'login_required' };
    if (searchInput()) return { ok: true, already_open: true, status: 'search_open' };
    const control = searchNavControl();
    if (!control) return { ok: false, status: 'search_control_not_found' };
    const point = ownedClickPoint(control);
    if (!point) return { ok: false, already_open: false, status: 'search_control_obscured', hit_owned: false };
    return Object.assign({ ok: false, already_open: false, status: 'search_control', hit_owned: true }, point);
  }

  function suggestionPanel(input) {
    let node = input.parentElement;
    for (let level = 0; node && level < 8; level += 1, node = node.parentElement) {
      if (node.querySelector('a[href="/direct/inbox"], a[href="/direct/inbox/"]')) return null;
      const hasProfile = Array.from(node.querySelectorAll('a[href]')).some((link) =>
        profileUsername(link.getAttribute('href')));
      if (hasProfile) return node;
    }
    return null;
  }

  function profileLinksIn(panel) {
    const taken = new Set();
    const out = [];
    for (const link of panel.querySelectorAll('a[href], [role="link"][href]')) {
      const username = profileUsername(link.getAttribute('href'));
      if (!username || !visible(link) || taken.has(username)) continue;
      taken.add(username);
      out.push({ link, username });
    }
    return out;
  }

  function accountSuggestion(entry, position) {
    const { link, username } = entry;
    const kept = [];
    for (const raw of lines(cleanText(link, 500))) {
      const line = cleanText(raw, 200);
      const lower = line.toLowerCase();
      if (!line || ACCOUNT_CHROME.test(line)) continue;
      if (lower === username + "'s profile picture" || lower === username + '的头像') continue;
      kept.push(line);
    }
    const handle = kept.findIndex((line) => line.toLowerCase() === username);
    if (handle >= 0) kept.splice(handle, 1);
    const image = link.querySelector('img[src], img[srcset]');
    const avatar = image ? httpsUrl(image.currentSrc || image.getAttribute('src') || '') : '';
    return {
      position,
      username,
      name: kept.length > 0 ? kept[0] : '',
      url: instagramUrl(link.getAttribute('href')),
      subtitle: kept.slice(1).join('\n'),
      avatar_url: avatar,
    };
  }

  function accountSuggestions(args) {
    const expected = cleanText(args && typeof args.query === 'string' ? args.query : '', 1000);
    if (loginRoute()) return { ok: false, status: 'login_required', query: '', count: 0, accounts: [] };
    const input = searchInput();
    if (!input) return { ok: false, status: 'search_input_not_found', query: '', count: 0, accounts: [] };
    const actual = cleanText(input.value || '', 1000);
    if (expected && normalizedQuery(expected) !== normalizedQuery(actual)) {
      return { ok: false, status: 'query_mismatch', query: actual, expected_query: expected, count: 0, accounts: [] };
    }
    const panel = suggestionPanel(input);
    const entries = panel ? profileLinksIn(panel) : [];
    const accounts = entries.map((entry, index) => accountSuggestion(entry, index + 1));
    const key = 'accounts:' + actual + '\n' + accounts.map((account) => account.username).join('\n');
    const settled = searchResultStability(accounts.length, key) >= SETTLE_MS;
    let status = 'hydrating';
    if (accounts.length > 0 && settled) status = 'results';
    else if (accounts.length === 0 && settled && actual) status = 'empty';
    const ok = status === 'results' || status === 'empty';
    return { ok, status, query: actual, count: accounts.length, accounts: status === 'results' ? accounts : [] };
  }

  function videoAddress(video) {
    if (!video) return '';
    const source = video.querySelector('source[src]');
    return video.currentSrc || video.getAttribute('src') || (source ? source.getAttribute('src') : '') || '';
  }

  function cardMedia(link) {
    const image = link.querySelector('img[src], img[srcset]');
    const video = link.querySelector('video');
    let imageUrl = image ? httpsUrl(image.currentSrc || image.getAttribute('src') || '') : '';
    const videoUrl = httpsUrl(videoAddress(video));
    const poster = video ? httpsUrl(video.getAttribute('poster') || '') : '';
    if (!imageUrl && poster) imageUrl = poster;
    const badgeNode = link.querySelector('svg[aria-label], [aria-label]');
    const badge = badgeNode ? cleanText(badgeNode.getAttribute('aria-label') || '', 80) : '';
    const alt = image ? cleanText(image.getAttribute('alt') || '', 1000) : '';
    const reel = !!videoAddress(video) || /^reels?$/i.test(badge);
    return { imageUrl, videoUrl, badge, alt, reel };
  }

  function meaningfulLine(line, badge) {
    const text = cleanText(line, 500);
    return !!text && !GENERIC_CARD_LABEL.test(text) && text !== badge;
  }

  function clampLimit(value, fallback) {
    let limit = typeof value === 'number' && Number.isFinite(value) ? Math.trunc(value) : 0;
    if (limit === 0) limit = fallback;
    return Math.min(100, Math.max(1, limit));
  }

  function searchResults(args) {
    const input = args || {};
    const limit = clampLimit(input.limit, 25);
    const out = [];
    for (const link of searchResultLinks()) {
      if (out.length >= limit) break;
      if (input.viewport_only === true && !inViewport(link)) continue;
      const url = instagramUrl(link.getAttribute('href'));
      let kind = resultKind(url);
      const identity = postIdentity(url);
      const segments = pathOf(url).split('/').filter((segment) => segment !== '');
      const id = identity ? identity.shortcode : profileUsername(url) || segments[segments.length - 1] || url;
      const card = link.closest('li, article, [role="listitem"]') || link;
      const media = cardMedia(link);
      if (kind === 'post' && media.reel) kind = 'reel';
      const candidates = [
        cleanText(lines(cleanText(link, 500))[0] || '', 500),
        lines(cleanText(card, 2000)).find((line) => meaningfulLine(line, media.badge)) || '',
        media.alt,
      ];
      const title = candidates.find((line) => meaningfulLine(line, media.badge)) || '';
      const subtitle = lines(cleanText(card, 2000))
        .map((line) => cleanText(line, 500))
        .filter((line) => meaningfulLine(line, media.badge) && line !== title)
        .slice(0, 3)
        .join('\n');
      out.push({
        kind,
        id,
        url,
        title,
        subtitle,
        thumbnail_url: media.imageUrl,
        video_url: media.videoUrl,
        media_description: meaningfulLine(media.alt, media.badge) ? media.alt : '',
        position: out.length + 1,
      });
    }
    return out;
  }

  function scrollResults(args) {
    const input = args || {};
    const target = resultsScrollTarget();
    const isDocument = target === document.scrollingElement || target === document.documentElement;
    const height = isDocument ? window.innerHeight : target.clientHeight;
    const before = isDocument ? window.scrollY : target.scrollTop;
    const step = scrollStep(input, height, before);
    if (isDocument) window.scrollBy({ top: step, left: 0, behavior: 'instant' });
    else target.scrollBy({ top: step, left: 0, behavior: 'instant' });
    const after = isDocument ? window.scrollY : target.scrollTop;
    const scrollHeight = isDocument ? document.documentElement.scrollHeight : target.scrollHeight;
    return {
      ok: searchSurfaceActive() && !loginRoute() && !challengeRequired() && !rateLimited(),
      before: Math.round(before),
      after: Math.round(after),
      result_count: searchResultLinks().length,
      at_end: after + height >= scrollHeight - 8,
    };
  }

  function clickResult(args) {
    const input = args || {};
    const raw = typeof input.id === 'string' ? input.id : typeof input.shortcode === 'string' ? input.shortcode : '';
    const id = cleanText(raw, 80);
    const link = searchResultLinks().find((candidate) => {
      const identity = postIdentity(candidate.getAttribute('href'));
      return identity && identity.shortcode === id;
    });
    if (!link) return { ok: false, error: 'card_not_found', id };
    link.scrollIntoView({ block: 'center', inline: 'center' });
    const video = link.querySelector('video');
    const image = link.querySelector('img');
    const target = video && visible(video) ? video : image && visible(image) ? image : link;
    const box = target.getBoundingClientRect();
    if (!(box.width > 0 && box.height > 0)) return { ok: false, error: 'card_zero_sized', id };
    const point = ownedClickPoint(target);
    if (!point) return { ok: false, error: 'card_click_point_obscured', id, hit_owned: false };
    return Object.assign({ ok: true, id, target: target === link ? 'link' : target.tagName.toLowerCase(),
      hit_owned: true }, point);
  }

  // ---- counts ----

  function parseMetric(raw) {
    const text = cleanText(raw, 80).replace(/\s+/g, '');
    const match = /([\d.,]+)([KMB万亿]?)/i.exec(text);
    if (!match || !/\d/.test(match[1])) return null;
    const number = Number(match[1].replace(/,/g, ''));
    if (!Number.isFinite(number)) return null;
    const unit = match[2] ? METRIC_UNITS[match[2].toLowerCase()] || 1 : 1;
    const value = Math.round(number * unit);
    return Number.isFinite(value) ? value : null;
  }

  const NUMBER_SOURCE = '([\\d.,]*\\d[\\d.,]*\\s*[KMB万亿]?)';

  function metricBeforeLabel(text, labels) {
    const match = new RegExp(NUMBER_SOURCE + '\\s*(?:位|个)?\\s*(?:' + labels + ')', 'i').exec(text || '');
    return match ? parseMetric(match[1]) : null;
  }

  function metricAfterLabel(text, labels) {
    const match = new RegExp('(?:' + labels + ')\\s*' + NUMBER_SOURCE, 'i').exec(text || '');
    return match ? parseMetric(match[1]) : null;
  }

  function postMetric(raw, source) {
    const text = cleanText(raw, 100);
    const match = /^([\d.,]+\s*[KMB万亿]?)(?:\s*(?:likes?|comments?|次赞|条评论|赞|评论))?$/i.exec(text);
    if (!match || !/\d/.test(match[1])) return { value: null, source: 'unavailable', approximate: false };
    const value = parseMetric(match[1]);
    if (value === null) return { value: null, source: 'unavailable', approximate: false };
    return { value, source, approximate: /[KMB万亿]\s*$/i.test(match[1]) };
  }

  // ---- profiles ----

  function profileStats(description) {
    const text = description || '';
    return {
      followers: metricBeforeLabel(text, 'followers?|粉丝|フォロワー'),
      following: metricAfterLabel(text, 'following|已关注|フォロー中') ?? metricBeforeLabel(text, 'following|フォロー中'),
      post_count: metricBeforeLabel(text, 'posts?|篇帖子|投稿'),
    };
  }

  function outboundUrl(link) {
    const parsed = parseUrl(link.getAttribute('href') || '');
    if (!parsed) return '';
    if (parsed.hostname.toLowerCase() === OUTBOUND_HOST) {
      const target = parseUrl(parsed.searchParams.get('u') || '', 'about:blank');
      if (target && (target.protocol === 'http:' || target.protocol === 'https:')) return target.href;
    }
    return parsed.href;
  }

  function isExternalProfileLink(href) {
    const parsed = parseUrl(href);
    if (!parsed || !parsed.hostname) return false;
    const host = parsed.hostname;
    return ![SITE_DOMAIN, THREADS_DOMAIN, FACEBOOK_DOMAIN].some((domain) => hostOnSite(host, domain));
  }

  function externalProfileUrl(root) {
    if (!root) return '';
    for (const link of root.querySelectorAll('a[href]')) {
      const url = outboundUrl(link);
      if (url && isExternalProfileLink(url)) return url;
    }
    return '';
  }

  function insideHeader(node) {
    return !!(node.closest && node.closest('header'));
  }

  function profilePrivateNotice() {
    const main = document.querySelector('main');
    if (!main) return '';
    let lock = null;
    for (const icon of main.querySelectorAll('svg[role="img"]')) {
      if (insideHeader(icon) || !visible(icon) || icon.getAttribute('viewBox') !== '0 0 96 96') continue;
      const path = icon.querySelector('path');
      if (path && (path.getAttribute('d') || '').startsWith('M60.931 70.001')) {
        lock = icon;
        break;
      }
    }
    if (lock) {
      let notice = '';
      let node = lock.parentElement;
      for (let level = 0; node && level < 8; level += 1, node = node.parentElement) {
        if (node === main || node.querySelector('header')) break;
        const spans = Array.from(node.querySelectorAll('span'))
          .filter(visible)
          .map((span) => cleanText(span, 200))
          .filter((text) => text);
        const candidate = spans.length > 0 ? spans.join('\n') : cleanText(node, 500);
        if (candidate.length >= 12 && candidate.length <= 280) notice = candidate;
      }
      if (notice) return notice;
    }
    const wanted = ['This profile is private', 'Follow to see their photos and videos.'];
    const found = [];
    for (const span of main.querySelectorAll('span')) {
      if (insideHeader(span) || !visible(span)) continue;
      const text = cleanText(span, 200);
      if (wanted.includes(text) && !found.includes(text)) found.push(text);
    }
    return found.join('\n');
  }

  function profileDetail() {
    const state = pageState();
    const username = profilePageUsername();
    if (!username) {
      return {
        ok: false,
        status: 'not_profile',
        url: location.href,
        page_state: state,
        login_required: state.login_required || state.login_gate_present,
        challenge_required: state.challenge_required,
        rate_limited: state.rate_limited,
      };
    }
    const description = metaContent('description') || metaContent('og:description');
    const title = metaContent('og:title') || document.title || '';
    const nameMatch = /^(.*?)\s*\(@[A-Za-z0-9._]+\)/.exec(title);
    const displayName = nameMatch ? cleanText(nameMatch[1], 500) : '';
    const bioMatch = /["“]([\s\S]*)["”]\s*$/.exec(description);
    const bio = bioMatch ? cleanText(bioMatch[1], 5000) : '';
    const header = document.querySelector('header');
    const fromHeader = profileStats(cleanText(header || '', 4000));
    const fromDescription = profileStats(description);
    const pick = (key) => fromHeader[key] ?? fromDescription[key] ?? null;
    const followers = pick('followers');
    const following = pick('following');
    const postCount = pick('post_count');
    const external = externalProfileUrl(header) || externalProfileUrl(document.querySelector('main'));
    const posts = profilePosts({ limit: 100 });
    const notice = profilePrivateNotice();
    const content = hasProfileContent() && (!!title || !!description || posts.length > 0 || !!notice);
    const waited = searchResultStability(posts.length, 'profile-grid:' + username);
    const reelsTab = /^\/[A-Za-z0-9._]+\/reels\/?$/.test(location.pathname);
    const ready = !!notice || (waited >= SETTLE_MS && posts.length > 0) || postCount === 0 || reelsTab;
    let status;
    if (!content) status = state.login_required ? 'login_required' : 'unhydrated';
    else status = ready ? 'profile' : 'hydrating';
    const reelsUrl = instagramUrl(WEB_ORIGIN + '/' + username + '/reels/');
    const main = document.querySelector('main');
    const hasReelsLink = !!main && Array.from(main.querySelectorAll('a[href]')).some((link) =>
      instagramUrl(link.getAttribute('href')) === reelsUrl);
    const out = {
      ok: content && ready && !state.login_required && !state.login_gate_present && !state.challenge_required &&
        !state.rate_limited,
      status,
      id: username,
      username,
      url: instagramUrl(WEB_ORIGIN + '/' + username + '/'),
      display_name: displayName,
      bio,
      followers,
      following,
      post_count: postCount,
      avatar_url: metaContent('og:image'),
      external_url: external,
      visible_post_count: posts.length,
      login_gate_present: state.login_gate_present,
      login_required: state.login_required || state.login_gate_present,
      challenge_required: state.challenge_required,
      rate_limited: state.rate_limited,
      reels_url: hasReelsLink ? reelsUrl : '',
    };
    if (notice) {
      out.private = true;
      out.private_notice = notice;
    }
    return out;
  }

  function profileViews(link) {
    const reading = { view_count: null, view_count_source: 'unavailable' };
    const icon = link.querySelector('svg[aria-label="View Count Icon" i]');
    if (!icon || !visible(icon)) return reading;
    for (let node = icon; node && node !== link; node = node.parentElement) {
      const sibling = node.nextElementSibling;
      if (!sibling || !visible(sibling) || sibling.querySelector('svg')) continue;
      const text = cleanText(sibling, 100);
      if (!/^[\d.,]+\s*[KMB万亿]?$/i.test(text)) continue;
      const metric = postMetric(text, 'visible_reels_grid');
      if (metric.value === null) continue;
      return {
        view_count: metric.value,
        view_count_text: text,
        view_count_approximate: metric.approximate,
        view_count_source: metric.source,
      };
    }
    return reading;
  }

  function profilePosts(args) {
    const input = args || {};
    const limit = clampLimit(input.limit, 25);
    const owner = profilePageUsername();
    const root = document.querySelector('main') || document;
    const taken = new Set();
    const out = [];
    for (const link of root.querySelectorAll('a[href*="/p/"], a[href*="/reel/"]')) {
      if (out.length >= limit) break;
      if (input.viewport_only === true && !inViewport(link)) continue;
      const url = instagramUrl(link.getAttribute('href'));
      if (!url) continue;
      const segments = pathOf(url).split('/').filter((segment) => segment !== '');
      if (segments.length >= 3 && owner && segments[0].toLowerCase() !== owner) continue;
      const identity = postIdentity(url);
      if (!identity || taken.has(identity.shortcode)) continue;
      taken.add(identity.shortcode);
      const image = link.querySelector('img[src]');
      out.push(Object.assign({
        kind: identity.kind,
        id: identity.shortcode,
        shortcode: identity.shortcode,
        url,
        title: image ? cleanText(image.getAttribute('alt') || '', 2000) : '',
        thumbnail_url: image ? image.currentSrc || image.getAttribute('src') || '' : '',
        position: out.length + 1,
      }, profileViews(link)));
    }
    return out;
  }

  function scrollPosts(args) {
    const input = args || {};
    if (!profilePageUsername() || postIdentity(location.href)) {
      return { ok: false, status: 'not_profile', url: location.href };
    }
    const before = window.scrollY;
    const beforeCount = profilePosts({ limit: 100 }).length;
    const height = window.innerHeight;
    window.scrollBy({ top: scrollStep(input, height, before), left: 0, behavior: 'instant' });
    const after = window.scrollY;
    return {
      ok: !loginRoute() && !challengeRequired() && !rateLimited(),
      before: Math.round(before),
      after: Math.round(after),
      before_count: beforeCount,
      post_count: profilePosts({ limit: 100 }).length,
      at_end: height + after >= document.documentElement.scrollHeight - 8,
    };
  }

  // ---- cards and dialogs ----

  function expectedShortcode(input) {
    const raw = typeof input.shortcode === 'string' ? input.shortcode : typeof input.id === 'string' ? input.id : '';
    return cleanText(raw, 200);
  }

  function postCardTarget(args) {
    const input = args || {};
    const expected = expectedShortcode(input);
    const taken = new Set();
    const candidates = [];
    const consider = (link) => {
      const url = instagramUrl(link.getAttribute('href'));
      if (!url || taken.has(url) || !postIdentity(url)) return;
      taken.add(url);
      candidates.push(link);
    };
    if (searchSurfaceActive()) searchResultLinks().forEach(consider);
    (document.querySelector('main') || document).querySelectorAll('a[href*="/p/"], a[href*="/reel/"]').forEach(consider);
    for (const dialog of document.querySelectorAll('[role="dialog"]')) {
      if (visible(dialog)) dialog.querySelectorAll('a[href*="/p/"], a[href*="/reel/"]').forEach(consider);
    }
    let card = expected
      ? candidates.find((link) => postIdentity(link.getAttribute('href')).shortcode === expected)
      : undefined;
    if (!card && Number.isInteger(input.index) && input.index >= 0) card = candidates[input.index];
    if (!card) return { ok: false, status: 'post_card_not_found', shortcode: expected };
    const sourceUrl = instagramUrl(card.getAttribute('href'));
    const identity = postIdentity(sourceUrl);
    if (!sourceUrl || !identity) return { ok: false, status: 'post_identity_missing', shortcode: expected };
    card.scrollIntoView({ block: 'center', inline: 'center', behavior: 'auto' });
    const cover = card.querySelector('img[src], video');
    for (const target of [cover, card]) {
      if (!target) continue;
      const box = target.getBoundingClientRect();
      if (!(box.width > 0 && box.height > 0)) continue;
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      const owned = !!hit && (hit === card || hit === target || card.contains(hit) ||
        (hit.closest && hit.closest('a[href]') === card));
      if (!owned) {
        return { ok: false, status: 'post_card_click_point_obscured', shortcode: identity.shortcode,
          source_url: sourceUrl };
      }
      return Object.assign({
        ok: true,
        target: target === card ? 'card' : 'cover',
        shortcode: identity.shortcode,
        kind: identity.kind,
        source_url: sourceUrl,
        hit_owned: true,
      }, elementCenter(target));
    }
    return { ok: false, status: 'post_card_zero_sized', shortcode: identity.shortcode };
  }

  function postOpenState(args) {
    const input = args || {};
    const expected = expectedShortcode(input);
    const identity = activePostIdentity();
    const dialog = activePostDialog(identity);
    const matches = !!identity && (!expected || identity.shortcode === expected);
    const ready = matches && !!dialog && postDetail().ok === true;
    let status = 'post_not_open';
    if (identity && !matches) status = 'wrong_post';
    else if (matches && !dialog) status = 'full_page_navigation';
    else if (matches && !ready) status = 'post_unhydrated';
    else if (ready) status = 'post_open';
    const login = loginRoute() || loginGatePresent();
    const challenge = challengeRequired();
    const rate = rateLimited();
    return {
      ok: ready && !login && !challenge && !rate,
      status,
      expected_shortcode: expected,
      shortcode: identity ? identity.shortcode : '',
      kind: identity ? identity.kind : '',
      url: location.href,
      has_dialog: !!dialog,
      content_ready: ready,
      login_required: login,
      challenge_required: challenge,
      rate_limited: rate,
    };
  }

  const CLOSE_LABEL = /^(?:close|关闭|cerrar|fermer|schlie(?:ß|ss)en|chiudi|閉じる)$/i;

  function closePostTarget() {
    const identity = activePostIdentity();
    const dialog = activePostDialog(identity);
    if (!dialog) return { ok: false, status: 'post_dialog_not_found' };
    for (const button of dialog.querySelectorAll('button, [role="button"]')) {
      if (!visible(button)) continue;
      const label = cleanText((button.getAttribute('aria-label') || '') + ' ' + (button.innerText || ''), 200);
      if (!CLOSE_LABEL.test(label)) continue;
      const point = ownedClickPoint(button);
      if (point) {
        return Object.assign({ ok: true, hit_owned: true, shortcode: identity.shortcode }, point, { label });
      }
    }
    const icon = firstVisibleNode(document, ['svg[aria-label="Close" i]', 'svg[aria-label="关闭"]',
      '[data-testid*="close" i]']);
    if (!icon) return { ok: false, status: 'post_close_control_not_found' };
    const target = icon.closest('button, [role="button"]') || icon;
    const box = target.getBoundingClientRect();
    const frame = dialog.getBoundingClientRect();
    const belongs = box.left >= frame.right - 32 && box.left <= frame.right + 360 && box.top <= frame.top + 180;
    if (!belongs) return { ok: false, status: 'post_close_control_unowned' };
    const point = ownedClickPoint(target);
    if (!point) return { ok: false, status: 'post_close_control_obscured' };
    return Object.assign({ ok: true, hit_owned: true, shortcode: identity.shortcode }, point,
      { label: cleanText(target.getAttribute('aria-label') || '', 200) });
  }

  function closeOverlay() {
    const dialog = document.querySelector('[role="dialog"]');
    const root = dialog || document;
    for (const control of root.querySelectorAll('button, [role="button"], svg[aria-label], [aria-label]')) {
      const label = cleanText((control.getAttribute('aria-label') || '') + ' ' + (control.innerText || ''), 80);
      if (!/^(close|关闭|cerrar|fermer)$/i.test(label)) continue;
      const clickable = control.closest('button, [role="button"]') || control;
      if (!visible(clickable)) continue;
      const point = ownedClickPoint(clickable);
      if (!point) return { ok: false, error: 'close_button_obscured', dialog: !!dialog, hit_owned: false };
      return Object.assign({ ok: true, label, hit_owned: true }, point);
    }
    return { ok: false, error: 'close_button_not_found', dialog: !!dialog };
  }

  // ---- opened posts ----

  function overlayArticle() {
    const dialog = document.querySelector('[role="dialog"]');
    if (!dialog) return null;
    return dialog.querySelector('article') || dialog;
  }

  function postRoot() {
    const identity = activePostIdentity();
    const dialog = activePostDialog(identity);
    if (dialog) return dialog;
    const overlay = overlayArticle();
    if (overlay) return overlay;
    const main = document.querySelector('main') || document;
    const articles = Array.from(main.querySelectorAll('article'));
    if (identity) {
      const own = articles.find((article) => Array.from(article.querySelectorAll('a[href]')).some((link) => {
        const linked = postIdentity(link.getAttribute('href'));
        return linked && linked.shortcode === identity.shortcode;
      }));
      if (own) return own;
    }
    if (articles.length === 1) return articles[0];
    return document.querySelector('main') || document.body;
  }

  function activePostWriteRoot(identity) {
    const dialog = activePostDialog(identity);
    if (dialog) return dialog;
    if (!identity) return null;
    if (Array.from(document.querySelectorAll('[role="dialog"]')).some(visible)) return null;
    const active = activePostIdentity();
    const main = document.querySelector('main');
    if (active && active.shortcode === identity.shortcode && main && visible(main)) return main;
    return null;
  }

  function byteRangePreview(url) {
    const parsed = parseUrl(url);
    if (!parsed) return /(?:^|[?&])byte(?:start|end)=/i.test(String(url || ''));
    for (const key of parsed.searchParams.keys()) {
      const lower = key.toLowerCase();
      if (lower === 'bytestart' || lower === 'byteend') return true;
    }
    return false;
  }

  function playable(url) {
    return !!httpsUrl(url) && !byteRangePreview(url);
  }

  function videoSourceUrl(video) {
    if (!video) return '';
    const source = video.querySelector('source[src]');
    const candidates = [
      video.getAttribute('src'),
      source ? source.getAttribute('src') : '',
      video.currentSrc,
      video.src,
      source ? source.src : '',
    ];
    for (const raw of candidates) {
      if (raw && playable(raw)) return httpsUrl(raw);
    }
    return '';
  }

  function foldCoverIntoVideo(output) {
    const videos = output.filter((item) => item.type === 'video');
    const images = output.filter((item) => item.type === 'image');
    if (videos.length === 1 && images.length === 1 && !videos[0].poster_url) {
      videos[0].poster_url = images[0].url;
      return output.filter((item) => item !== images[0]);
    }
    return output;
  }

  function mediaKey(url) {
    const parsed = parseUrl(url);
    return parsed ? parsed.host + parsed.pathname : String(url || '');
  }

  function profilePictureImage(image, pattern) {
    const alt = cleanText(image.getAttribute('alt') || '', 3000);
    const source = image.currentSrc || image.getAttribute('src') || '';
    const bare = source.split('?')[0];
    return pattern.test(alt) || /\.gif$/i.test(bare) || PROFILE_PICTURE_PATH.test(source);
  }

  function postMedia() {
    const identity = activePostIdentity();
    const shortcode = identity ? identity.shortcode : '';
    const root = activePostDialog(identity) || document.querySelector('main') || document;
    const holdsPost = (scope) => Array.from(scope.querySelectorAll('a[href]')).some((link) => {
      const linked = postIdentity(link.getAttribute('href'));
      return linked && linked.shortcode === shortcode;
    });
    let container = null;
    for (const scope of [root, ...root.querySelectorAll('article')]) {
      if (holdsPost(scope)) {
        container = scope;
        break;
      }
    }
    if (!container && !root.querySelector('article')) container = root;
    const items = [];
    const keys = new Map();
    const add = (item) => {
      const key = mediaKey(item.url || item.poster_url);
      if (keys.has(key)) {
        const known = keys.get(key);
        if (item.type === 'video' && known.type === 'image') {
          items[items.indexOf(known)] = item;
          keys.set(key, item);
        }
        return;
      }
      keys.set(key, item);
      items.push(item);
    };
    if (container) {
      for (const node of container.querySelectorAll('video, video source[src], img[src]')) {
        if (items.length >= 20) break;
        const enclosing = node.closest('a[href]');
        if (enclosing) {
          const linked = postIdentity(enclosing.getAttribute('href'));
          if (!linked || linked.shortcode !== shortcode) continue;
        }
        const video = node.tagName.toLowerCase() === 'video' ? node : node.closest('video');
        if (video) {
          const url = videoSourceUrl(video);
          const poster = httpsUrl(video.getAttribute('poster') || '');
          if (!url && !poster) continue;
          add({ type: 'video', url, poster_url: poster, alt: cleanText(video.getAttribute('aria-label') || '', 3000) });
        } else {
          if (profilePictureImage(node, PROFILE_PICTURE_ALT)) continue;
          const url = httpsUrl(node.currentSrc || node.getAttribute('src') || '');
          if (!url) continue;
          add({ type: 'image', url, poster_url: '', alt: cleanText(node.getAttribute('alt') || '', 3000) });
        }
      }
    }
    if (!items.some((item) => item.type === 'video')) {
      const candidates = [metaContent('og:video'), metaContent('og:video:secure_url')];
      for (const script of document.querySelectorAll('script')) {
        if (candidates.length >= 20) break;
        const json = script.getAttribute('type') === 'application/json';
        const text = script.textContent || '';
        if (!json && (script.getAttribute('type') || script.src || !text.includes('video_url'))) continue;
        const pattern = /"video_url"\s*:\s*("(?:[^"\\]|\\.)*")/g;
        let match;
        while ((match = pattern.exec(text)) && candidates.length < 20) {
          try {
            candidates.push(JSON.parse(match[1]));
          } catch (error) {
            // a broken string is no candidate
          }
        }
      }
      const entries = (performance.getEntriesByType ? performance.getEntriesByType('resource') : []).slice().reverse();
      for (const entry of entries) {
        if (candidates.length >= 30) break;
        const name = entry.name || '';
        if (!playable(name)) continue;
        const parsed = parseUrl(name);
        const bare = name.split('?')[0];
        const cdn = parsed && hostOnSite(parsed.hostname, CDN_DOMAIN) && /video/i.test(name.slice(name.indexOf(parsed.hostname) + parsed.hostname.length));
        if (/\.mp4$/i.test(bare) || /\/t16\//.test(name) || cdn) candidates.push(name);
      }
      const found = candidates.find((candidate) => candidate && playable(candidate));
      if (found) {
        const firstImage = items.find((item) => item.type === 'image');
        add({ type: 'video', url: httpsUrl(found), poster_url: firstImage ? firstImage.url : '',
          alt: metaContent('og:title') });
      }
    }
    const ogImage = metaContent('og:image');
    const ogIdentity = postIdentity(metaContent('og:url'));
    if (ogImage && items.length < 20 && ogIdentity && ogIdentity.shortcode === shortcode) {
      const url = httpsUrl(ogImage);
      if (url) add({ type: 'image', url, poster_url: '', alt: metaContent('og:title') });
    }
    return foldCoverIntoVideo(items);
  }

  function overlayMedia(article) {
    const items = [];
    for (const node of article.querySelectorAll('video, img[src]')) {
      if (items.length >= 20) break;
      if (node.tagName.toLowerCase() === 'video') {
        const poster = httpsUrl(node.getAttribute('poster') || '');
        items.push({ type: 'video', url: videoSourceUrl(node), poster_url: poster,
          alt: cleanText(node.getAttribute('aria-label') || '', 3000) });
        continue;
      }
      if (node.closest('video') || profilePictureImage(node, OVERLAY_PROFILE_PICTURE_ALT)) continue;
      const url = httpsUrl(node.currentSrc || node.getAttribute('src') || '');
      if (!url) continue;
      items.push({ type: 'image', url, poster_url: '', alt: cleanText(node.getAttribute('alt') || '', 3000) });
    }
    return foldCoverIntoVideo(items);
  }

  function inCommentPermalink(node) {
    return !!node.closest('a[href*="/c/"]');
  }

  function postPublishedAt(root) {
    const times = Array.from(root.querySelectorAll('time[datetime]')).filter((time) => !inCommentPermalink(time));
    const identity = activePostIdentity();
    const dateOf = (time) => time.dateTime || time.getAttribute('datetime') || '';
    const own = times.find((time) => {
      const link = time.closest('a[href]');
      const linked = link ? postIdentity(link.getAttribute('href')) : null;
      return identity && linked && linked.shortcode === identity.shortcode;
    });
    if (own) return dateOf(own);
    return times.length > 0 ? dateOf(times[0]) : '';
  }

  function quotedCaption(description) {
    const text = cleanText(description, 30000);
    const match = /[:：]\s*["“]([\s\S]*)["”]\.?\s*$/.exec(text);
    return match ? cleanText(match[1], 20000) : '';
  }

  function visiblePostAuthor(root) {
    const time = Array.from(root.querySelectorAll('time[datetime]')).find((node) => !inCommentPermalink(node));
    if (!time) return '';
    for (const link of root.querySelectorAll('a[href]')) {
      if (!(link.compareDocumentPosition(time) & Node.DOCUMENT_POSITION_FOLLOWING)) continue;
      const name = profileUsername(link.getAttribute('href'));
      if (name) return name;
    }
    return '';
  }

  function postAuthor(description, canonical) {
    const segments = pathOf(canonical).split('/').filter((segment) => segment !== '');
    if (segments.length >= 3 && /^(p|reel)$/i.test(segments[1])) return segments[0].toLowerCase();
    const match = /-\s*([A-Za-z0-9._]+)\s*(?:,|，|\bon\b)/i.exec(description || '');
    return match ? match[1] : '';
  }

  const COMMENT_ICON = 'svg[aria-label="Comment" i], svg[aria-label="评论"]';
  const LIKE_ICON = 'svg[aria-label="Like" i], svg[aria-label="Unlike" i], svg[aria-label="赞"], svg[aria-label="取消赞"]';

  function metricBesideIcon(bar, selector) {
    const icon = bar.querySelector(selector);
    if (!icon) return null;
    for (let node = icon; node && node !== bar; node = node.parentElement) {
      const sibling = node.nextElementSibling;
      if (!sibling || sibling.querySelector('svg')) continue;
      const metric = postMetric(cleanText(sibling, 100), 'visible');
      if (metric.value !== null) return metric;
    }
    return null;
  }

  function descriptionMetric(description, labels) {
    const match = new RegExp('([\\d.,]*\\d[\\d.,]*\\s*[KMB万亿]?)\\s*(?:' + labels + ')', 'i').exec(description || '');
    if (!match) return null;
    const metric = postMetric(match[1], 'metadata');
    return metric.value === null ? null : metric;
  }

  function postEngagement(root, description) {
    const unavailable = () => ({ value: null, source: 'unavailable', approximate: false });
    let bar = null;
    for (const icon of root.querySelectorAll(COMMENT_ICON)) {
      for (let node = icon.parentElement; node && node !== root; node = node.parentElement) {
        if (node.querySelector('a[href*="/c/"]')) break;
        if (node.querySelector(LIKE_ICON)) {
          bar = node;
          break;
        }
      }
      if (bar) break;
    }
    let likes = bar ? metricBesideIcon(bar, LIKE_ICON) : null;
    let comments = bar ? metricBesideIcon(bar, COMMENT_ICON) : null;
    let hidden = false;
    if (!likes && bar) {
      const section = bar.closest('section');
      const region = section ? section.nextElementSibling : null;
      if (region && !region.querySelector('a[href*="/c/"]')) {
        const text = cleanText(region, 100);
        const match = /([\d.,]*\d[\d.,]*\s*[KMB万亿]?)\s*(?:likes?|次赞|赞)/i.exec(text);
        if (match) {
          const metric = postMetric(match[1], 'visible');
          if (metric.value !== null) likes = metric;
        } else if (/^liked by[\s\S]*and others$/i.test(text)) {
          hidden = true;
        }
      }
    }
    if (!likes && !hidden) likes = descriptionMetric(description, 'likes|like|次赞|赞');
    if (!comments) comments = descriptionMetric(description, 'comments|comment|条评论|评论');
    const likesEntry = hidden ? { value: null, source: 'hidden', approximate: false } : likes || unavailable();
    const commentsEntry = comments || unavailable();
    return {
      likes: likesEntry.value,
      comments: commentsEntry.value,
      provenance: { likes: likesEntry, comments: commentsEntry },
    };
  }

  function commentRows(limit) {
    const root = activePostDialog(activePostIdentity()) || document.querySelector('main') || document;
    const taken = new Set();
    const flat = [];
    for (const time of root.querySelectorAll('a[href*="/c/"] time[datetime]')) {
      if (flat.length >= limit) break;
      const permalink = time.closest('a[href*="/c/"]');
      const url = instagramUrl(permalink.getAttribute('href'));
      const idMatch = /\/c\/(\d+)\/?$/.exec(pathOf(url));
      if (!idMatch || taken.has(idMatch[1])) continue;
      const timeText = cleanText(time, 200);
      let row = null;
      let author = null;
      let rowLines = [];
      let node = time.parentElement;
      for (let level = 0; node && level < 8; level += 1, node = node.parentElement) {
        const link = Array.from(node.querySelectorAll('a[href]')).find((candidate) =>
          profileUsername(candidate.getAttribute('href')));
        if (!link) continue;
        const username = profileUsername(link.getAttribute('href'));
        const kept = lines(cleanText(node, 12000)).filter((line) =>
          line && line !== username && line.toLowerCase() !== username && line !== timeText);
        if (kept.length > 0) {
          row = node;
          author = { username, url: instagramUrl(link.getAttribute('href')) };
          rowLines = kept;
          break;
        }
      }
      if (!row) continue;
      const text = cleanText(rowLines.join('\n'), 10000);
      if (!text) continue;
      taken.add(idMatch[1]);
      let third = row;
      for (let i = 0; i < 3 && third.parentElement; i += 1) third = third.parentElement;
      let lists = 0;
      for (let node2 = row.parentElement; node2 && node2 !== document.body; node2 = node2.parentElement) {
        if (node2.matches('ul, ol, [role="list"]')) lists += 1;
      }
      flat.push({
        level: Math.round(1000 * lists + row.getBoundingClientRect().left / 12),
        item: {
          id: idMatch[1],
          url,
          author,
          text,
          published_at: time.dateTime || time.getAttribute('datetime') || '',
          published_label: timeText,
          likes: metricBeforeLabel(cleanText(third, 3000), 'likes?|次赞'),
          replies: [],
        },
      });
    }
    const out = [];
    const stack = [];
    for (const entry of flat) {
      while (stack.length > 0 && stack[stack.length - 1].level >= entry.level) stack.pop();
      if (stack.length > 0) stack[stack.length - 1].item.replies.push(entry.item);
      else out.push(entry.item);
      stack.push(entry);
    }
    return out;
  }

  function commentCount(items) {
    return items.reduce((total, item) => total + 1 + commentCount(item.replies || []), 0);
  }

  // The gate a reading must report as its status: a checkpoint or a rate
  // limit is final at once, so a poll of the post does not wait it out.
  function postGateStatus(state, loginRequired) {
    if (state.challenge_required) return 'challenge_required';
    if (state.rate_limited) return 'rate_limited';
    return loginRequired ? 'login_required' : '';
  }

  function postDetail() {
    const state = pageState();
    const identity = activePostIdentity();
    if (!identity) {
      const loginRequired = state.login_required || state.login_gate_present;
      return {
        ok: false,
        status: postGateStatus(state, loginRequired) || 'not_post',
        url: location.href,
        page_state: state,
        login_required: loginRequired,
        challenge_required: state.challenge_required,
        rate_limited: state.rate_limited,
      };
    }
    const canonicalPage = canonicalPageUrl();
    const canonicalIdentity = postIdentity(canonicalPage);
    const canonical = canonicalIdentity && canonicalIdentity.shortcode === identity.shortcode
      ? canonicalPage : instagramUrl(location.href);
    const root = postRoot();
    const overlay = overlayArticle();
    const ogIdentity = postIdentity(metaContent('og:url'));
    const trustMeta = !overlay && (!ogIdentity || ogIdentity.shortcode === identity.shortcode);
    const description = trustMeta ? metaContent('description') || metaContent('og:description') : '';
    const heading = root.querySelector('h1');
    const caption = heading ? cleanText(heading, 20000) : quotedCaption(description);
    let username = visiblePostAuthor(root);
    if (!username) {
      for (const link of root.querySelectorAll('a[href]')) {
        username = profileUsername(link.getAttribute('href'));
        if (username) break;
      }
    }
    if (!username) username = postAuthor(description, canonical);
    const media = overlay ? overlayMedia(overlay) : postMedia();
    const firstVideo = media.find((item) => item.type === 'video' && item.url);
    const videoUrl = videoSourceUrl(root.querySelector('video')) || (firstVideo ? firstVideo.url : '');
    const kind = videoUrl || root.querySelector('video') ? 'reel' : identity.kind;
    const engagement = postEngagement(root, description);
    const publishedAt = postPublishedAt(root);
    const missing = [];
    if (!username) missing.push('author');
    if (!publishedAt) missing.push('published_at');
    if (engagement.likes === null) missing.push('likes');
    if (engagement.comments === null) missing.push('comment_count');
    const content = !!caption || !!username || media.length > 0;
    // A login gate over a readable post does not end the reading; a
    // checkpoint or a rate limit does.
    let status = postGateStatus(state, false) || kind;
    if (!content && status === kind) status = state.login_required ? 'login_required' : 'unhydrated';
    return {
      ok: content && !state.challenge_required && !state.rate_limited,
      status,
      complete: missing.length === 0,
      missing_fields: missing,
      id: identity.shortcode,
      shortcode: identity.shortcode,
      kind,
      url: WEB_ORIGIN + '/p/' + identity.shortcode + '/',
      author: { username, url: username ? instagramUrl(WEB_ORIGIN + '/' + username + '/') : '' },
      caption,
      published_at: publishedAt,
      video_url: videoUrl,
      media,
      engagement: {
        likes: engagement.likes,
        comments: engagement.comments,
        provenance: engagement.provenance,
        visible_comments: commentCount(commentRows(100)),
      },
      login_gate_present: state.login_gate_present,
      challenge_required: state.challenge_required,
      rate_limited: state.rate_limited,
    };
  }

  // ---- comments ----

  function comments(args) {
    const input = args || {};
    if (!postIdentity(location.href)) return [];
    return commentRows(clampLimit(input.limit, 25));
  }

  function commentState() {
    const overlay = document.querySelector('[role="dialog"]') ? overlayArticle() : null;
    if (!overlay || !postIdentity(location.href)) return { ok: false, status: 'not_overlay', count: 0, empty: false };
    return {
      ok: true,
      count: commentCount(commentRows(100)),
      empty: /no comments yet|还没有评论|暂无评论/i.test(cleanText(overlay, 6000)),
      video_url: videoSourceUrl(overlay.querySelector('video')),
      has_video: !!overlay.querySelector('video'),
    };
  }

  const MORE_COMMENTS = /(?:view|load)\s+(?:all\s+\d+|more|previous)\s+comments?|查看(?:全部|更多)?\s*\d*\s*条?评论/i;
  const MORE_REPLIES = /(?:view|load)\s+(?:all\s+)?(?:\d+\s+)?repl(?:y|ies)|查看(?:全部|更多)?\s*\d*\s*条?回复/i;

  async function scrollComments() {
    if (!postIdentity(location.href)) return { ok: false, status: 'not_post', url: location.href };
    const before = commentCount(commentRows(100));
    const root = document.querySelector('[role="dialog"]') || document.querySelector('main') || document;
    let clicked = 0;
    for (const button of Array.from(root.querySelectorAll('button, [role="button"]'))) {
      if (clicked >= 6) break;
      if (!visible(button) || button.disabled || button.getAttribute('aria-disabled') === 'true') continue;
      const label = cleanText((button.innerText || '') + ' ' + (button.getAttribute('aria-label') || ''), 500);
      if (!MORE_COMMENTS.test(label) && !MORE_REPLIES.test(label)) continue;
      await browserAction(() => button.click());
      clicked += 1;
    }
    const times = root.querySelectorAll('a[href*="/c/"] time[datetime]');
    if (times.length > 0) {
      const last = times[times.length - 1];
      await browserAction(() => last.scrollIntoView({ block: 'end', behavior: 'auto' }));
    }
    await new Promise((resolve) => setTimeout(resolve, 450));
    const after = commentCount(commentRows(100));
    return { ok: true, url: location.href, before, after, clicked, grew: after > before,
      at_end: clicked === 0 && after <= before };
  }

  // ---- comment editor ----

  function commentRoot(input) {
    const identity = activePostIdentity();
    const expected = expectedShortcode(input || {});
    if (!identity || !expected || identity.shortcode !== expected) return null;
    return activePostWriteRoot(identity);
  }

  function commentEditor(root) {
    if (!root) return null;
    const editors = Array.from(root.querySelectorAll('textarea, [contenteditable="true"], [role="textbox"]'))
      .filter((node) => visible(node) && !node.disabled && node.getAttribute('aria-disabled') !== 'true' &&
        !node.readOnly)
      .filter((node) => /(add a comment|comment|添加评论|发表评论|评论)/i.test(
        (node.getAttribute('placeholder') || '') + ' ' + (node.getAttribute('aria-label') || '')));
    return editors.length === 1 ? editors[0] : null;
  }

  function commentEditorTarget(args) {
    const editor = commentEditor(commentRoot(args));
    if (!editor) return { ok: false, status: 'comment_editor_not_found' };
    const point = ownedClickPoint(editor);
    if (!point) return { ok: false, status: 'comment_editor_obscured' };
    return Object.assign({ ok: true, status: 'comment_editor_ready', shortcode: activePostIdentity().shortcode,
      hit_owned: true }, point);
  }

  function commentDraftState(args) {
    const editor = commentEditor(commentRoot(args));
    if (!editor) return { ok: false, status: 'comment_editor_not_found', value: '' };
    const active = document.activeElement;
    return {
      ok: true,
      status: 'comment_editor_ready',
      shortcode: activePostIdentity().shortcode,
      focused: !!active && (active === editor || editor.contains(active)),
      value: editableText(editor, 10000),
    };
  }

  function commentSubmitTarget(args) {
    const root = commentRoot(args);
    const editor = commentEditor(root);
    if (!root || !editor) return { ok: false, status: 'comment_editor_not_found' };
    let control = null;
    let scope = editor.parentElement;
    for (let level = 0; scope && scope !== root && level < 7; level += 1, scope = scope.parentElement) {
      const found = Array.from(scope.querySelectorAll('button, [role="button"]')).filter((button) =>
        visible(button) && /^(post|publish|send|发布|发送|发表)$/i.test(cleanText(button, 100)));
      if (found.length > 1) return { ok: false, status: 'ambiguous_comment_submit' };
      if (found.length === 1) {
        control = found[0];
        break;
      }
    }
    if (!control || !inViewport(control)) return { ok: false, status: 'comment_submit_not_found' };
    const disabled = !!control.disabled || control.getAttribute('aria-disabled') === 'true' ||
      String(control.className || '').includes('disabled');
    const point = ownedClickPoint(control);
    let status = 'comment_submit_obscured';
    if (disabled) status = 'comment_submit_disabled';
    else if (point) status = 'comment_submit_ready';
    return Object.assign({
      ok: !disabled && !!point,
      status,
      shortcode: activePostIdentity().shortcode,
      text: cleanText(control, 100),
      disabled,
      hit_owned: !!point,
    }, point || elementCenter(control));
  }

  function currentCommentActor() {
    const selectors = ['nav a[href]', 'header a[href]', '[role="navigation"] a[href]', 'a[aria-label*="profile" i][href]',
      'a[aria-label*="个人主页"][href]'];
    const names = new Set();
    for (const link of document.querySelectorAll(selectors.join(', '))) {
      if (!visible(link) || link.closest('main, article, [role="dialog"]')) continue;
      const username = profileUsername(link.getAttribute('href'));
      if (!username) continue;
      const glyph = link.querySelector('svg[aria-label*="profile" i], svg[aria-label*="个人主页"], ' +
        'img[alt*="profile picture" i], img[alt*="头像"]');
      const label = cleanText((link.getAttribute('aria-label') || '') + ' ' + (link.innerText || ''), 500);
      if (glyph || /(profile|个人主页|主页)/i.test(label)) names.add(username);
    }
    if (names.size !== 1) return null;
    const id = Array.from(names)[0];
    return { id, display_name: '@' + id };
  }

  function renderedCommentState(args) {
    const input = args || {};
    const expected = cleanText(typeof input.text === 'string' ? input.text : '', 10000);
    if (!expected) return { ok: false, status: 'invalid_comment_text', visible: false, count: 0 };
    if (!commentRoot(input)) return { ok: false, status: 'wrong_post', visible: false, count: 0 };
    const actor = currentCommentActor();
    if (!actor) return { ok: false, status: 'current_user_unknown', visible: false, count: 0, ids: [] };
    const flat = [];
    const walk = (items) => items.forEach((item) => {
      flat.push(item);
      walk(item.replies || []);
    });
    walk(commentRows(100));
    const exact = flat.filter((item) => cleanText(item.text, 10000) === expected);
    const matches = exact.filter((item) => item.author && item.author.username === actor.id && item.id);
    return {
      ok: true,
      status: matches.length > 0 ? 'comment_visible' : 'comment_not_visible',
      visible: matches.length > 0,
      count: matches.length,
      total_exact_count: exact.length,
      ids: matches.map((item) => item.id),
      actor,
      shortcode: activePostIdentity().shortcode,
    };
  }

  window.NorvaInstagramPageScripts = Object.freeze({
    loginState,
    pageState,
    searchState,
    openSearch,
    accountSuggestions,
    setSearchQuery,
    clickResult,
    commentState,
    closeOverlay,
    searchResults,
    scrollResults,
    profileDetail,
    profilePosts,
    scrollPosts,
    postCardTarget,
    postOpenState,
    closePostTarget,
    postDetail,
    comments,
    scrollComments,
    commentEditorTarget,
    commentDraftState,
    commentSubmitTarget,
    renderedCommentState,
  });
})();
