// The page-side half of the X tools. Every function only reads the page and
// reports states and owned click points; none clicks, types, focuses or
// navigates. The three scroll tools are the only ones that change the page.
// The host installs this file once per document and calls the installed
// functions (actions evaluate it again), so no function keeps state between
// calls, except the home timeline's watch (window.__norvaXFeedWatch), which
// lives as long as the document does.
(() => {
  const X_HOST = 'x.com';
  const LEGACY_X_HOST = 'twitter.com';
  const X_ORIGIN = 'https://' + X_HOST;

  // First path segments that are never usernames.
  const RESERVED = new Set([
    'compose', 'explore', 'home', 'i', 'intent', 'login', 'messages', 'notifications', 'search', 'settings',
    'share', 'signup',
  ]);
  // Profile path segment to timeline tab; a profile without one shows posts.
  const PROFILE_TABS = Object.freeze({
    with_replies: 'replies',
    replies: 'replies',
    reposts: 'reposts',
    highlights: 'highlights',
    articles: 'articles',
    media: 'media',
    likes: 'likes',
  });

  const USERNAME = /^[A-Za-z0-9_]{1,15}$/;
  const DIGITS = /^[0-9]+$/;
  const FOLLOW_TEST_ID = /^[0-9]+-(follow|unfollow)$/;
  const HANDLE = /@([A-Za-z0-9_]{1,15})/;

  const arg = (args, name) => (args && typeof args === 'object' ? args[name] : undefined);
  const firstArg = (args, names) => {
    for (const name of names) {
      const value = arg(args, name);
      if (value !== undefined && value !== null) return value;
    }
    return undefined;
  };
  const validUsername = (value) => typeof value === 'string' && USERNAME.test(value);
  const validProfileName = (value) => validUsername(value) && !RESERVED.has(value.toLowerCase());

  // ---------------------------------------------------------------- text

  const cutChars = (text, maxLength) => {
    if (text.length <= maxLength) return text;
    const chars = Array.from(text);
    return chars.length <= maxLength ? text : chars.slice(0, maxLength).join('');
  };

  const rawNodeText = (node) => {
    if (!node) return '';
    const inner = typeof node.innerText === 'string' ? node.innerText : '';
    return inner || node.textContent || '';
  };

  function cleanText(value, maxLength) {
    const limit = maxLength || 12000;
    let text = '';
    if (typeof value === 'string') text = value;
    else if (value && typeof value === 'object' && 'nodeType' in value) text = rawNodeText(value);
    else return '';
    text = text
      .replace(/\u00a0/g, ' ')
      .replace(/[ \t]+/g, ' ')
      .replace(/[^\S\n]*\n[^\S\n]*/g, '\n')
      .replace(/\n{3,}/g, '\n\n')
      .trim();
    return cutChars(text, limit);
  }

  function editableText(node, maxLength) {
    const limit = maxLength || 12000;
    if (!node) return '';
    let text = typeof node.value === 'string' ? node.value : rawNodeText(node);
    text = text.replace(/\u00a0/g, ' ').replace(/\r\n?/g, '\n');
    return cutChars(text, limit);
  }

  function normalizeLabel(value) {
    return cleanText(value, 80).toLowerCase().replace(/[\s_-]+/g, '');
  }

  // ---------------------------------------------------------------- URLs

  const parseUrl = (raw) => {
    try {
      return new URL(typeof raw === 'string' ? raw : '', location.href);
    } catch (e) {
      return null;
    }
  };
  const isXHost = (host) =>
    host === X_HOST || host === LEGACY_X_HOST || host.endsWith('.' + X_HOST) || host.endsWith('.' + LEGACY_X_HOST);
  const segmentsOf = (url) => url.pathname.split('/').slice(1);
  const nonEmptySegments = (url) => url.pathname.split('/').filter(Boolean);

  function xUrl(raw) {
    const url = parseUrl(raw);
    if (!url || url.protocol !== 'https:' || url.username || url.password) return '';
    if (!isXHost(url.hostname.toLowerCase())) return '';
    url.host = X_HOST;
    url.hash = '';
    const kept = new URLSearchParams();
    for (const [key, value] of url.searchParams) {
      if (key === 's' || key === 't') kept.append(key, value);
    }
    const query = kept.toString();
    url.search = query ? '?' + query : '';
    return url.href;
  }

  function statusIdentity(raw) {
    const canonical = xUrl(raw);
    if (!canonical) return null;
    const segments = segmentsOf(new URL(canonical));
    if (segments.length === 3 && segments[1].toLowerCase() === 'status' && DIGITS.test(segments[2]) &&
        validUsername(segments[0])) {
      return { username: segments[0].toLowerCase(), id: segments[2] };
    }
    if (segments.length === 4 && segments[0].toLowerCase() === 'i' && segments[1].toLowerCase() === 'web' &&
        segments[2].toLowerCase() === 'status' && DIGITS.test(segments[3])) {
      return { username: 'i', id: segments[3] };
    }
    return null;
  }

  function profileUsername(raw) {
    const url = parseUrl(raw);
    if (!url) return '';
    const segments = nonEmptySegments(url);
    if (segments.length !== 1 || !validProfileName(segments[0])) return '';
    return segments[0].toLowerCase();
  }

  function profileRoute(raw) {
    const url = parseUrl(raw || location.href);
    if (!url) return null;
    const segments = nonEmptySegments(url);
    if (segments.length < 1 || segments.length > 2 || !validProfileName(segments[0])) return null;
    let tab = 'posts';
    if (segments.length === 2) {
      const key = segments[1].toLowerCase();
      if (!Object.prototype.hasOwnProperty.call(PROFILE_TABS, key)) return null;
      tab = PROFILE_TABS[key];
    }
    return { username: segments[0].toLowerCase(), tab };
  }

  function searchFilterFromHref(raw) {
    const url = parseUrl(raw || location.href);
    if (!url) return '';
    const value = url.searchParams.get('f');
    if (!value) return 'top';
    return { live: 'latest', user: 'people', media: 'media', list: 'lists' }[value] || '';
  }

  const statusUrl = (identity) => X_ORIGIN + '/' + identity.username + '/status/' + identity.id;
  const profileUrl = (username) => (username ? X_ORIGIN + '/' + username : '');
  const pagePath = () => location.pathname.toLowerCase();

  // ------------------------------------------------------------ geometry

  const intersectsWindow = (box) =>
    box.bottom > 0 && box.top < window.innerHeight && box.right > 0 && box.left < window.innerWidth;

  function firstVisible(root, selectors) {
    for (const selector of selectors) {
      for (const node of (root || document).querySelectorAll(selector)) {
        if (visible(node)) return node;
      }
    }
    return null;
  }

  function elementCenter(node) {
    const box = node.getBoundingClientRect();
    return { x: box.left + box.width / 2, y: box.top + box.height / 2, width: box.width, height: box.height };
  }

  const controlOf = (node) => (node && node.closest ? node.closest('a, button, [role="button"]') : null);

  function hitOwned(node, point) {
    const hit = document.elementFromPoint(point.x, point.y);
    if (!hit) return false;
    return hit === node || node.contains(hit) || controlOf(hit) === node;
  }

  function ownedPoint(node) {
    if (!inViewport(node)) return null;
    const box = node.getBoundingClientRect();
    const center = elementCenter(node);
    const dx = Math.min(8, box.width / 4);
    const dy = Math.min(6, box.height / 4);
    const probes = [
      center,
      { x: box.left + dx, y: center.y },
      { x: box.right - dx, y: center.y },
      { x: center.x, y: box.top + dy },
      { x: center.x, y: box.bottom - dy },
    ];
    for (const probe of probes) {
      if (hitOwned(node, probe)) return probe;
    }
    return null;
  }

  const withPoint = (result, point) => Object.assign(result, point);

  function visibleDialogs() {
    return Array.from(document.querySelectorAll('[role="dialog"]')).filter((node) => {
      if (!visible(node)) return false;
      const box = node.getBoundingClientRect();
      return box.width > 40 && box.height > 40;
    });
  }

  function visibleHoverCard() {
    const cards = Array.from(document.querySelectorAll('[data-testid="HoverCard"]')).filter((node) => {
      if (!visible(node)) return false;
      const box = node.getBoundingClientRect();
      return box.width > 40 && box.height > 40;
    });
    return cards.length === 1 ? cards[0] : { count: cards.length };
  }

  const insideDialog = (node) => !!node.closest('[role="dialog"]');
  const mainColumn = () => document.querySelector('[data-testid="primaryColumn"]') || document;
  const isDigits = (text) => DIGITS.test(text);

  // ---------------------------------------------------------- post cards

  function tweetArticles(root) {
    return Array.from((root || document).querySelectorAll('article')).filter(
      (article) => !!article.querySelector('a[href*="/status/"]'));
  }

  function timestampLink(card) {
    const links = Array.from(card.querySelectorAll('a[href*="/status/"]'));
    return links.find((link) => link.querySelector('time[datetime]')) || links[0] || null;
  }

  function articleIdentity(card) {
    const link = timestampLink(card);
    return link ? statusIdentity(link.href) : null;
  }

  function metric(raw) {
    const text = cleanText(raw, 160).replace(/,/g, '');
    const match = text.match(/([0-9.]*[0-9][0-9.]*)\s*([KMB](?![A-Za-z])|万|亿)?/i);
    if (!match) return null;
    const number = Number(match[1]);
    if (!Number.isFinite(number)) return null;
    const unit = (match[2] || '').toUpperCase();
    const scale = { K: 1e3, M: 1e6, B: 1e9, '万': 1e4, '亿': 1e8 }[unit] || 1;
    return Math.round(number * scale);
  }

  function buttonMetric(node) {
    if (!node) return null;
    return metric((node.getAttribute('aria-label') || '') + ' ' + cleanText(node, 120));
  }

  function parseAuthor(card, identity) {
    const block = card.querySelector('[data-testid="User-Name"]');
    let username = '';
    let displayName = '';
    if (block) {
      for (const link of block.querySelectorAll('a[href]')) {
        username = profileUsername(link.href);
        if (username) break;
      }
      const text = cleanText(block, 1000);
      if (!username) {
        const handle = text.match(HANDLE);
        if (handle) username = handle[1].toLowerCase();
      }
      displayName = text.split('\n').map((line) => line.trim()).find((line) => line && !line.startsWith('@')) || '';
    }
    if (!username && identity) username = identity.username;
    return { username, display_name: displayName, url: profileUrl(username) };
  }

  function parseMedia(card) {
    const out = [];
    const seen = new Set();
    const add = (entry) => {
      if (out.length >= 20 || (!entry.url && !entry.poster_url)) return;
      const key = entry.type + ' ' + (entry.url || entry.poster_url);
      if (seen.has(key)) return;
      seen.add(key);
      out.push(entry);
    };
    for (const image of card.querySelectorAll('[data-testid="tweetPhoto"] img[src]')) {
      add({ type: 'image', url: image.currentSrc || image.src || '', poster_url: '', alt: cleanText(image.alt || '', 2000) });
    }
    for (const video of card.querySelectorAll('video')) {
      const source = video.querySelector('source[src]');
      add({
        type: 'video',
        url: video.currentSrc || video.src || (source ? source.src : '') || '',
        poster_url: video.poster || '',
        alt: '',
      });
    }
    return out;
  }

  const REPLY_LABELS = [
    'replying\\s+to', 'in\\s+reply\\s+to', 'en\\s+respuesta\\s+a', 'respondendo\\s+a', 'r[ée]ponse\\s+[àa]',
    'antwort\\s+an', 'in\\s+risposta\\s+a', '返信先', '正在回复', '回覆', '回复', '答复', '回应',
  ];
  const REPLY_PATTERN = '(?:' + REPLY_LABELS.join('|') + ')\\s*[:：]?\\s*@([A-Za-z0-9_]{1,15})';
  // Any reply label in the raw text, blanks optional: a card without one
  // names no reply target, and most cards are skipped before any layout read.
  const ANY_REPLY_LABEL = new RegExp(REPLY_LABELS.map((label) => label.replace(/\\s\+/g, '\\s*')).join('|'), 'i');

  function replyTargets(card) {
    if (!ANY_REPLY_LABEL.test(card.textContent || '')) return [];
    const excluded = ['[data-testid="tweetText"]', '[data-testid="quoteTweet"]']
      .map((selector) => card.querySelector(selector))
      .filter(Boolean);
    const texts = [];
    for (const node of card.querySelectorAll('span, div[dir="ltr"]')) {
      if (excluded.some((other) => other === node || other.contains(node) || node.contains(other))) continue;
      if (!visible(node)) continue;
      const text = cleanText(node, 500);
      if (text) texts.push(text);
    }
    const handles = [];
    const pattern = new RegExp(REPLY_PATTERN, 'gi');
    for (const match of texts.join('\n').matchAll(pattern)) handles.push(match[1].toLowerCase());
    return handles;
  }

  function parseTweet(card, position) {
    const identity = articleIdentity(card);
    if (!identity) return null;
    const textNode = card.querySelector('[data-testid="tweetText"]');
    const quote = card.querySelector('[data-testid="quoteTweet"]');
    const time = card.querySelector('a[href*="/status/"] time[datetime]') || card.querySelector('time[datetime]');
    const first = (selector) => card.querySelector(selector);
    return {
      ok: true,
      id: identity.id,
      url: statusUrl(identity),
      author: parseAuthor(card, identity),
      text: textNode ? cleanText(textNode, 30000) : '',
      published_at: time ? time.getAttribute('datetime') || '' : '',
      media: parseMedia(card),
      metrics: {
        replies: buttonMetric(first('[data-testid="reply"]')),
        reposts: buttonMetric(first('[data-testid="retweet"], [data-testid="unretweet"]')),
        likes: buttonMetric(first('[data-testid="like"], [data-testid="unlike"]')),
        bookmarks: buttonMetric(first('[data-testid="bookmark"], [data-testid="removeBookmark"]')),
      },
      is_reply: replyTargets(card).length > 0,
      quoted_post: quote ? cleanText(quote, 10000) : '',
      position: position || 0,
    };
  }

  // ------------------------------------------------- person and list rows

  function firstProfileLink(row) {
    for (const link of row.querySelectorAll('a[href]')) {
      const username = profileUsername(link.href);
      if (username) return username;
    }
    return '';
  }

  function parseUserCell(row, position) {
    const username = firstProfileLink(row);
    if (!username) return null;
    const handle = '@' + username;
    const lines = cleanText(row, 2000)
      .split('\n')
      .map((line) => line.trim())
      .filter((line) => line && !/^(follow|following)$/i.test(line));
    const displayName = lines.find((line) => line.toLowerCase() !== handle && !line.startsWith('@')) || '';
    const bio = lines.filter((line) => line !== displayName && line.toLowerCase() !== handle);
    return { username, display_name: displayName, bio: bio.join('\n'), url: profileUrl(username), position: position || 0 };
  }

  const LIST_PATH = /\/i\/lists\/[0-9]+/;

  function findListString(value, depth, seen) {
    if (typeof value === 'string') return LIST_PATH.test(value) ? value : null;
    if (!value || typeof value !== 'object' || depth > 5 || seen.has(value)) return null;
    seen.add(value);
    let keys;
    try {
      keys = Object.keys(value);
    } catch (e) {
      return null;
    }
    for (const key of keys) {
      if (key === 'children') continue;
      let member;
      try {
        member = value[key];
      } catch (e) {
        continue;
      }
      const found = findListString(member, depth + 1, seen);
      if (found) return found;
    }
    return null;
  }

  function listDestination(row) {
    const keys = Object.keys(row);
    const propsKey = keys.find((key) => key.startsWith('__reactProps'));
    if (propsKey) {
      const found = findListString(row[propsKey], 0, new Set());
      if (found) return found;
    }
    const fiberKey = keys.find((key) => key.startsWith('__reactFiber'));
    let fiber = fiberKey ? row[fiberKey] : null;
    for (let level = 0; fiber && level < 12; level += 1) {
      const found = findListString(fiber.memoizedProps, 0, new Set());
      if (found) return found;
      fiber = fiber.return;
    }
    return null;
  }

  function parseListCell(row, position) {
    const destination = listDestination(row);
    const url = destination ? parseUrl(destination) : null;
    const match = url ? url.pathname.match(/^\/i\/lists\/([0-9]+)$/) : null;
    if (!match) return null;
    const nameNode = Array.from(row.querySelectorAll('span')).find((span) => !span.closest('a'));
    const members = cleanText(row, 1000).match(/([0-9.,]*[0-9][0-9.,]*)\s*([KMB](?![A-Za-z])|万|亿)?\s*(?:members|成员)/i);
    return {
      id: match[1],
      name: nameNode ? cleanText(nameNode, 200) : '',
      members: members ? metric(members[1] + (members[2] || '')) : null,
      owner_username: firstProfileLink(row),
      url: X_ORIGIN + '/i/lists/' + match[1],
      position: position || 0,
    };
  }

  function currentUsername() {
    const links = document.querySelectorAll(
      'a[data-testid="AppTabBar_Profile_Link"], [data-testid="SideNav_AccountSwitcher_Button"] a');
    for (const link of links) {
      const username = profileUsername(link.href);
      if (username) return username;
    }
    const switcher = firstVisible(document, ['[data-testid="SideNav_AccountSwitcher_Button"]']);
    const handle = switcher ? cleanText(switcher, 1000).match(HANDLE) : null;
    return handle ? handle[1].toLowerCase() : '';
  }

  // ------------------------------------------------------ routes and gates

  const isLoginRoute = () => /^\/i\/flow\/login|^\/i\/jf\/onboarding\/web/.test(pagePath());
  const isChallengeRoute = () => /^\/account\/access|^\/i\/flow\/consent/.test(pagePath());
  const isSearchRoute = () => /^\/search\/?$/.test(pagePath());
  const isFeedRoute = () => /^\/(home|explore)?\/?$/.test(pagePath());
  const isHomeRoute = () => /^\/home\/?$/.test(pagePath());
  const isNotificationsRoute = () => /^\/notifications\/?$/.test(pagePath());

  function loginRequired() {
    if (isLoginRoute()) return true;
    return !!firstVisible(document, ['input[autocomplete="username"]', 'input[name="text"]', 'input[type="password"]']);
  }

  function challengeRequired() {
    if (isChallengeRoute()) return true;
    return !!firstVisible(document, [
      'iframe[title*="captcha" i]', '[data-testid*="challenge" i]', '[data-testid*="arkose" i]',
    ]);
  }

  const RATE_LIMIT_PHRASES = ['rate limit exceeded', 'try again later', 'too many requests', '请求过于频繁', '稍后再试'];

  function rateLimited(cardCount) {
    if (cardCount > 0) return false;
    const text = cleanText(document.body, 4000).toLowerCase();
    return RATE_LIMIT_PHRASES.some((phrase) => text.includes(phrase));
  }

  function pageType(gates) {
    if (gates.login) return 'login';
    if (gates.challenge) return 'challenge';
    if (statusIdentity(location.href)) return 'post';
    if (isSearchRoute()) return 'search';
    if (profileRoute()) return 'profile';
    if (isFeedRoute()) return 'feed';
    return 'unknown';
  }

  function pageState() {
    const cardCount = tweetArticles().length;
    const gates = { login: loginRequired(), challenge: challengeRequired(), rate: rateLimited(cardCount) };
    const gated = gates.login || gates.challenge || gates.rate;
    const hydrated = document.readyState !== 'loading' &&
      (cardCount > 0 || !!document.querySelector('[data-testid="primaryColumn"]') || gated);
    let status = 'unhydrated';
    if (gates.login) status = 'login_required';
    else if (gates.challenge) status = 'challenge_required';
    else if (gates.rate) status = 'rate_limited';
    else if (hydrated) status = 'ready';
    return {
      ok: hydrated && !gated,
      status,
      site: 'x',
      url: location.href,
      page_type: pageType(gates),
      ready_state: document.readyState,
      authenticated: !!currentUsername(),
      login_required: gates.login,
      challenge_required: gates.challenge,
      rate_limited: gates.rate,
      hydrated,
      result_count: cardCount,
    };
  }

  const gateFields = (state) => ({
    login_required: state.login_required,
    challenge_required: state.challenge_required,
    rate_limited: state.rate_limited,
  });

  // -------------------------------------------------------------- search

  function activeSearchFilter() {
    const selected = Array.from(document.querySelectorAll('a[role="tab"][aria-selected="true"]'));
    const link = selected.find(visible) || selected[0];
    const filter = link ? searchFilterFromHref(link.href) : '';
    return filter || searchFilterFromHref('');
  }

  function mediaLinks(root, viewportOnly) {
    const out = [];
    const seen = new Set();
    for (const link of root.querySelectorAll('a[href*="/status/"]')) {
      const url = parseUrl(link.href);
      if (!url) continue;
      const segments = nonEmptySegments(url);
      const at = segments.findIndex((segment) => segment.toLowerCase() === 'status');
      if (at <= 0 || !DIGITS.test(segments[at + 1] || '') || !validUsername(segments[at - 1])) continue;
      const id = segments[at + 1];
      if (seen.has(id)) continue;
      seen.add(id);
      if (viewportOnly && !intersectsWindow(link.getBoundingClientRect())) continue;
      const kind = (segments[at + 2] || '').toLowerCase();
      out.push({ link, id, username: segments[at - 1].toLowerCase(), media_type: kind === 'video' ? 'video' : kind === 'photo' ? 'image' : 'post' });
    }
    return out;
  }

  function searchResultCount(filter) {
    const root = mainColumn();
    if (filter === 'people') return root.querySelectorAll('[data-testid="UserCell"]').length;
    if (filter === 'lists') return root.querySelectorAll('[data-testid="listCell"]').length;
    if (filter === 'media') return mediaLinks(root, false).length;
    return tweetArticles(root).length;
  }

  const pageQuery = () => {
    const url = parseUrl(location.href);
    return url ? cleanText(url.searchParams.get('q') || '', 1000) : '';
  };

  function searchState(args) {
    const state = pageState();
    const expectedQuery = cleanText(arg(args, 'query'), 1000);
    const expectedFilter = cleanText(arg(args, 'filter'), 40).toLowerCase() || 'top';
    const query = pageQuery();
    const filter = activeSearchFilter();
    const queryMatches = !expectedQuery || expectedQuery.toLowerCase() === query.toLowerCase();
    const filterMatches = filter === expectedFilter;
    const count = searchResultCount(expectedFilter);
    let status = state.status;
    if (state.ok) {
      if (!isSearchRoute()) status = 'not_search';
      else if (!queryMatches) status = 'query_mismatch';
      else if (!filterMatches) status = 'filter_mismatch';
      else if (count > 0) status = 'results';
      else status = 'unhydrated';
    }
    return Object.assign({}, state, {
      ok: state.ok && isSearchRoute() && queryMatches && filterMatches && count > 0,
      status,
      query,
      filter,
      result_count: count,
      empty: false,
    });
  }

  const clampLimit = (value, fallback) => {
    const number = Number(value);
    if (typeof value !== 'number' || !Number.isFinite(number) || Math.floor(number) === 0) return fallback;
    return Math.min(100, Math.max(1, Math.floor(number)));
  };

  function listTweets(args) {
    const limit = clampLimit(arg(args, 'limit'), 25);
    const viewportOnly = arg(args, 'viewport_only') === true;
    const out = [];
    const seen = new Set();
    for (const card of tweetArticles(mainColumn())) {
      if (out.length >= limit) break;
      if (viewportOnly && !intersectsWindow(card.getBoundingClientRect())) continue;
      const record = parseTweet(card, out.length + 1);
      if (!record || seen.has(record.id)) continue;
      seen.add(record.id);
      out.push(record);
    }
    return out;
  }

  function collectCells(args, selector, parse) {
    const limit = clampLimit(arg(args, 'limit'), 25);
    const viewportOnly = arg(args, 'viewport_only') === true;
    const out = [];
    const seen = new Set();
    for (const row of mainColumn().querySelectorAll(selector)) {
      if (out.length >= limit) break;
      if (viewportOnly && !intersectsWindow(row.getBoundingClientRect())) continue;
      const record = parse(row, out.length + 1);
      if (!record) continue;
      const key = record.id || record.username || record.url;
      if (!key || seen.has(key)) continue;
      seen.add(key);
      out.push(record);
    }
    return out;
  }

  const searchResults = (args) => listTweets(args);
  const profilePosts = (args) => listTweets(args);
  const feedPosts = (args) => listTweets(args);
  const searchPeople = (args) => collectCells(args, '[data-testid="UserCell"]', parseUserCell);
  const searchLists = (args) => collectCells(args, '[data-testid="listCell"]', parseListCell);

  function searchMedia(args) {
    const limit = clampLimit(arg(args, 'limit'), 25);
    const out = [];
    for (const item of mediaLinks(mainColumn(), arg(args, 'viewport_only') === true)) {
      if (out.length >= limit) break;
      out.push({
        id: item.id,
        url: statusUrl({ username: item.username, id: item.id }),
        author: { username: item.username, url: profileUrl(item.username) },
        media_type: item.media_type,
        label: cleanText(item.link, 80),
        position: out.length + 1,
      });
    }
    return out;
  }

  const atEnd = (height) => window.innerHeight + window.scrollY >= height - 8;

  function scrollList(args) {
    const height = window.innerHeight;
    let step = Math.max(520, Math.floor(height * 0.82));
    if (arg(args, 'to_top') === true) step = -window.scrollY;
    else if (arg(args, 'nudge_up') === true) step = -Math.max(240, Math.floor(height * 0.35));
    const before = window.scrollY;
    const beforeCount = tweetArticles().length;
    window.scrollBy({ left: 0, top: step, behavior: 'instant' });
    return {
      ok: pageState().ok,
      before,
      after: window.scrollY,
      before_count: beforeCount,
      result_count: tweetArticles().length,
      at_end: atEnd(document.documentElement.scrollHeight),
    };
  }

  const scrollResults = (args) => scrollList(args);
  const scrollPosts = (args) => scrollList(args);

  function sourceSurfaceState() {
    const state = pageState();
    const route = profileRoute();
    const ids = [];
    for (const card of tweetArticles(mainColumn())) {
      const identity = articleIdentity(card);
      if (identity && !ids.includes(identity.id)) ids.push(identity.id);
    }
    const documentHeight = Math.max(document.documentElement.scrollHeight, document.body ? document.body.scrollHeight : 0);
    const scrollY = Math.max(0, Math.round(window.scrollY));
    const viewportHeight = Math.max(0, Math.round(window.innerHeight));
    return Object.assign(state, {
      search_query: pageQuery(),
      profile_username: route ? route.username : '',
      result_count: isSearchRoute() ? searchResultCount(activeSearchFilter()) : state.result_count,
      post_ids: ids,
      scroll_y: scrollY,
      viewport_height: viewportHeight,
      document_height: documentHeight,
      at_end: viewportHeight + scrollY >= documentHeight - 8,
    });
  }

  // ------------------------------------------------------------- profile

  function headerFollow(root, username) {
    const needle = '@' + username;
    return Array.from(root.querySelectorAll('button[data-testid]')).filter((button) => {
      if (!FOLLOW_TEST_ID.test(button.getAttribute('data-testid'))) return false;
      if (button.closest('[data-testid="UserCell"]')) return false;
      if (!(button.getAttribute('aria-label') || '').toLowerCase().includes(needle)) return false;
      return visible(button);
    });
  }
  const isUnfollow = (button) => (button.getAttribute('data-testid') || '').endsWith('-unfollow');

  const EMPTY_TIMELINE = [
    /(^|[^a-z])no (posts|reposts|replies|likes|media)/i,
    /hasn.?t (posted|reposted|liked)/i,
    /还没有|没有转发|没有回复|没有喜欢/,
  ];

  function profileDetail() {
    const state = pageState();
    const route = profileRoute();
    if (!route) return { ok: false, status: 'not_profile', url: location.href, page_state: state };
    const root = document.querySelector('[data-testid="primaryColumn"]') || document.querySelector('main') || document;
    const nameBlock = root.querySelector('[data-testid="UserName"]');
    const bio = root.querySelector('[data-testid="UserDescription"]');
    const countLink = (tail) => {
      const wanted = '/' + route.username + '/' + tail;
      const link = Array.from(root.querySelectorAll('a[href]')).find((candidate) => {
        const url = parseUrl(candidate.href);
        return url && url.pathname.toLowerCase() === wanted;
      });
      return link ? metric(cleanText(link, 200)) : null;
    };
    const buttons = headerFollow(root, route.username);
    const cards = tweetArticles(root).length;
    const columnText = cleanText(root === document ? document.body : root, 4000);
    const empty = cards === 0 && EMPTY_TIMELINE.some((pattern) => pattern.test(columnText));
    const ready = !!nameBlock && (cards > 0 || empty);
    const displayName = nameBlock
      ? cleanText(nameBlock, 1000).split('\n').map((line) => line.trim()).find((line) => line && !line.startsWith('@')) || ''
      : '';
    return {
      ok: state.ok && ready,
      status: !state.ok ? state.status : ready ? 'profile' : 'unhydrated',
      id: route.username,
      username: route.username,
      tab: route.tab,
      display_name: displayName,
      bio: bio ? cleanText(bio, 5000) : '',
      followers: countLink('followers'),
      following: countLink('following'),
      viewer_following: buttons.length === 1 ? isUnfollow(buttons[0]) : null,
      url: xUrl(location.href),
      visible_post_count: cards,
      page_state: state,
    };
  }

  // ------------------------------------------------ post and conversation

  function activePostArticle() {
    const identity = statusIdentity(location.href);
    if (!identity) return null;
    return tweetArticles().find((card) => {
      const own = articleIdentity(card);
      return own && own.id === identity.id;
    }) || null;
  }

  function postDetail() {
    const state = pageState();
    const identity = statusIdentity(location.href);
    if (!identity) return { ok: false, status: 'not_post', url: location.href, page_state: state };
    const card = activePostArticle();
    if (!card) {
      return {
        ok: false,
        status: state.status === 'ready' ? 'unhydrated' : state.status,
        id: identity.id,
        url: statusUrl(identity),
        page_state: state,
      };
    }
    return Object.assign(parseTweet(card, 1), { status: 'post', page_state: state });
  }

  function postOpenState(args) {
    const state = pageState();
    const expected = cleanText(firstArg(args, ['id', 'post_id']), 100);
    const identity = statusIdentity(location.href);
    const validId = isDigits(expected);
    const matches = !!identity && validId && identity.id === expected;
    let ready = false;
    if (matches) {
      const card = activePostArticle();
      const detail = postDetail();
      let author = '';
      const block = card ? Array.from(card.querySelectorAll('[data-testid="User-Name"]')).find(visible) : null;
      if (block) {
        for (const link of block.querySelectorAll('a[href]')) {
          author = profileUsername(link.href);
          if (author) break;
        }
        if (!author) {
          const handle = cleanText(block, 1000).match(HANDLE);
          if (handle) author = handle[1].toLowerCase();
        }
      }
      ready = detail.ok === true && detail.id === expected && !!author && !!detail.published_at &&
        (!!detail.text || detail.media.length > 0);
    }
    let status;
    if (!state.ok) status = state.status;
    else if (!validId) status = 'invalid_post_id';
    else if (identity && identity.id !== expected) status = 'wrong_post';
    else if (matches && !ready) status = 'post_unhydrated';
    else if (matches && ready) status = 'post_open';
    else status = 'post_not_open';
    return Object.assign({
      ok: ready && state.ok,
      status,
      expected_post_id: expected,
      post_id: identity ? identity.id : '',
      url: location.href,
      content_ready: ready,
    }, gateFields(state));
  }

  function conversationRegion(card) {
    for (let node = card; node && node.nodeType === 1; node = node.parentElement) {
      const label = (node.getAttribute('aria-label') || '');
      if (label.toLowerCase().includes('conversation') || label.includes('对话')) return node;
      if (node.getAttribute('role') === 'region') return node;
    }
    return null;
  }

  const follows = (earlier, later) => !!(earlier.compareDocumentPosition(later) & Node.DOCUMENT_POSITION_FOLLOWING);

  function comments(args) {
    const limit = clampLimit(arg(args, 'limit'), 25);
    const identity = statusIdentity(location.href);
    if (!identity) return [];
    const root = activePostArticle();
    const region = root ? conversationRegion(root) : null;
    if (!region) return [];
    const rootRecord = parseTweet(root, 0);
    const rootAuthor = rootRecord ? rootRecord.author.username : '';
    if (!rootAuthor) return [];
    const out = [];
    const seen = new Set();
    for (const card of tweetArticles(region)) {
      if (out.length >= limit) break;
      if (card === root || !follows(root, card)) continue;
      if (!replyTargets(card).includes(rootAuthor)) continue;
      const record = parseTweet(card, out.length + 1);
      if (!record || record.id === identity.id || seen.has(record.id)) continue;
      seen.add(record.id);
      out.push(record);
    }
    return out;
  }

  async function scrollComments() {
    if (!statusIdentity(location.href)) return { ok: false, status: 'not_post', url: location.href };
    const before = comments({ limit: 100 }).length;
    const offset = window.scrollY;
    window.scrollBy({ left: 0, top: Math.max(520, Math.floor(window.innerHeight * 0.8)), behavior: 'instant' });
    await new Promise((resolve) => setTimeout(resolve, 900));
    const after = comments({ limit: 100 }).length;
    const state = pageState();
    return Object.assign({
      ok: state.ok,
      status: state.status,
      before,
      after,
      grew: after > before,
      at_end: after === before && window.scrollY === offset,
    }, gateFields(state), { url: location.href });
  }

  // -------------------------------------------------- timelines and home

  function timelineSurface() {
    if (isFeedRoute()) return 'feed';
    if (isSearchRoute()) return 'search';
    if (profileRoute()) return 'profile';
    return '';
  }

  function timelineState() {
    const state = pageState();
    const surface = timelineSurface();
    return Object.assign({
      ok: !!surface && state.ok,
      status: surface ? state.status : 'not_timeline',
      surface,
      url: location.href,
      path: location.pathname,
    }, gateFields(state));
  }

  const tabsOf = (root) => Array.from(root.querySelectorAll('[role="tab"]')).filter(visible);
  const homeTabs = () => tabsOf(mainColumn());
  const notificationsTabs = () => (isNotificationsRoute() ? tabsOf(mainColumn()) : []);

  // The home timeline's watch: a mutation observer counts the turns of the
  // home timeline between showing post cards and showing none. A tab switch
  // that blanks the old timeline before it draws the new one may keep the
  // blank for a single frame, far shorter than the host's polls, but the two
  // turns it makes stay counted. The record is kept on the page's global
  // object, so it outlives this script's evaluations; a new document starts
  // a new one, under another key.
  const homeShowsPosts = () => isHomeRoute() && tweetArticles(mainColumn()).length > 0;

  function feedWatch() {
    let watch = window.__norvaXFeedWatch;
    if (!watch || typeof watch !== 'object') {
      watch = { key: Date.now().toString(36) + '-' + Math.random().toString(36).slice(2), turns: 0, showing: homeShowsPosts() };
      const note = () => {
        const showing = homeShowsPosts();
        if (showing !== watch.showing) {
          watch.showing = showing;
          watch.turns += 1;
        }
      };
      watch.note = note;
      new MutationObserver(note).observe(document, { childList: true, subtree: true });
      window.__norvaXFeedWatch = watch;
    }
    watch.note();
    return watch;
  }

  function feedState(args) {
    const watch = feedWatch();
    const state = pageState();
    const home = isHomeRoute();
    const expected = normalizeLabel(arg(args, 'tab'));
    const tabs = home ? homeTabs() : [];
    const selected = tabs.find((tab) => tab.getAttribute('aria-selected') === 'true');
    const label = selected ? cleanText(selected, 80) : '';
    const cards = home ? tweetArticles(mainColumn()) : [];
    let firstId = '';
    for (const card of cards) {
      const identity = articleIdentity(card);
      if (identity) {
        firstId = identity.id;
        break;
      }
    }
    let status = 'results';
    if (!home) status = 'not_home';
    else if (!state.ok) status = state.status;
    else if (!selected) status = 'tab_not_found';
    else if (expected && normalizeLabel(label) !== expected) status = 'tab_mismatch';
    else if (cards.length === 0) status = 'unhydrated';
    return Object.assign({
      ok: status === 'results',
      status,
      tab: label,
      tabs: tabs.map((tab) => cleanText(tab, 80)),
      first_id: firstId,
      result_count: cards.length,
      url: location.href,
      timeline_watch: watch.key,
      timeline_turns: watch.turns,
    }, gateFields(state));
  }

  // ------------------------------------------------------- notifications

  const notificationArticles = () =>
    Array.from(mainColumn().querySelectorAll('article[data-testid="tweet"], article[data-testid="notification"]'));

  function notificationKind(row) {
    if (row.getAttribute('data-testid') === 'notification' || !row.querySelector('a[href*="/status/"]')) {
      const text = cleanText(row, 800).toLowerCase();
      if (text.includes('followed you')) return 'follow';
      if (/\bliked\b/.test(text)) return 'like';
      return 'other';
    }
    return replyTargets(row).length > 0 ? 'reply' : 'mention';
  }

  function avatarUsernames(row) {
    const out = [];
    for (const node of row.querySelectorAll('[data-testid^="UserAvatar-Container-"]')) {
      const name = node.getAttribute('data-testid').slice('UserAvatar-Container-'.length).toLowerCase();
      if (validUsername(name) && !out.includes(name)) out.push(name);
      if (out.length >= 30) break;
    }
    return out;
  }

  function notificationsState(args) {
    const state = pageState();
    const expected = normalizeLabel(arg(args, 'tab'));
    const onPage = isNotificationsRoute();
    const tabs = notificationsTabs();
    const selected = tabs.find((tab) => tab.getAttribute('aria-selected') === 'true');
    const label = selected ? cleanText(selected, 40) : '';
    let status = 'results';
    if (!onPage) status = 'not_notifications';
    else if (!state.ok) status = state.status;
    else if (!selected) status = 'tab_not_found';
    else if (expected && normalizeLabel(label) !== expected) status = 'tab_mismatch';
    return Object.assign({
      ok: status === 'results',
      status,
      tab: label,
      tabs: tabs.map((tab) => cleanText(tab, 40)),
      result_count: onPage ? notificationArticles().length : 0,
      actor: currentUsername(),
      url: location.href,
    }, gateFields(state));
  }

  function notificationItems(args) {
    const limit = clampLimit(arg(args, 'limit'), 20);
    const actor = currentUsername();
    const out = [];
    const seen = new Set();
    let counter = 0;
    for (const row of notificationArticles()) {
      if (out.length >= limit) break;
      counter += 1;
      const kind = notificationKind(row);
      const accounts = avatarUsernames(row);
      const time = row.querySelector('time[datetime]');
      const datetime = time ? time.getAttribute('datetime') || '' : '';
      const record = kind === 'reply' || kind === 'mention' ? parseTweet(row, counter) : null;
      const key = record && record.id ? record.id : kind + ':' + datetime + ':' + accounts.join(',');
      if (key.endsWith(':') || seen.has(key)) continue;
      seen.add(key);
      const liked = !!row.querySelector('[data-testid="unlike"]');
      if (record) {
        out.push(Object.assign(record, { kind, liked, replying_to: replyTargets(row), accounts, actor, position: counter }));
      } else {
        out.push({
          ok: true,
          kind,
          id: key,
          url: '',
          author: { username: accounts[0] || '', display_name: '', url: profileUrl(accounts[0] || '') },
          text: cleanText(row, 1000),
          published_at: datetime,
          liked,
          replying_to: [],
          accounts,
          actor,
          position: counter,
        });
      }
    }
    return out;
  }

  // ----------------------------------------------------------- followers

  function followersUsername() {
    const url = parseUrl(location.href);
    if (!url) return '';
    const segments = nonEmptySegments(url);
    if (segments.length !== 2 || segments[1].toLowerCase() !== 'followers' || !validProfileName(segments[0])) return '';
    return segments[0].toLowerCase();
  }

  function followersState() {
    const state = pageState();
    const username = followersUsername();
    const count = username ? mainColumn().querySelectorAll('[data-testid="UserCell"]').length : 0;
    let status = 'results';
    if (!username) status = 'not_followers';
    else if (!state.ok) status = state.status;
    else if (count === 0) status = 'unhydrated';
    return Object.assign({
      ok: status === 'results',
      status,
      username,
      result_count: count,
      actor: currentUsername(),
      url: location.href,
    }, gateFields(state));
  }

  const followButtonsIn = (root) =>
    Array.from(root.querySelectorAll('button[data-testid]')).filter((button) =>
      FOLLOW_TEST_ID.test(button.getAttribute('data-testid')));

  function followBackCandidates(args) {
    const limit = clampLimit(arg(args, 'limit'), 20);
    if (!followersUsername()) return [];
    const out = [];
    const seen = new Set();
    for (const row of mainColumn().querySelectorAll('[data-testid="UserCell"]')) {
      if (out.length >= limit) break;
      const text = cleanText(row, 2000);
      const handle = text.match(HANDLE);
      const username = handle ? handle[1].toLowerCase() : '';
      if (!username || seen.has(username) || RESERVED.has(username)) continue;
      const button = followButtonsIn(row)[0];
      if (!button || isUnfollow(button)) continue;
      const label = cleanText(button.getAttribute('aria-label') || '', 40) + ' ' + cleanText(button, 40);
      if (!/follow back|回关/i.test(label)) continue;
      seen.add(username);
      const bio = row.querySelector('[data-testid="UserDescription"]');
      const displayName = text.split('\n').map((line) => line.trim())
        .find((line) => line && !line.startsWith('@') && !/follow/i.test(line)) || '';
      out.push({
        id: username,
        username,
        display_name: displayName,
        bio: bio ? cleanText(bio, 500) : '',
        follows_you: /follows you|关注了你/i.test(text),
        following: false,
        position: out.length + 1,
      });
    }
    return out;
  }

  // ---------------------------------------------------------- hover cards

  const linksToProfile = (root, username) =>
    Array.from(root.querySelectorAll('a[href]')).filter((link) => profileUsername(link.href) === username);

  function hoverCount(card, username, names) {
    for (const link of card.querySelectorAll('a[href]')) {
      const url = parseUrl(link.href);
      if (!url) continue;
      const segments = nonEmptySegments(url);
      if (segments.length >= 2 && segments[0].toLowerCase() === username && names.includes(segments[1].toLowerCase())) {
        return metric(cleanText(link, 200));
      }
    }
    return null;
  }

  function hoverBio(card, username, displayName) {
    const described = card.querySelector('[data-testid="UserDescription"], [data-testid="UserBio"]');
    const own = described ? cleanText(described, 1000) : '';
    if (own) return own;
    const skip = new Set(['follow', 'following', 'profile summary', displayName.toLowerCase(), '@' + username, username]);
    const lines = cleanText(card, 4000).split('\n').map((line) => line.trim()).filter((line) => {
      const lower = line.toLowerCase();
      if (!line || skip.has(lower)) return false;
      if (lower.startsWith('followed by ') || lower.startsWith('click to follow ')) return false;
      if (/^[0-9.,]+$/.test(line)) return false;
      if (/followers|following/i.test(line) && /[0-9]/.test(line)) return false;
      return true;
    });
    return lines.slice(0, 4).join('\n');
  }

  function hoverCardState(args) {
    const username = cleanText(arg(args, 'username'), 40).toLowerCase();
    const card = visibleHoverCard();
    if (!card || !card.nodeType) {
      return { ok: false, status: card && card.count > 1 ? 'ambiguous_hover_card' : 'hover_card_not_found', username };
    }
    const links = linksToProfile(card, username);
    if (!username || links.length === 0) return { ok: false, status: 'wrong_hover_card', username };
    const named = links.find((link) => {
      const text = cleanText(link, 80);
      return text && !text.startsWith('@');
    });
    const displayName = named ? cleanText(named, 80) : '';
    const buttons = followButtonsIn(card);
    let followStatus;
    if (buttons.length === 0) followStatus = 'follow_button_not_found';
    else if (buttons.length > 1) followStatus = 'ambiguous_follow_button';
    else if (!(buttons[0].getAttribute('aria-label') || '').toLowerCase().includes('@' + username)) followStatus = 'wrong_follow_button';
    else followStatus = isUnfollow(buttons[0]) ? 'following' : 'follow_ready';
    return {
      ok: true,
      status: 'hover_card_ready',
      username,
      display_name: displayName,
      bio: hoverBio(card, username, displayName),
      following_count: hoverCount(card, username, ['following']),
      followers_count: hoverCount(card, username, ['followers', 'verified_followers']),
      following: buttons.length === 1 && isUnfollow(buttons[0]),
      follow_status: followStatus,
      actor: currentUsername(),
    };
  }

  function hoverCardPresence() {
    const card = visibleHoverCard();
    const count = card && card.nodeType ? 1 : card.count;
    return { ok: count === 0, status: count === 0 ? 'hover_card_closed' : 'hover_card_open', count };
  }

  function overlayClosed(args) {
    const expected = cleanText(arg(args, 'path'), 200);
    const dialogs = visibleDialogs().length;
    const pathAndQuery = (location.pathname + location.search).toLowerCase();
    let status = 'returned';
    if (pathAndQuery.includes('graduated-access')) status = 'graduated_access';
    else if (dialogs > 0 || /\/compose\/(post|reply)/.test(pagePath())) status = 'overlay_open';
    else if (!expected || location.pathname !== expected) status = 'left_timeline';
    return { ok: status === 'returned', status, url: location.href, path: location.pathname, dialogs };
  }

  // --------------------------------------------------- targets and checks

  const statusIdArg = (args) => cleanText(firstArg(args, ['id', 'post_id']), 100);
  const postIdArg = (args) => cleanText(firstArg(args, ['post_id', 'id']), 100);

  function postLinkTarget(args) {
    const id = statusIdArg(args);
    if (!isDigits(id)) return { ok: false, status: 'invalid_post_id', id, hit_owned: false };
    const card = tweetArticles().find((candidate) => {
      const identity = articleIdentity(candidate);
      return identity && identity.id === id;
    });
    if (!card) return { ok: false, status: 'post_not_found', id, hit_owned: false };
    const link = timestampLink(card);
    if (!link) return { ok: false, status: 'post_link_not_found', id, hit_owned: false };
    if (!inViewport(link)) return { ok: false, status: 'post_link_not_visible', id, hit_owned: false };
    const point = ownedPoint(link);
    const result = { ok: !!point, status: point ? 'post_link_ready' : 'post_link_obscured', id, url: xUrl(link.href), hit_owned: !!point, blocker: null };
    if (point) return withPoint(result, point);
    const center = elementCenter(link);
    const top = document.elementFromPoint(center.x, center.y);
    if (top) {
      result.blocker = {
        tag: top.tagName.toLowerCase(),
        test_id: top.getAttribute('data-testid') || '',
        role: top.getAttribute('role') || '',
        text: cleanText(top, 80),
      };
    }
    return withPoint(result, center);
  }

  function replyContext(args) {
    const id = postIdArg(args);
    if (!isDigits(id)) return { status: 'invalid_post_id', id };
    const identity = statusIdentity(location.href);
    if (!identity) return { status: 'not_post', id };
    if (identity.id !== id) return { status: 'wrong_post', id };
    const card = activePostArticle();
    const region = card ? conversationRegion(card) : null;
    if (!region) return { status: 'conversation_not_found', id };
    return { ok: true, id, card, region };
  }

  const enabledEditor = (node) => node.getAttribute('aria-disabled') !== 'true';

  function replyEditor(context) {
    const editors = Array.from(document.querySelectorAll(
      '[data-testid="tweetTextarea_0"][contenteditable="true"], [role="textbox"][contenteditable="true"]'))
      .filter((node) => inViewport(node) && context.region.contains(node) && !insideDialog(node) && enabledEditor(node));
    if (editors.length > 1) return { status: 'ambiguous_reply_editor' };
    if (editors.length === 0) return { status: 'reply_editor_not_found' };
    return { ok: true, editor: editors[0] };
  }

  // The reply context and editor, or the failure result built by `fail`.
  function resolveReplyEditor(args, fail) {
    const context = replyContext(args);
    if (!context.ok) return { failure: fail(context.status, context.id) };
    const found = replyEditor(context);
    if (!found.ok) return { failure: fail(found.status, context.id) };
    return { context, editor: found.editor };
  }

  function replyEditorTarget(args) {
    const resolved = resolveReplyEditor(args, (status, id) => ({ ok: false, status, post_id: id, hit_owned: false }));
    if (resolved.failure) return resolved.failure;
    const point = ownedPoint(resolved.editor);
    if (!point) return { ok: false, status: 'reply_editor_obscured', post_id: resolved.context.id, hit_owned: false };
    return withPoint({ ok: true, status: 'reply_editor_ready', post_id: resolved.context.id, hit_owned: true }, point);
  }

  const isFocused = (editor) => {
    const active = document.activeElement;
    return !!active && (active === editor || editor.contains(active));
  };

  function replyDraftState(args) {
    const resolved = resolveReplyEditor(args, (status, id) => ({ ok: false, status, post_id: id, focused: false, value: '' }));
    if (resolved.failure) return resolved.failure;
    return {
      ok: true,
      status: 'reply_editor_ready',
      post_id: resolved.context.id,
      focused: isFocused(resolved.editor),
      value: editableText(resolved.editor, 10000),
    };
  }

  const isDisabled = (control) => control.disabled === true || control.getAttribute('aria-disabled') === 'true';
  const buttonControl = (node) => node.closest('button, [role="button"]');

  function replySubmitTarget(args) {
    const resolved = resolveReplyEditor(args, (status, id) => ({ ok: false, status, post_id: id, hit_owned: false }));
    if (resolved.failure) return resolved.failure;
    const { context, editor } = resolved;
    let control = null;
    let level = 0;
    for (let node = editor.parentElement; node && node !== context.region && level < 40 && !control; node = node.parentElement, level += 1) {
      for (const candidate of node.querySelectorAll('[data-testid="tweetButtonInline"], [data-testid="tweetButton"]')) {
        const owner = buttonControl(candidate);
        if (owner && visible(owner)) {
          control = owner;
          break;
        }
      }
    }
    if (!control || !inViewport(control)) return { ok: false, status: 'reply_submit_not_found', post_id: context.id, hit_owned: false };
    const disabled = isDisabled(control);
    const point = ownedPoint(control);
    return withPoint({
      ok: !disabled && !!point,
      status: disabled ? 'reply_submit_disabled' : point ? 'reply_submit_ready' : 'reply_submit_obscured',
      post_id: context.id,
      text: cleanText(control, 100),
      disabled,
      hit_owned: !!point,
    }, point || elementCenter(control));
  }

  function renderedReplyState(args) {
    const expected = cleanText(arg(args, 'text'), 10000);
    const id = postIdArg(args);
    const identity = statusIdentity(location.href);
    const fail = (status) => ({ ok: false, status, visible: false, count: 0, ids: [] });
    if (!identity) return fail('not_post');
    if (!isDigits(id)) return fail('invalid_post_id');
    if (identity.id !== id) return fail('wrong_post');
    if (!expected) return fail('empty_text');
    const author = currentUsername();
    if (!author) return fail('current_user_unknown');
    const root = activePostArticle();
    const region = root ? conversationRegion(root) : null;
    const rootRecord = root ? parseTweet(root, 0) : null;
    const rootAuthor = rootRecord ? rootRecord.author.username : '';
    if (!region || !rootAuthor) return fail('conversation_not_found');
    const candidates = [];
    const ids = [];
    for (const card of tweetArticles(region)) {
      if (card === root) continue;
      const record = parseTweet(card, 0);
      if (!record) continue;
      const textNode = card.querySelector('[data-testid="tweetText"]');
      if ((textNode ? cleanText(textNode, 10000) : '') !== expected) continue;
      const targets = replyTargets(card);
      const related = targets.length > 0 ? targets.includes(rootAuthor) : follows(root, card);
      const candidate = {
        id: record.id,
        author: record.author.username,
        replying_to: targets,
        in_conversation: region.contains(card),
        visible: visible(card),
        related,
      };
      candidates.push(candidate);
      if (candidate.in_conversation && candidate.visible && related && candidate.author === author && !ids.includes(record.id)) {
        ids.push(record.id);
      }
    }
    return {
      ok: true,
      status: ids.length > 0 ? 'visible' : 'not_visible',
      visible: ids.length > 0,
      count: ids.length,
      ids,
      exact_candidates: candidates,
      author,
      post_id: identity.id,
    };
  }

  function likeTarget(args) {
    const id = postIdArg(args);
    const fail = (status) => ({ ok: false, status, post_id: id, liked: false, hit_owned: false });
    if (!isDigits(id)) return fail('invalid_post_id');
    const identity = statusIdentity(location.href);
    if (!identity) return fail('not_post');
    if (identity.id !== id) return fail('wrong_post');
    const card = activePostArticle();
    if (!card) return fail('post_unavailable');
    const controls = Array.from(card.querySelectorAll('[data-testid="like"], [data-testid="unlike"]'))
      .filter((node) => !node.closest('[data-testid="quoteTweet"]') && visible(node));
    if (controls.length > 1) return fail('ambiguous_like_button');
    if (controls.length === 0) return fail('like_button_not_found');
    const control = controls[0];
    const liked = control.getAttribute('data-testid') === 'unlike';
    const actor = currentUsername();
    const point = ownedPoint(control);
    if (!point) return { ok: false, status: 'like_button_obscured', post_id: id, liked, actor, hit_owned: false };
    return withPoint({
      ok: true, status: liked ? 'liked' : 'like_ready', post_id: id, liked, actor, hit_owned: true, text: cleanText(control, 80),
    }, point);
  }

  const usernameArg = (args, names) => {
    let name = cleanText(firstArg(args, names), 40);
    if (name.startsWith('@')) name = name.slice(1);
    return name.toLowerCase();
  };

  function followTarget(args) {
    const username = usernameArg(args, ['username', 'profile']);
    const fail = (status) => ({ ok: false, status, username, following: false, hit_owned: false });
    if (!validUsername(username)) return fail('invalid_username');
    const route = profileRoute();
    if (!route) return fail('not_profile');
    if (route.username !== username) return fail('wrong_profile');
    const buttons = headerFollow(mainColumn(), username);
    if (buttons.length > 1) return fail('ambiguous_follow_button');
    if (buttons.length === 0) return fail('follow_button_not_found');
    const button = buttons[0];
    const following = isUnfollow(button);
    const actor = currentUsername();
    const point = ownedPoint(button);
    if (!point) return { ok: false, status: 'follow_button_obscured', username, following, actor, hit_owned: false };
    return withPoint({
      ok: true, status: following ? 'following' : 'follow_ready', username, following, actor, hit_owned: true, text: cleanText(button, 80),
    }, point);
  }

  function tabTarget(tabs, expected, cut, extra) {
    const matching = tabs.filter((tab) => normalizeLabel(tab) === expected);
    if (matching.length !== 1) {
      return Object.assign({ ok: false, status: matching.length > 1 ? 'ambiguous_tab' : 'tab_not_found', tabs: tabs.map((tab) => cleanText(tab, cut)), hit_owned: false }, extra);
    }
    const tab = matching[0];
    const label = cleanText(tab, cut);
    const point = ownedPoint(tab);
    if (!point) return Object.assign({ ok: false, status: 'tab_obscured', tab: label, hit_owned: false }, extra);
    return withPoint(Object.assign({ ok: true, status: 'tab_ready', tab: label, selected: tab.getAttribute('aria-selected') === 'true', hit_owned: true }, extra), point);
  }

  function feedTabTarget(args) {
    const expected = normalizeLabel(arg(args, 'tab'));
    if (!expected) return { ok: false, status: 'invalid_tab', hit_owned: false };
    if (!isHomeRoute()) return { ok: false, status: 'not_home', url: location.href, hit_owned: false };
    return tabTarget(homeTabs(), expected, 80, {});
  }

  function streamReplyTarget(args) {
    const id = cleanText(firstArg(args, ['post_id', 'id']), 40);
    const surface = timelineSurface();
    if (!isDigits(id)) return { ok: false, status: 'invalid_post_id', post_id: id, hit_owned: false };
    if (!surface) return { ok: false, status: 'not_timeline', post_id: id, url: location.href, hit_owned: false };
    const cards = tweetArticles(mainColumn()).filter((card) => {
      if (insideDialog(card)) return false;
      const identity = articleIdentity(card);
      return identity && identity.id === id;
    });
    const fail = (status) => ({ ok: false, status, post_id: id, surface, hit_owned: false });
    if (cards.length !== 1) return fail('post_not_found');
    const card = cards[0];
    const icon = Array.from(card.querySelectorAll('[data-testid="reply"]')).find((node) => !node.closest('[data-testid="quoteTweet"]'));
    if (!icon) return fail('reply_button_not_found');
    if (!inViewport(icon)) return fail('reply_button_not_visible');
    const record = parseTweet(card, 0);
    const point = ownedPoint(icon);
    if (!point || !record) return fail('reply_button_obscured');
    return withPoint({
      ok: true,
      status: 'reply_ready',
      post_id: id,
      surface,
      username: record.author.username,
      text: record.text,
      published_at: record.published_at,
      actor: currentUsername(),
      hit_owned: true,
    }, point);
  }

  function overlayDialog(args) {
    const dialogs = visibleDialogs();
    if (dialogs.length > 1) return { status: 'ambiguous_reply_overlay' };
    if (dialogs.length === 0) return { status: 'reply_overlay_not_found' };
    const dialog = dialogs[0];
    const username = cleanText(arg(args, 'username'), 40).toLowerCase();
    const expectedText = cleanText(arg(args, 'text'), 30000);
    const expectedTime = cleanText(arg(args, 'published_at'), 80);
    const embedded = dialog.querySelector('[data-testid="tweet"]');
    if (!embedded || !username) return { status: 'wrong_reply_target' };
    const author = parseAuthor(embedded, null).username;
    const textNode = embedded.querySelector('[data-testid="tweetText"]');
    const text = textNode ? cleanText(textNode, 30000) : '';
    const time = embedded.querySelector('time[datetime]');
    const published = time ? time.getAttribute('datetime') || '' : '';
    if (author !== username || (expectedTime && published && expectedTime !== published) || !text ||
        (expectedText && expectedText !== text && !expectedText.startsWith(text))) {
      return { status: 'wrong_reply_target' };
    }
    return { ok: true, dialog };
  }

  function overlayEditor(dialog) {
    const editors = Array.from(dialog.querySelectorAll('[data-testid="tweetTextarea_0"][contenteditable="true"]')).filter(inViewport);
    if (editors.length > 1) return { status: 'ambiguous_reply_editor' };
    if (editors.length === 0) return { status: 'reply_editor_not_found' };
    return { ok: true, editor: editors[0] };
  }

  function resolveOverlayEditor(args, fail) {
    const overlay = overlayDialog(args);
    if (!overlay.ok) return { failure: fail(overlay.status) };
    const found = overlayEditor(overlay.dialog);
    if (!found.ok) return { failure: fail(found.status) };
    return { dialog: overlay.dialog, editor: found.editor };
  }

  function overlayReplyEditorTarget(args) {
    const username = cleanText(arg(args, 'username'), 40).toLowerCase();
    const resolved = resolveOverlayEditor(args, (status) => ({ ok: false, status, username, hit_owned: false }));
    if (resolved.failure) return resolved.failure;
    const point = ownedPoint(resolved.editor);
    if (!point) return { ok: false, status: 'reply_editor_obscured', username, hit_owned: false };
    return withPoint({ ok: true, status: 'reply_editor_ready', username, hit_owned: true }, point);
  }

  function overlayReplyDraftState(args) {
    const username = cleanText(arg(args, 'username'), 40).toLowerCase();
    const resolved = resolveOverlayEditor(args, (status) => ({ ok: false, status, username, focused: false, value: '' }));
    if (resolved.failure) return resolved.failure;
    return { ok: true, status: 'reply_editor_ready', username, focused: isFocused(resolved.editor), value: editableText(resolved.editor, 10000) };
  }

  function uniqueControls(root, selector, keep) {
    const controls = [];
    for (const node of root.querySelectorAll(selector)) {
      const control = buttonControl(node);
      if (control && keep(control) && !controls.includes(control)) controls.push(control);
    }
    return controls;
  }

  function submitResult(control, prefix, fields) {
    const disabled = isDisabled(control);
    const point = ownedPoint(control);
    const result = Object.assign({
      ok: !disabled && !!point,
      status: prefix + (disabled ? '_disabled' : point ? '_ready' : '_obscured'),
    }, fields, { text: cleanText(control, 40), disabled, hit_owned: !!point });
    return point ? withPoint(result, point) : result;
  }

  function overlayReplySubmitTarget(args) {
    const username = cleanText(arg(args, 'username'), 40).toLowerCase();
    const resolved = resolveOverlayEditor(args, (status) => ({ ok: false, status, username, hit_owned: false }));
    if (resolved.failure) return resolved.failure;
    const controls = uniqueControls(resolved.dialog, '[data-testid="tweetButton"], [data-testid="tweetButtonInline"]', inViewport);
    if (controls.length !== 1) {
      return { ok: false, status: controls.length > 1 ? 'ambiguous_reply_submit' : 'reply_submit_not_found', username, hit_owned: false };
    }
    return submitResult(controls[0], 'reply_submit', { username });
  }

  function overlayCloseTarget() {
    const dialogs = visibleDialogs();
    if (dialogs.length !== 1) {
      return { ok: false, status: dialogs.length > 1 ? 'ambiguous_reply_overlay' : 'reply_overlay_not_found', hit_owned: false };
    }
    const close = dialogs[0].querySelector('[data-testid="app-bar-close"]');
    if (!close || !inViewport(close)) return { ok: false, status: 'overlay_close_not_found', hit_owned: false };
    const point = ownedPoint(close);
    if (!point) return { ok: false, status: 'overlay_close_obscured', hit_owned: false };
    return withPoint({ ok: true, status: 'overlay_close_ready', hit_owned: true }, point);
  }

  function homeInlineRoot() {
    if (!isHomeRoute()) return { status: 'not_home' };
    const column = document.querySelector('[data-testid="primaryColumn"]');
    if (!column) return { status: 'composer_not_found' };
    return { ok: true, column };
  }

  function homeInlineEditors(column) {
    const editors = Array.from(column.querySelectorAll('[data-testid="tweetTextarea_0"][contenteditable="true"]'))
      .filter((node) => visible(node) && !insideDialog(node) && enabledEditor(node));
    if (editors.length > 1) return { status: 'ambiguous_composer' };
    if (editors.length === 0) return { status: 'composer_not_found' };
    return { ok: true, editor: editors[0] };
  }

  function resolveHomeEditor(fail) {
    const root = homeInlineRoot();
    if (!root.ok) return { failure: fail(root.status) };
    const found = homeInlineEditors(root.column);
    if (!found.ok) return { failure: fail(found.status) };
    return { editor: found.editor };
  }

  function postComposerTarget() {
    const actor = currentUsername();
    const resolved = resolveHomeEditor((status) => ({ ok: false, status, actor, hit_owned: false }));
    if (resolved.failure) return resolved.failure;
    const point = ownedPoint(resolved.editor);
    if (!point) return { ok: false, status: 'post_editor_obscured', actor, hit_owned: false };
    return withPoint({ ok: true, status: 'post_editor_ready', actor, hit_owned: true }, point);
  }

  function postDraftState() {
    const actor = currentUsername();
    const resolved = resolveHomeEditor((status) => ({ ok: false, status, actor, focused: false, value: '' }));
    if (resolved.failure) return resolved.failure;
    return { ok: true, status: 'post_editor_ready', actor, focused: isFocused(resolved.editor), value: editableText(resolved.editor, 10000) };
  }

  function postSubmitTarget() {
    const actor = currentUsername();
    const root = homeInlineRoot();
    if (!root.ok) return { ok: false, status: root.status, actor, hit_owned: false };
    const controls = uniqueControls(root.column, '[data-testid="tweetButtonInline"]', (control) => visible(control) && !insideDialog(control));
    if (controls.length !== 1) return { ok: false, status: 'post_submit_not_found', actor, hit_owned: false };
    return submitResult(controls[0], 'post_submit', { actor });
  }

  function postCloseTarget() {
    return { ok: false, status: 'post_close_not_found', hit_owned: false };
  }

  function renderedPostState(args) {
    const expected = cleanText(arg(args, 'text'), 10000);
    const actor = currentUsername();
    if ((location.pathname + location.search).toLowerCase().includes('graduated-access')) {
      return { ok: false, status: 'graduated_access', actor, ids: [], url: location.href, composer_open: false };
    }
    if (!actor) return { ok: false, status: 'current_user_unknown', actor: '', ids: [], url: location.href };
    const ids = [];
    for (const card of tweetArticles()) {
      const record = parseTweet(card, 0);
      if (record && record.author.username === actor && record.text.trim() === expected && !ids.includes(record.id)) {
        ids.push(record.id);
      }
    }
    const state = pageState();
    return {
      ok: state.ok || ids.length > 0,
      status: ids.length > 0 ? 'visible' : state.ok ? 'ready' : state.status,
      actor,
      ids,
      count: ids.length,
      composer_open: !!homeInlineRoot().ok,
      url: location.href,
    };
  }

  function streamNameTarget(args) {
    const username = cleanText(arg(args, 'username'), 40).toLowerCase();
    if (!validUsername(username)) return { ok: false, status: 'invalid_username', username, hit_owned: false };
    if (!timelineSurface()) return { ok: false, status: 'not_timeline', username, url: location.href, hit_owned: false };
    const candidates = Array.from(mainColumn().querySelectorAll('[data-testid="User-Name"] a[href]')).filter((link) =>
      profileUsername(link.href) === username && !insideDialog(link) && !link.closest('[data-testid="HoverCard"]'));
    if (candidates.length === 0) return { ok: false, status: 'name_not_found', username, hit_owned: false };
    const link = candidates.find(inViewport);
    if (!link) return { ok: false, status: 'name_not_visible', username, hit_owned: false };
    const point = ownedPoint(link);
    if (!point) return { ok: false, status: 'name_obscured', username, hit_owned: false };
    return withPoint({ ok: true, status: 'name_ready', username, hit_owned: true }, point);
  }

  function hoverFollowTarget(args) {
    const state = hoverCardState(args);
    if (!state.ok) return state;
    const username = state.username;
    if (state.follow_status !== 'following' && state.follow_status !== 'follow_ready') {
      return { ok: false, status: state.follow_status, username, following: false, hit_owned: false };
    }
    const button = followButtonsIn(visibleHoverCard())[0];
    const following = isUnfollow(button);
    const point = ownedPoint(button);
    if (!point) return { ok: false, status: 'follow_button_obscured', username, following, hit_owned: false };
    return withPoint({
      ok: true, status: state.follow_status, username, following, actor: state.actor, hit_owned: true, text: cleanText(button, 40),
    }, point);
  }

  function homeLinkTarget() {
    const link = document.querySelector('[data-testid="AppTabBar_Home_Link"]');
    const point = link ? ownedPoint(link) : null;
    if (!point) return { ok: false, status: 'home_link_not_found', hit_owned: false };
    return withPoint({ ok: true, status: 'home_link_ready', hit_owned: true }, point);
  }

  function hoverDismissTarget() {
    const home = homeLinkTarget();
    if (!home.ok) return { ok: false, status: 'dismiss_point_not_found', hit_owned: false };
    return Object.assign(home, { status: 'dismiss_ready' });
  }

  const NAV_LINKS = {
    notifications: 'AppTabBar_Notifications_Link',
    profile: 'AppTabBar_Profile_Link',
    home: 'AppTabBar_Home_Link',
  };

  function navLinkTarget(args) {
    const name = cleanText(arg(args, 'name'), 40).toLowerCase();
    if (!Object.prototype.hasOwnProperty.call(NAV_LINKS, name)) {
      return { ok: false, status: 'invalid_nav', name, hit_owned: false };
    }
    const link = document.querySelector('[data-testid="' + NAV_LINKS[name] + '"]');
    const username = link && name === 'profile' ? profileUsername(link.href) : '';
    const point = link ? ownedPoint(link) : null;
    if (!point) return { ok: false, status: 'nav_not_found', name, username, hit_owned: false };
    return withPoint({ ok: true, status: 'nav_ready', name, username, hit_owned: true }, point);
  }

  function notificationsTabTarget(args) {
    const expected = normalizeLabel(arg(args, 'tab'));
    if (!expected) return { ok: false, status: 'invalid_tab', hit_owned: false };
    if (!isNotificationsRoute()) return { ok: false, status: 'not_notifications', url: location.href, hit_owned: false };
    return tabTarget(notificationsTabs(), expected, 40, {});
  }

  function followerPath(link, actor) {
    const url = parseUrl(link.href);
    if (!url) return '';
    const segments = nonEmptySegments(url);
    if (segments.length !== 2 || segments[0].toLowerCase() !== actor) return '';
    return segments[1].toLowerCase();
  }

  function followersLinkTarget() {
    const username = currentUsername();
    if (!username) return { ok: false, status: 'actor_not_found', username, hit_owned: false };
    const link = Array.from(document.querySelectorAll('a[href]')).find((candidate) => {
      if (candidate.getAttribute('role') === 'tab' || !visible(candidate)) return false;
      const text = cleanText(candidate, 40).toLowerCase();
      if (!/\bfollowers\b/.test(text) && !text.includes('粉丝')) return false;
      return followerPath(candidate, username).endsWith('followers');
    });
    const point = link ? ownedPoint(link) : null;
    if (!point) return { ok: false, status: 'followers_link_not_found', username, hit_owned: false };
    return withPoint({ ok: true, status: 'followers_link_ready', username, hit_owned: true }, point);
  }

  function followersTabTarget() {
    const username = currentUsername();
    if (!username) return { ok: false, status: 'actor_not_found', username, hit_owned: false };
    const tabs = Array.from(mainColumn().querySelectorAll('a[role="tab"]'))
      .filter((tab) => visible(tab) && followerPath(tab, username) === 'followers');
    if (tabs.length !== 1) {
      return { ok: false, status: tabs.length > 1 ? 'ambiguous_tab' : 'tab_not_found', username, hit_owned: false };
    }
    const point = ownedPoint(tabs[0]);
    if (!point) return { ok: false, status: 'tab_obscured', username, hit_owned: false };
    return withPoint({ ok: true, status: 'tab_ready', username, selected: tabs[0].getAttribute('aria-selected') === 'true', hit_owned: true }, point);
  }

  // The search box of the side column. No tool declares it: searches are
  // opened by address.
  function searchInputTarget() {
    const input = firstVisible(document, ['[data-testid="SearchBox_Search_Input"]', 'input[role="combobox"]', 'input[type="search"]']);
    if (!input) return { ok: false, status: 'search_input_not_found', hit_owned: false };
    const point = ownedPoint(input);
    if (!point) return { ok: false, status: 'search_input_obscured', hit_owned: false };
    return withPoint({ ok: true, status: 'search_input_ready', hit_owned: true }, point);
  }

  window.NorvaXPageScripts = Object.freeze({
    pageState,
    sourceSurfaceState,
    searchState,
    searchResults,
    searchPeople,
    searchMedia,
    searchLists,
    scrollResults,
    profileDetail,
    profilePosts,
    scrollPosts,
    postLinkTarget,
    postOpenState,
    postDetail,
    comments,
    scrollComments,
    replyEditorTarget,
    replyDraftState,
    likeTarget,
    followTarget,
    replySubmitTarget,
    renderedReplyState,
    timelineState,
    feedState,
    feedTabTarget,
    feedPosts,
    streamReplyTarget,
    overlayReplyEditorTarget,
    overlayReplyDraftState,
    overlayReplySubmitTarget,
    overlayCloseTarget,
    homeLinkTarget,
    postComposerTarget,
    postDraftState,
    postSubmitTarget,
    postCloseTarget,
    renderedPostState,
    overlayClosed,
    streamNameTarget,
    hoverCardState,
    hoverFollowTarget,
    hoverDismissTarget,
    hoverCardPresence,
    navLinkTarget,
    notificationsState,
    notificationsTabTarget,
    notificationItems,
    followersState,
    followersLinkTarget,
    followersTabTarget,
    followBackCandidates,
    searchInputTarget,
  });
})();
