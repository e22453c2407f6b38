// LinkedIn page scripts: read the page and report what it shows. Gates (a
// login wall, a security check, a rate limit) are reported as such, never as
// empty results. Nothing here types or submits; the one page change besides
// scrolling goes through browserAction, which the host paces.
(function () {
  'use strict';

  const browserAction =
    typeof norvaAction === 'function' ? norvaAction : async (step) => step();

  const SITE_DOMAIN = 'linkedin.com';
  const MEDIA_DOMAIN = 'licdn.com';
  const WEB_ORIGIN = 'https://www.linkedin.com';
  const DEFAULT_TEXT_LIMIT = 12000;

  const PROFILE_PATH = /^\/in\/([^/?#]+)/i;
  const PROFILE_LANDING_PATH = /^\/in\/[^/?#]+\/?$/i;
  const COMPANY_PATH = /^\/(?:company|showcase)\/([^/?#]+)/i;
  const COMPANY_LANDING_PATH = /^\/(?:company|showcase)\/[^/?#]+\/?$/i;
  const POST_PATH = /\/(?:posts\/|feed\/update\/urn:li:)/i;
  const SEARCH_PATH = /^\/search\/results\/(people|content|companies|all)\/?/i;

  const CHECKPOINT_PATH = /^\/checkpoint(?:\/|$)/i;
  const LOGIN_PATH = /^\/(?:authwall|uas\/login|login|signup)/i;
  const FEED_PATH = /^\/feed\/?/i;
  const RATE_LIMIT_TEXT =
    /too many requests|temporarily restricted|commercial use limit|unusual activity|请求过多|暂时受到限制|商业用途限制/i;
  const EMPTY_SEARCH_TEXT = /no results found|try shortening or rephrasing your search|未找到结果|没有找到结果/i;
  const DEGREE_LINE = /^(?:1st|2nd|3rd\+?)$/i;
  const FOLLOWERS_COUNT = /\b[\d,.]+[KMB]?\s+followers?\b/i;
  const CONNECTIONS_COUNT = /\b[\d,.]+[KMB]?\s+connections?\b/i;
  const EMPLOYEES_COUNT = /\b[\d,.]+[KMB]?(?:-[\d,.]+[KMB]?)?\s+employees?\b/i;
  const MONTH = '(?:Jan(?:uary)?|Feb(?:ruary)?|Mar(?:ch)?|Apr(?:il)?|May|Jun(?:e)?|Jul(?:y)?|Aug(?:ust)?|' +
    'Sep(?:tember)?|Oct(?:ober)?|Nov(?:ember)?|Dec(?:ember)?)';
  const DATE_RANGE = new RegExp(
    '\\b' + MONTH + '?\\s*(?:19|20)\\d{2}\\s*(?:-|–|—|to)\\s*(?:' + MONTH + '?\\s*(?:19|20)\\d{2}|present|current)\\b',
    'i');
  const DATE_RANGE_CJK = /(?:19|20)\d{2}年[^\n]{0,30}(?:至今|现在|(?:19|20)\d{2}年)/;
  const CURRENT_ROLE = /\bpresent\b|\bcurrent(?:ly)?\b|至今|目前/i;
  const MORE_LINE = /^(?:show all|see more)$/i;
  const RELATED_HEADING =
    /people also viewed|people you may know|more profiles for you|you might like|你可能认识的人|其他人还查看了/i;

  // ---- text and DOM ----

  function cleanText(value, limit) {
    const max = limit === undefined || limit === null || limit === 0 ? DEFAULT_TEXT_LIMIT : limit;
    if (max < 0) return '';
    let text = '';
    if (typeof value === 'string') text = value;
    else if (value && typeof value === 'object') {
      if (typeof value.innerText === 'string') text = value.innerText;
      else if (typeof value.textContent === 'string') text = value.textContent;
    }
    text = String(text)
      .replace(/\u00a0/g, ' ')
      .replace(/[ \t]+/g, ' ')
      .replace(/\s*\n\s*/g, '\n')
      .replace(/\n{3,}/g, '\n\n')
      .trim();
    return text.length > max ? text.slice(0, max) : text;
  }

  function elementCenter(element) {
    const box = element.getBoundingClientRect();
    return { x: box.left + box.width / 2, y: box.top + box.height / 2, width: box.width, height: box.height };
  }

  function ownedClickPoint(element) {
    if (!element || !inViewport(element)) return null;
    const point = elementCenter(element);
    const hit = document.elementFromPoint(point.x, point.y);
    if (!hit || (hit !== element && !element.contains(hit))) return null;
    return point;
  }

  function queryAll(root, selector) {
    if (!root || typeof root.querySelectorAll !== 'function') return [];
    try {
      return Array.from(root.querySelectorAll(selector));
    } catch (_) {
      return [];
    }
  }

  function queryOne(root, selector) {
    if (!root || typeof root.querySelector !== 'function') return null;
    try {
      return root.querySelector(selector);
    } catch (_) {
      return null;
    }
  }

  function firstNode(root, selectors) {
    for (const selector of selectors) {
      const found = queryOne(root, selector);
      if (found) return found;
    }
    return null;
  }

  function firstText(root, selectors, limit) {
    const node = firstNode(root, selectors);
    return node ? cleanText(node, limit) : '';
  }

  function firstNonemptyText(root, selectors, limit) {
    for (const selector of selectors) {
      for (const node of queryAll(root, selector)) {
        const text = cleanText(node, limit);
        if (text) return text;
      }
    }
    return '';
  }

  function firstVisibleNode(root, selectors) {
    for (const selector of selectors) {
      for (const node of queryAll(root, selector)) {
        if (visible(node)) return node;
      }
    }
    return null;
  }

  function firstTextMatching(root, selector, pattern, limit) {
    for (const node of queryAll(root, selector)) {
      const text = cleanText(node, limit);
      if (pattern.test(text)) return text;
    }
    return '';
  }

  function textLines(value, limit) {
    const seen = new Set();
    const lines = [];
    for (const raw of cleanText(value, limit).split('\n')) {
      const line = raw.trim();
      if (!line || seen.has(line)) continue;
      seen.add(line);
      lines.push(line);
    }
    return lines;
  }

  function mainElement() {
    return document.querySelector('main');
  }

  function sectionByHeading(pattern) {
    const main = mainElement();
    if (!main) return null;
    for (const section of queryAll(main, 'section')) {
      const heading = queryOne(section, 'h2');
      if (heading && pattern.test(cleanText(heading, 500))) return section;
    }
    for (const heading of queryAll(main, 'h1, h2, h3')) {
      if (!pattern.test(cleanText(heading, 500))) continue;
      let node = heading.parentElement;
      for (let level = 0; node && level < 6; level += 1, node = node.parentElement) {
        if (queryOne(node, 'a[href*="/in/"]') || queryOne(node, '[role="listitem"]')) return node;
      }
    }
    return null;
  }

  // ---- URLs and assets ----

  function onDomain(host, domain) {
    const lower = String(host || '').toLowerCase();
    return lower === domain || lower.endsWith('.' + domain);
  }

  function resolvedUrl(raw) {
    if (raw === undefined || raw === null || raw === '') return null;
    try {
      return new URL(String(raw), location.href);
    } catch (_) {
      return null;
    }
  }

  function linkedInUrl(raw) {
    const url = resolvedUrl(raw);
    if (!url || url.protocol !== 'https:' || !onDomain(url.hostname, SITE_DOMAIN)) return '';
    url.hash = '';
    url.search = '';
    return url.href;
  }

  function assetUrl(raw) {
    const url = resolvedUrl(raw);
    if (!url || url.protocol !== 'https:') return '';
    return url.href;
  }

  function linkedInAssetUrl(raw) {
    const text = assetUrl(raw);
    if (!text) return '';
    const host = new URL(text).hostname;
    return onDomain(host, SITE_DOMAIN) || onDomain(host, MEDIA_DOMAIN) ? text : '';
  }

  function imageCandidates(image) {
    return [image.currentSrc, image.getAttribute('src'), image.getAttribute('data-delayed-url')];
  }

  function profileImageUrl(root) {
    for (const selector of ['img[src]', 'img[data-delayed-url]']) {
      for (const image of queryAll(root, selector)) {
        for (const raw of imageCandidates(image)) {
          const url = linkedInAssetUrl(raw);
          if (url && /profile-displayphoto/i.test(url)) return url;
        }
      }
    }
    return '';
  }

  function companyLogoUrl(root) {
    for (const selector of ['img[src]', 'img[data-delayed-url]']) {
      for (const image of queryAll(root, selector)) {
        const label = cleanText(image.getAttribute('alt') || image.getAttribute('aria-label') || '', 500);
        for (const raw of imageCandidates(image)) {
          const url = linkedInAssetUrl(raw);
          if (!url) continue;
          if (/company-logo|entity-logo/i.test(url) || /\b(?:company|page)\s+logo\b|公司标志/i.test(label)) return url;
        }
      }
    }
    return '';
  }

  function metaContent(name) {
    for (const meta of queryAll(document, 'meta')) {
      if (meta.getAttribute('property') === name || meta.getAttribute('name') === name) {
        return String(meta.getAttribute('content') || '').trim();
      }
    }
    return '';
  }

  function canonicalPageUrl() {
    const link = document.querySelector('link[rel="canonical"]');
    return (link && linkedInUrl(link.getAttribute('href'))) || linkedInUrl(metaContent('og:url')) ||
      linkedInUrl(location.href);
  }

  function postMedia(root) {
    const selectors = ['.update-components-image img[src]', '.feed-shared-image img[src]',
      '[data-test-id*="media"] img[src]', 'video[src]', 'video source[src]', '.document-s-container a[href]'];
    const taken = new Set();
    const media = [];
    for (const selector of selectors) {
      for (const node of queryAll(root, selector)) {
        const raw = node.currentSrc || node.src || node.href || node.getAttribute('src') || node.getAttribute('href');
        const url = assetUrl(raw);
        if (!url || taken.has(url)) continue;
        taken.add(url);
        const tag = node.tagName.toLowerCase();
        if (tag === 'video' || tag === 'source') {
          const poster = node.getAttribute('poster') ||
            (node.parentElement && node.parentElement.getAttribute('poster')) || '';
          media.push({ type: 'video', url, poster_url: assetUrl(poster), alt: '' });
        } else {
          const type = selector.startsWith('.document-s-container') ? 'document' : 'image';
          media.push({ type, url, poster_url: '', alt: cleanText(node.getAttribute('alt') || '', 1000) });
        }
      }
    }
    return media;
  }

  // ---- identities ----

  function idFromPath(raw, pattern) {
    const url = resolvedUrl(raw);
    if (!url) return '';
    const match = url.pathname.match(pattern);
    if (!match) return '';
    try {
      return decodeURIComponent(match[1]);
    } catch (_) {
      return '';
    }
  }

  function profileIdFromUrl(raw) {
    return idFromPath(raw, PROFILE_PATH);
  }

  function companyIdFromUrl(raw) {
    return idFromPath(raw, COMPANY_PATH);
  }

  function activityIdFromText(value) {
    const match = String(value === undefined || value === null ? '' : value)
      .match(/(?:activity-|urn:li:(?:activity|ugcPost|share):)(\d+)/i);
    return match ? match[1] : '';
  }

  // The framework keeps a post's urn in the element's props; the walk is
  // bounded in depth, values, text and keys, and stops at a second candidate.
  function activityIdFromReact(element) {
    if (!element) return '';
    const budget = { values: 1500, text: 262144 };
    const candidates = new Set();
    const seen = new WeakSet();
    const UPDATE_URN = /"updateUrn"\s*:\s*"urn:li:(?:activity|ugcPost|share):(\d+)"/gi;
    const FOLLOWED = /^(?:\d+|children|props|_payload|value)$/;

    function inspectBuffer(data) {
      budget.text -= data.length;
      for (let start = 0; start < data.length && candidates.size < 2; start += 8192) {
        const text = String.fromCharCode.apply(null, data.slice(start, start + 8192).map((byte) => byte & 255));
        for (const match of text.matchAll(UPDATE_URN)) candidates.add(match[1]);
      }
    }

    function inspect(value, depth, parsed) {
      if (candidates.size > 1 || depth > 18 || budget.values <= 0) return;
      if (typeof value === 'string') {
        if (value.length > budget.text) return;
        budget.text -= value.length;
        const trimmed = value.trim();
        if (trimmed.startsWith('[') || trimmed.startsWith('{')) {
          let payload;
          try {
            payload = JSON.parse(trimmed);
          } catch (_) {
            return;
          }
          inspect(payload, depth + 1, true);
        }
        return;
      }
      if (value === null || (typeof value !== 'object' && typeof value !== 'function')) return;
      if (seen.has(value)) return;
      seen.add(value);
      budget.values -= 1;
      try {
        if (value.type === 'Buffer' && Array.isArray(value.data)) {
          if (value.data.length <= budget.text) inspectBuffer(value.data);
          return;
        }
        const names = Object.getOwnPropertyNames(value).slice(0, 200);
        for (const name of names) {
          if (candidates.size > 1) return;
          if (!parsed && !FOLLOWED.test(name)) continue;
          let child;
          try {
            child = value[name];
          } catch (_) {
            continue;
          }
          if (parsed && /^(?:update|activity)Urn$/i.test(name)) {
            const id = activityIdFromText(child);
            if (id) candidates.add(id);
          }
          inspect(child, depth + 1, parsed);
        }
      } catch (_) {
        // An object that cannot be walked is left out.
      }
    }

    let names;
    try {
      names = Object.getOwnPropertyNames(element).slice(0, 200);
    } catch (_) {
      return '';
    }
    for (const name of names) {
      if (!name.startsWith('__reactProps$')) continue;
      let props;
      try {
        props = element[name];
      } catch (_) {
        continue;
      }
      inspect(props, 0, false);
      if (candidates.size > 1) break;
    }
    return candidates.size === 1 ? Array.from(candidates)[0] : '';
  }

  const ID_ATTRIBUTES = ['data-activity-urn', 'data-featured-activity-urn', 'data-urn', 'data-id'];

  function activityId(raw, element) {
    if (element && typeof element.getAttribute === 'function') {
      for (const name of ID_ATTRIBUTES) {
        const value = element.getAttribute(name);
        if (!value) continue;
        const match = value.match(/urn:li:(?:activity|ugcPost|share):(\d+)/i);
        if (match) return match[1];
        break;
      }
    }
    return activityIdFromText(raw) || activityIdFromReact(element);
  }

  function activityIdFromRoot(element) {
    if (!element) return '';
    const ids = new Set();
    for (const name of ID_ATTRIBUTES) {
      const id = activityIdFromText(element.getAttribute(name));
      if (id) ids.add(id);
    }
    for (const link of queryAll(element, 'a[href*="/posts/"], a[href*="/feed/update/urn:li:"]')) {
      const id = activityIdFromText(link.href);
      if (id) ids.add(id);
    }
    const fromProps = activityIdFromReact(element);
    if (fromProps) ids.add(fromProps);
    return ids.size === 1 ? Array.from(ids)[0] : '';
  }

  function activityUrl(id) {
    return id ? WEB_ORIGIN + '/feed/update/urn:li:activity:' + id + '/' : '';
  }

  function stripConnectionDegree(value) {
    return cleanText(value, 500).replace(/\s*[•·]\s*(?:1st|2nd|3rd\+?).*$/i, '').trim();
  }

  // ---- page detection ----

  function path() {
    return location.pathname;
  }

  function searchRouteType() {
    const match = path().match(SEARCH_PATH);
    return match ? match[1].toLowerCase() : 'all';
  }

  function pageType() {
    const current = path();
    const search = current.match(SEARCH_PATH);
    if (search) return 'search_' + search[1].toLowerCase();
    if (PROFILE_PATH.test(current)) return 'profile';
    if (COMPANY_PATH.test(current)) return /\/people\/?$/i.test(current) ? 'company_people' : 'company';
    if (POST_PATH.test(current)) return 'post';
    if (CHECKPOINT_PATH.test(current)) return 'challenge';
    if (LOGIN_PATH.test(current)) return 'login';
    if (FEED_PATH.test(current)) return 'feed';
    return 'unknown';
  }

  function challengeRequired() {
    if (CHECKPOINT_PATH.test(path())) return true;
    return Boolean(firstVisibleNode(document, ['#challenge-dialog-modal-header',
      'iframe[title*="Security Verification"]', 'iframe[title*="安全验证"]', '[data-test-id*="captcha"]',
      '[class*="challenge-dialog"]', '[class*="captcha"]']));
  }

  function showsContent() {
    const root = postRoot();
    return postHasHydratedContent(root) || hasProfileContent() || hasCompanyContent() ||
      searchResultNodes(searchRouteType()).length > 0;
  }

  function rateLimited() {
    if (firstVisibleNode(document, ['[data-test-id*="rate-limit"]', '[class*="rate-limit"]',
      '[class*="commercial-use-limit"]', '[data-test-id*="commercial-use-limit"]'])) return true;
    if (showsContent()) return false;
    const notice = firstVisibleNode(document, ['main [role="alert"]', 'main .artdeco-inline-feedback--error',
      'main .error-container', 'main h1']);
    return Boolean(notice) && RATE_LIMIT_TEXT.test(cleanText(notice, 2000));
  }

  // LinkedIn's sign-in and join forms, which it shows in place of a page or
  // over it when nobody is signed in: the page is signed out whatever else
  // it holds.
  function signInFormShown() {
    return Boolean(firstVisibleNode(document, ['form[data-id="sign-in-form"]', 'form[action*="/uas/login"]',
      'form[action*="/signup"]', '.contextual-sign-in-modal', '.authwall-sign-in-form', '.authwall-join-form',
      '.authwall-join-form__title']));
  }

  // A sign-in form, or a bare sign-in link on a page that reads partly
  // (a public profile's "Sign in to see more").
  function loginGatePresent() {
    return signInFormShown() || Boolean(firstNode(document, ['a[href*="/login"]']));
  }

  function loginRoute() {
    return LOGIN_PATH.test(path());
  }

  // Signed out: a sign-in route, or a sign-in form shown in place.
  function signedOut() {
    return loginRoute() || signInFormShown();
  }

  // Signed in: the member's own menu in the navigation, and no sign-in form.
  // Links to the network or messaging pages show on signed-out pages too.
  function authenticated() {
    return !signInFormShown() &&
      Boolean(firstNode(document, ['.global-nav__me', '[data-control-name="identity_welcome_message"]']));
  }

  function postRoot() {
    const root = firstNode(document, ['article[data-activity-urn]', 'article[data-featured-activity-urn]',
      'main article.feed-shared-update-v2', 'main [data-urn^="urn:li:activity:"]', 'main article']);
    if (root) return root;
    const text = document.querySelector('main [data-testid="expandable-text-box"]');
    return text ? text.closest('[role="listitem"]') : null;
  }

  function postHasHydratedContent(root) {
    if (!root) return false;
    if (firstText(root, ['[data-test-id="main-feed-activity-card__commentary"]',
      '[data-testid="expandable-text-box"]', '.update-components-text', '[data-ad-preview="message"]',
      '.feed-shared-update-v2__description'], 200)) return true;
    if (firstText(root, ['a[data-tracking-control-name*="feed-actor-name"]', '.update-components-actor__name',
      '.feed-shared-actor__name', 'a[href*="/in/"]'], 200)) return true;
    return Boolean(firstNode(root, ['.update-components-image img[src]', '.feed-shared-image img[src]',
      '.update-components-video video', '.feed-shared-external-video', '.document-s-container',
      '[data-test-id*="media"] img[src]']));
  }

  function hasProfileContent() {
    return PROFILE_PATH.test(path()) &&
      Boolean(firstNode(document, ['main h1', 'main h2', '.top-card-layout__title', '.pv-text-details__left-panel']));
  }

  function hasCompanyContent() {
    return COMPANY_PATH.test(path()) && Boolean(document.querySelector('main h1'));
  }

  function normalizeResultType(value) {
    const text = String(value === undefined || value === null || value === '' ? 'all' : value).trim().toLowerCase();
    return ['people', 'content', 'companies', 'all'].includes(text) ? text : 'all';
  }

  const RESULT_LINKS = {
    people: 'a[href*="/in/"]',
    companies: 'a[href*="/company/"], a[href*="/showcase/"]',
    content: 'a[href*="/posts/"], a[href*="/feed/update/urn:li:"]',
  };
  const ALL_RESULT_LINKS = [RESULT_LINKS.people, RESULT_LINKS.companies, RESULT_LINKS.content].join(', ');

  function resultLinks(card, type) {
    return queryAll(card, RESULT_LINKS[type] || ALL_RESULT_LINKS);
  }

  function semanticResultCard(node, type) {
    if (!node || node.getAttribute('role') !== 'listitem') return true;
    if (node.parentElement && node.parentElement.closest('[role="listitem"]')) return false;
    if (type === 'content') {
      if (!queryOne(node, '[data-testid="expandable-text-box"]')) return false;
      const heading = queryOne(node, 'h2');
      return Boolean(heading) && cleanText(heading, 500).toLowerCase() === 'feed post';
    }
    return resultLinks(node, type).length > 0;
  }

  function hasResultIdentity(card, type) {
    return resultLinks(card, type).length > 0 || (type === 'content' && Boolean(activityId('', card)));
  }

  function searchResultNodes(type) {
    if (!SEARCH_PATH.test(path())) return [];
    const expected = normalizeResultType(type === undefined ? searchRouteType() : type);
    const cards = [];
    const seen = new Set();
    const consider = (card) => {
      if (seen.has(card)) return;
      seen.add(card);
      if (!semanticResultCard(card, expected) || !hasResultIdentity(card, expected)) return;
      if (card.closest('header, nav, aside')) return;
      cards.push(card);
    };
    for (const selector of ['main li.reusable-search__result-container', 'main .entity-result',
      'main [data-chameleon-result-urn]', 'main [data-view-name="search-entity-result-universal-template"]',
      'main [role="listitem"]']) {
      for (const element of queryAll(document, selector)) {
        consider(element.closest('li.reusable-search__result-container, .entity-result, ' +
          '[data-chameleon-result-urn], [role="listitem"]') || element);
      }
    }
    if (cards.length > 0) return cards;
    seen.clear();
    const links = queryAll(document, 'main a[href*="/in/"], main a[href*="/posts/"], ' +
      'main a[href*="/feed/update/urn:li:"], main a[href*="/company/"], main a[href*="/showcase/"]');
    for (const link of links) {
      consider(link.closest('li, article, [data-view-name], [data-urn], [role="listitem"]') || link);
    }
    return cards;
  }

  // ---- pageState ----

  function pageState() {
    const bodyLength = cleanText(document.body, 200000).length;
    const root = postRoot();
    const postReady = postHasHydratedContent(root);
    const profileReady = hasProfileContent();
    const companyReady = hasCompanyContent();
    const resultCount = searchResultNodes(searchRouteType()).length;
    const challenge = challengeRequired();
    const limited = rateLimited();
    const login = signedOut();
    const readyState = document.readyState;
    return {
      ok: !challenge && !limited && !login,
      site: 'linkedin',
      url: location.href,
      canonical_url: canonicalPageUrl(),
      title: document.title || '',
      page_type: pageType(),
      ready_state: readyState,
      body_text_len: bodyLength,
      authenticated: authenticated(),
      login_required: login,
      login_gate_present: loginGatePresent(),
      challenge_required: challenge,
      rate_limited: limited,
      content_available: postReady || profileReady || companyReady || resultCount > 0,
      result_count: resultCount,
      hydrated: readyState !== 'loading' && (bodyLength > 20 || challenge || limited),
      blank_or_throttled: readyState === 'loading' || (bodyLength < 20 && !challenge && !limited),
    };
  }

  function failure(error, extra) {
    return Object.assign({ ok: false, error, url: location.href }, extra || {});
  }

  // The first gate of the page, or '' when none shows.
  function gateError() {
    if (challengeRequired()) return 'challenge_required';
    if (rateLimited()) return 'rate_limited';
    if (signedOut()) return 'login_required';
    return '';
  }

  function limitOf(arg, fallback) {
    const value = Number(arg && arg.limit);
    const limit = Number.isFinite(value) && value !== 0 ? Math.trunc(value) : fallback;
    return Math.max(1, Math.min(100, limit));
  }

  // ---- search ----

  function normalizedQuery(value) {
    return String(value === undefined || value === null ? '' : value)
      .replace(/\+/g, ' ').replace(/\s+/g, ' ').trim().toLowerCase();
  }

  function resultLink(card, type) {
    const links = resultLinks(card, type);
    if (links.length === 0) return null;
    if (type === 'people') {
      let best = null;
      let bestLength = Infinity;
      for (const link of links) {
        const length = cleanText(link, 500).length;
        if (length > 0 && length < bestLength) {
          best = link;
          bestLength = length;
        }
      }
      return best || links[0];
    }
    if (type === 'companies') return links.find((link) => cleanText(link, 500)) || links[0];
    return links[0];
  }

  function searchState(arg) {
    const match = path().match(SEARCH_PATH);
    const onSearch = Boolean(match);
    const actualType = match ? match[1].toLowerCase() : '';
    const expectedType = normalizeResultType(arg && arg.result_type);
    const params = new URLSearchParams(location.search);
    const actualQuery = params.get('keywords') || params.get('q') || '';
    const expectedQuery = String(arg && arg.query !== undefined && arg.query !== null ? arg.query : '').trim();
    const cards = searchResults({ limit: 100, result_type: expectedType });
    const main = mainElement();
    const mainText = cleanText(main || document.body, 10000);
    const emptyMarker = Boolean(firstVisibleNode(document, ['main .search-reusables__no-results',
      'main [data-test-id*="no-results"]', 'main .artdeco-empty-state']));
    const empty = cards.length === 0 && (emptyMarker || EMPTY_SEARCH_TEXT.test(mainText));
    const challenge = challengeRequired();
    const limited = rateLimited();
    const login = signedOut();
    const routeMatches = onSearch && (expectedType === 'all' || actualType === expectedType);
    const queryMatches = !expectedQuery || normalizedQuery(actualQuery) === normalizedQuery(expectedQuery);
    const hydrated = document.readyState !== 'loading' && (cards.length > 0 || empty || challenge || limited || login);
    let error = '';
    if (challenge) error = 'challenge_required';
    else if (limited) error = 'rate_limited';
    else if (login) error = 'login_required';
    else if (!onSearch) error = 'wrong_search_route';
    else if (!routeMatches) error = 'result_type_mismatch';
    else if (!queryMatches) error = 'query_mismatch';
    else if (!hydrated) error = 'not_hydrated';
    return {
      ok: error === '',
      error,
      url: location.href,
      on_search_page: onSearch,
      actual_result_type: actualType,
      expected_result_type: expectedType,
      actual_query: actualQuery,
      expected_query: expectedQuery,
      valid_transition: onSearch && routeMatches && queryMatches,
      hydrated,
      empty,
      result_count: cards.length,
      login_required: login,
      challenge_required: challenge,
      rate_limited: limited,
    };
  }

  function searchResults(arg) {
    const limit = limitOf(arg, 25);
    const expected = normalizeResultType(arg && arg.result_type);
    const viewportOnly = Boolean(arg && arg.viewport_only);
    const results = [];
    const keys = new Set();
    for (const card of searchResultNodes(expected)) {
      if (results.length >= limit) break;
      if (viewportOnly && !inViewport(card)) continue;
      const link = resultLink(card, expected);
      let url = link ? linkedInUrl(link.getAttribute('href')) : '';
      let activity = '';
      if (expected === 'content' || expected === 'all') activity = activityId(url, card);
      const urlPath = url ? new URL(url).pathname : '';
      let kind = PROFILE_PATH.test(urlPath) ? 'profile' : COMPANY_PATH.test(urlPath) ? 'company' : 'post';
      if (activity) {
        kind = 'post';
        url = activityUrl(activity);
      }
      if (!url) continue;
      if ((expected === 'people' && kind !== 'profile') || (expected === 'content' && kind !== 'post') ||
        (expected === 'companies' && kind !== 'company')) continue;
      let id = '';
      if (kind === 'profile') id = profileIdFromUrl(url);
      else if (kind === 'company') id = companyIdFromUrl(url);
      else id = activity || activityId(url, card);
      const key = id ? kind + ':' + id : url;
      if (keys.has(key)) continue;
      keys.add(key);

      let title = firstText(card, ['.entity-result__title-text span[aria-hidden="true"]',
        '[data-anonymize="person-name"]', '[data-view-name="search-entity-result-universal-template"] h3', 'h3'], 500);
      if (!title) {
        title = kind === 'post'
          ? stripConnectionDegree(firstNonemptyText(card, ['a[href*="/in/"][aria-label]', 'a[href*="/in/"]'], 500))
          : cleanText(link, 500);
      }
      let subtitle = firstText(card, ['.entity-result__primary-subtitle', '.entity-result__secondary-subtitle',
        '[data-anonymize="headline"]', '.t-14.t-black.t-normal'], 1000);
      let snippet = firstText(card, ['.entity-result__summary', '.entity-result__content-summary',
        '[data-testid="expandable-text-box"]', '.update-components-text', '[data-ad-preview="message"]'], 3000);

      const lines = cleanText(card, 5000).split('\n').map((line) => line.trim()).filter(Boolean);
      const degree = lines.find((line) => /^(?:•\s*)?(?:1st|2nd|3rd\+?)$/i.test(line)) || '';
      const followers = lines.find((line) => /\b[\d,.]+[KM]?\s+followers?\b/i.test(line)) || '';
      const mutual = lines.find((line) => /\bmutual connections?\b/i.test(line)) || '';
      const details = lines.filter((line) => line !== title && line !== degree && line !== followers &&
        line !== mutual && !/^(?:connect|follow|message)$/i.test(line));

      let location_ = '';
      if (kind === 'profile') {
        if (!subtitle) subtitle = details[0] || '';
        location_ = details[1] || '';
      } else if (kind === 'company') {
        if (!subtitle) subtitle = details[0] || '';
        let long = -1;
        for (let at = 1; at < details.length; at += 1) {
          if (details[at].length >= 80) {
            long = at;
            break;
          }
        }
        if (long > 1) location_ = details.slice(1, long).join(' ');
        else if (long < 0 && details.length === 2) location_ = details[1];
        if (/^page by\b/i.test(location_)) location_ = '';
        if (!snippet && long >= 0) snippet = details[long];
      }

      results.push({
        kind,
        id,
        url,
        title,
        subtitle,
        snippet,
        image_url: kind === 'profile' ? profileImageUrl(card) : kind === 'company' ? companyLogoUrl(card) : '',
        media: kind === 'post' ? postMedia(card) : [],
        location: location_,
        connection_degree: degree.replace(/^•\s*/, ''),
        followers,
        mutual_connections: kind === 'profile' ? mutual : '',
        position: results.length,
      });
    }
    return results;
  }

  // The element the results scroll in: the nearest ancestor of the last
  // result (else of the main column) that scrolls vertically and holds more
  // than it shows, else the page.
  function resultsScroller(type) {
    const nodes = searchResultNodes(type);
    const start = nodes.length > 0 ? nodes[nodes.length - 1] : document.querySelector('main');
    return verticalScroller(start);
  }

  function scrollResults(arg) {
    const match = path().match(SEARCH_PATH);
    if (!match) return Promise.resolve(failure('wrong_search_route'));
    const type = match[1].toLowerCase();
    const scroller = resultsScroller(type);
    const position = () => (scroller ? scroller.scrollTop : window.scrollY);
    const reading = () => ({ scroll_y: position(), result_count: searchResultNodes(type).length });
    const before = reading();
    const target = scroller || window;
    if (arg && arg.to_top) {
      target.scrollTo({ top: 0, left: 0, behavior: 'instant' });
    } else {
      const height = scroller ? scroller.clientHeight : window.innerHeight;
      const step = Math.max(320, Math.min(900, Math.trunc(height * 0.8)));
      const delta = arg && arg.nudge_up ? -Math.trunc(step / 2) : step;
      target.scrollBy({ top: delta, left: 0, behavior: 'instant' });
    }
    const moved = position() !== before.scroll_y;
    const nodes = searchResultNodes(type);
    const shown = endShown(nodes[nodes.length - 1]);
    return new Promise((resolve) => {
      setTimeout(() => resolve({
        ok: true,
        url: location.href,
        container: scroller ? 'element' : 'page',
        moved,
        end_shown: shown,
        before,
        after: reading(),
      }), 350);
    });
  }

  // ---- profiles, history and companies ----

  function sectionByAnchor(id) {
    const anchor = document.getElementById(id);
    if (!anchor) return null;
    return anchor.closest('section') || (anchor.parentElement && anchor.parentElement.closest('section')) || null;
  }

  function nearestTextScope(node, pattern) {
    const start = (node && node.parentElement) || node;
    let current = start;
    for (let level = 0; current && level < 6; level += 1, current = current.parentElement) {
      if (pattern.test(cleanText(current, 5000))) return current;
      if (current.tagName && current.tagName.toLowerCase() === 'main') break;
    }
    return start;
  }

  function profileValue(value) {
    const text = cleanText(value, 2000).replace(/\bundefined\b/gi, '').trim();
    return /^[\s*•_-]*$/.test(text) ? '' : text;
  }

  function experienceItems(section) {
    if (!section) return [];
    for (const selector of ['[componentkey^="entity-collection-item-"]', 'ul.visible-list > li.profile-section-card',
      '.pvs-list__paged-list-item', 'li.artdeco-list__item', '.experience-item', '[role="listitem"]']) {
      const found = queryAll(section, selector);
      if (found.length === 0) continue;
      const set = new Set(found);
      return found.filter((item) => {
        for (let parent = item.parentElement; parent && parent !== section; parent = parent.parentElement) {
          if (set.has(parent)) return false;
        }
        return true;
      });
    }
    return [];
  }

  function dateRangeLine(value) {
    const text = profileValue(value);
    return DATE_RANGE.test(text) || DATE_RANGE_CJK.test(text);
  }

  function roleText(title, organization) {
    return [title, organization].filter(Boolean).join(' — ');
  }

  function emptyRole() {
    return { title: '', organization: '', date_range: '', location: '', description: '', text: '' };
  }

  function experienceRole(item, inheritedOrganization) {
    if (!item) return emptyRole();
    const lines = textLines(item, 6000).filter((line) => !MORE_LINE.test(line));
    const dateIndex = lines.findIndex((line) => dateRangeLine(line));
    const title = profileValue(firstText(item, ['.t-bold span[aria-hidden="true"]', '.experience-item__title', 'h4'],
      500)) || profileValue(lines[0] || '');
    const rawOrganization = profileValue(firstText(item, ['.t-normal span[aria-hidden="true"]',
      '.experience-item__subtitle', 'h3'], 500)) || profileValue(lines[1] || '');
    const inherited = profileValue(inheritedOrganization || '');
    const organization = inherited || rawOrganization.split(/\s+·\s+/)[0].trim();
    let dateRange = '';
    let place = '';
    let description = '';
    if (dateIndex >= 0) {
      dateRange = profileValue(lines[dateIndex]);
      place = profileValue(lines[dateIndex + 1] || '');
      description = profileValue(lines.slice(dateIndex + 2).join('\n'));
    }
    return {
      title,
      organization,
      date_range: dateRange,
      location: place,
      description,
      is_current: CURRENT_ROLE.test(dateRange),
      text: roleText(title, organization),
    };
  }

  function educationItem(item) {
    const lines = textLines(item, 4000).filter((line) => !MORE_LINE.test(line));
    const dated = lines.find((line) => dateRangeLine(line));
    return {
      institution: profileValue(lines[0] || ''),
      degree: profileValue(lines[1] || ''),
      date_range: dated ? profileValue(dated) : '',
      text: cleanText(item, 4000),
    };
  }

  function historyEntries(list, sectionName) {
    const entries = [];
    const keys = new Set();
    for (const item of experienceItems(list)) {
      if (!textLines(item, 8000).some((line) => dateRangeLine(line))) continue;
      let candidates = [item];
      let grouped = '';
      if (sectionName === 'experience') {
        const nested = queryAll(item, '[componentkey^="entity-collection-item-"], .pvs-list__paged-list-item, ' +
          'li.artdeco-list__item, [role="listitem"]')
          .filter((node) => node !== item && textLines(node, 8000).some((line) => dateRangeLine(line)));
        if (nested.length > 0) {
          candidates = nested;
          grouped = firstNonemptyText(item, ['a[href*="/company/"]'], 500) || textLines(item, 8000)[0] || '';
        }
      }
      for (const candidate of candidates) {
        const entry = sectionName === 'experience' ? experienceRole(candidate, grouped) : educationItem(candidate);
        if (!entry.date_range || !dateRangeLine(entry.date_range)) continue;
        const key = sectionName === 'experience'
          ? [entry.title, entry.organization, entry.date_range].join('|')
          : [entry.institution, entry.degree, entry.date_range].join('|');
        if (keys.has(key)) continue;
        keys.add(key);
        entries.push(entry);
      }
    }
    return entries;
  }

  function profileDetail() {
    const state = pageState();
    if (state.challenge_required) return failure('challenge_required');
    if (state.rate_limited) return failure('rate_limited');
    if (state.login_required) return failure('login_required');
    if (!PROFILE_LANDING_PATH.test(path())) return failure('wrong_profile_route');

    const scope = mainElement() || document;
    let top = firstNode(scope, ['.pv-text-details__left-panel', '.top-card-layout__card']);
    if (!top) {
      let shortest = null;
      let shortestLength = Infinity;
      for (const section of queryAll(scope, 'section')) {
        if (!queryOne(section, 'h1, h2')) continue;
        const text = cleanText(section, 5000);
        if (!/\bcontact info\b|联系信息/i.test(text)) continue;
        if (text.length < shortestLength) {
          shortest = section;
          shortestLength = text.length;
        }
      }
      top = shortest || scope;
    }
    const name = firstText(top, ['h1', 'h2', '.top-card-layout__title'], 500);
    let headline = firstText(top, ['.text-body-medium.break-words', '.top-card-layout__headline',
      '[data-anonymize="headline"]'], 1200);
    let place = firstText(top, ['.profile-info-subheader > span:first-child',
      '.text-body-small.inline.t-black--light.break-words', '.top-card-layout__first-subline',
      '[data-anonymize="location"]'], 500);
    const topLines = textLines(top, 5000)
      .filter((line) => line !== name && !/^(?:contact info|connect|message|more)$/i.test(line));
    if (!headline) headline = topLines[0] || '';
    if (!place) place = topLines[1] || '';

    const aboutSection = sectionByAnchor('about') ||
      firstNode(document, ['section.summary', 'section[data-section="summary"]']);
    let about = '';
    if (aboutSection) {
      const content = queryOne(aboutSection, '.core-section-container__content > div:first-child') || aboutSection;
      about = cleanText(content, 6000).replace(/^about\s*/i, '').replace(/\s*(?:see more|展开)$/i, '').trim();
    }

    const experienceSection = sectionByAnchor('experience') || sectionByHeading(/experience|工作经历|职业经历/i) ||
      document.querySelector('section.experience');
    const experience = experienceItems(experienceSection).map((item) => experienceRole(item, ''))
      .filter((role) => role.title || role.organization);
    const educationSection = sectionByAnchor('education') || sectionByHeading(/education|教育经历|教育背景/i);
    const education = experienceItems(educationSection).map(educationItem).filter((item) => item.institution);

    const url = canonicalPageUrl();
    const profileId = profileIdFromUrl(url || location.href);
    if (!name) return failure('profile_not_hydrated', { profile_id: profileId });

    const activity = sectionByHeading(/^(?:activity|动态)$/i);
    const followersSource = cleanText(activity || top, 10000).match(FOLLOWERS_COUNT) ? activity || top : top;
    const followers = (cleanText(followersSource, 10000).match(FOLLOWERS_COUNT) || [''])[0];
    const connections = (cleanText(top, 10000).match(CONNECTIONS_COUNT) || [''])[0];
    return {
      ok: true,
      profile_id: profileId,
      url,
      name,
      headline,
      location: place,
      avatar_url: profileImageUrl(top),
      about,
      current_role: experience.find((role) => role.is_current) || null,
      latest_role: experience[0] || emptyRole(),
      experience,
      education,
      connection_degree: firstTextMatching(top, '*', DEGREE_LINE, 100),
      followers,
      connections,
      login_gate_present: state.login_gate_present,
    };
  }

  function profileHistory() {
    const gate = gateError();
    if (gate) return failure(gate);
    const match = path().match(/^\/in\/([^/?#]+)\/details\/(experience|education)\/?$/i);
    if (!match) return failure('wrong_profile_history_route');
    const section = match[2].toLowerCase();
    const list = section === 'experience'
      ? document.querySelector('main [data-testid^="profile_ExperienceDetailsSection_"]') ||
        sectionByHeading(/^(?:experience|工作经历|职业经历)$/i)
      : document.querySelector('main [data-testid^="profile_EducationDetailsSection_"]') ||
        sectionByHeading(/^(?:education|教育经历|教育背景)$/i);
    const entries = historyEntries(list, section);
    if (entries.length === 0) return failure('profile_history_not_hydrated', { section });
    let profileId = '';
    try {
      profileId = decodeURIComponent(match[1]);
    } catch (_) {
      profileId = '';
    }
    return { ok: true, profile_id: profileId, url: canonicalPageUrl(), section, entries };
  }

  function companyDetail() {
    const gate = gateError();
    if (gate) return failure(gate);
    if (!COMPANY_LANDING_PATH.test(path())) return failure('wrong_company_route');
    const scope = mainElement() || document;
    const heading = queryOne(scope, 'h1');
    const name = heading ? cleanText(heading, 500) : '';
    if (!name) return failure('company_not_hydrated');
    const header = cleanText(nearestTextScope(heading, /\b(?:followers?|employees?)\b/i), 10000);
    const summarySection = sectionByHeading(/^(?:about|overview|简介|概览)$/i);
    const summary = firstText(summarySection, ['.break-words', '.text-body-medium',
      '[data-test-id="about-us__description"]', 'p'], 6000).replace(/^(?:about|overview|简介|概览)\s*/i, '').trim();
    return {
      ok: true,
      company_id: companyIdFromUrl(location.href),
      url: canonicalPageUrl(),
      name,
      logo_url: companyLogoUrl(scope),
      followers: (header.match(FOLLOWERS_COUNT) || [''])[0],
      employees: (header.match(EMPLOYEES_COUNT) || [''])[0],
      associated_members: '',
      summary,
    };
  }

  // ---- people suggestions ----

  function peopleFromSection(section, sourceSection, limit) {
    if (!section) return [];
    const viewed = profileIdFromUrl(location.href);
    const people = [];
    const emitted = new Set();
    for (const link of queryAll(section, 'a[href*="/in/"]')) {
      if (people.length >= limit) break;
      const url = linkedInUrl(link.getAttribute('href'));
      const id = profileIdFromUrl(url);
      if (!id || emitted.has(id) || id === viewed) continue;
      let card = link.closest('[role="listitem"], li') ||
        (link.parentElement && link.parentElement.parentElement) || link;
      const name = stripConnectionDegree(link);
      if (!name) continue;
      let candidate = card;
      for (let level = 0; candidate && level < 5; level += 1, candidate = candidate.parentElement) {
        if (candidate.matches('section, main')) break;
        const ids = new Set(queryAll(candidate, 'a[href*="/in/"]')
          .map((other) => profileIdFromUrl(linkedInUrl(other.getAttribute('href')))).filter(Boolean));
        if (ids.size > 1 || (ids.size === 1 && !ids.has(id))) break;
        card = candidate;
        if (profileImageUrl(candidate)) break;
      }
      const headline = textLines(card, 3000).find((line) => line !== name &&
        !/^(?:connect|follow|message)$/i.test(line) && !/\b[\d,.]+[KM]?\s+followers?\b/i.test(line)) || '';
      emitted.add(id);
      people.push({
        profile_id: id,
        url,
        name,
        headline,
        image_url: profileImageUrl(card),
        source_section: sourceSection,
      });
    }
    return people;
  }

  function mainTextShort() {
    return document.readyState === 'loading' || cleanText(mainElement(), 5000).length < 20;
  }

  function companyPeople(arg) {
    const gate = gateError();
    if (gate) return failure(gate, { people: [] });
    const current = path();
    if (!COMPANY_PATH.test(current) || !/\/people\/?$/i.test(current)) {
      return failure('wrong_company_people_route', { people: [] });
    }
    const limit = limitOf(arg, 30);
    const section = sectionByHeading(/people you may know|你可能认识的人/i);
    if (!section) {
      if (loginGatePresent()) return failure('login_required', { people: [] });
      if (mainTextShort()) return failure('company_people_not_hydrated', { people: [] });
    }
    const heading = section ? cleanText(queryOne(section, 'h2') || '', 500) : '';
    const main = mainElement();
    const associated = main
      ? firstTextMatching(main, 'h1, h2, h3, p', /\b[\d,.]+[KMB]?\s+associated members?\b/i, 500) : '';
    return {
      ok: true,
      url: canonicalPageUrl(),
      associated_members: associated,
      source_section: heading,
      section_present: Boolean(section),
      people: peopleFromSection(section, heading, limit),
    };
  }

  function relatedPeople(arg) {
    const gate = gateError();
    if (gate) return failure(gate, { people: [] });
    const current = path();
    if (!PROFILE_PATH.test(current) && !COMPANY_PATH.test(current)) {
      return failure('wrong_related_people_route', { people: [] });
    }
    const limit = limitOf(arg, 30);
    const people = [];
    const ids = new Set();
    let present = false;
    for (const section of queryAll(document, 'main section')) {
      if (people.length >= limit) break;
      const heading = cleanText(queryOne(section, 'h2') || '', 500);
      if (!RELATED_HEADING.test(heading)) continue;
      present = true;
      for (const person of peopleFromSection(section, heading, limit)) {
        if (people.length >= limit) break;
        if (ids.has(person.profile_id)) continue;
        ids.add(person.profile_id);
        people.push(person);
      }
    }
    if (!present) {
      if (loginGatePresent()) return failure('login_required', { people: [] });
      if (mainTextShort()) return failure('related_people_not_hydrated', { people: [] });
    }
    return { ok: true, url: canonicalPageUrl(), section_present: present, people };
  }

  // ---- posts and comments ----

  const RELATIVE_TIME = /^\d+\s*(?:m|h|d|w|mo|yr)s?\b(?:\s*•\s*Edited)?(?:\s*•)?$/i;
  const POST_BODY_SELECTORS = ['[data-test-id="main-feed-activity-card__commentary"]',
    '[data-testid="expandable-text-box"]', '.update-components-text', '[data-ad-preview="message"]',
    '.feed-shared-update-v2__description', '.attributed-text-segment-list__container'];
  const POST_UNAVAILABLE_TEXT =
    /post (?:is )?(?:no longer available|cannot be displayed)|content (?:is )?unavailable|动态已不可用|内容不可用/i;
  const COMMENT_NODE_SELECTORS = ['section.comment', '.comments-comment-item', '[data-id^="urn:li:comment"]',
    '[data-urn^="urn:li:comment"]'];
  const COMMENT_NESTING = 'ul, ol, [role="list"], [class*="nested"], [class*="replies"]';
  const MORE_COMMENTS =
    /(?:load|show|view)\s+(?:more|previous|all)\s+comments?|more comments?|加载更多评论|查看更多评论/i;
  const MORE_REPLIES = /(?:load|show|view)\s+(?:more\s+)?(?:\d+\s+)?repl(?:y|ies)|查看(?:全部|更多)?\s*\d*\s*条?回复/i;

  function authorNameFromLink(link) {
    if (!link) return '';
    const label = cleanText(link.getAttribute('aria-label') || '', 500);
    if (/^View\s/i.test(label)) {
      return label.replace(/^View(?::)?\s+/i, '').replace(/[’']s\s+(?:graphic link|profile)$/i, '')
        .replace(/\s+(?:graphic link|profile)$/i, '').trim();
    }
    const line = cleanText(link, 500).split('\n').map((part) => part.trim()).find((part) => part);
    return line ? stripConnectionDegree(line) : '';
  }

  function relativeTimeNear(node, boundary) {
    let current = node;
    for (let depth = 0; current && current !== boundary && depth < 5; depth += 1) {
      const text = firstTextMatching(current, 'time, p, span', RELATIVE_TIME, 500);
      if (text) return text;
      current = current.parentElement;
    }
    return '';
  }

  // A social count: the node's count attribute, else its text, else a control
  // of the post that states the number.
  function engagementCount(root, selectors, attribute, pattern) {
    const node = firstNode(root, selectors);
    if (node) {
      const value = node.getAttribute(attribute);
      if (value) return value;
      const text = cleanText(node, 500);
      if (text) return text;
    }
    return firstTextMatching(root, 'a[href], button, [role="button"]', pattern, 500);
  }

  function postDetail() {
    const state = pageState();
    if (state.challenge_required) return failure('challenge_required');
    if (state.rate_limited) return failure('rate_limited');
    // A login wall is a gate, not a page still loading: a redirect to the
    // sign-in route, or a sign-in form where the post should be.
    if (state.login_required) return failure('login_required');
    if (!POST_PATH.test(path())) return failure('wrong_post_route');
    const root = postRoot();
    if (!root) return failure(state.login_gate_present ? 'login_required' : 'post_not_hydrated');
    const text = firstText(root, POST_BODY_SELECTORS, 20000);
    const link = firstNode(root, ['a[data-tracking-control-name*="feed-actor-name"]',
      '.update-components-actor__name a', '.feed-shared-actor__name a']) || queryOne(root, 'a[href*="/in/"]');
    const authorUrl = link ? linkedInUrl(link.getAttribute('href')) : '';
    const authorName = authorNameFromLink(link) || firstText(root, ['a[data-tracking-control-name*="feed-actor-name"]',
      '.update-components-actor__name span[aria-hidden="true"]', '.feed-shared-actor__name span[aria-hidden="true"]'],
    500);
    const published = relativeTimeNear(link, root) || firstText(root, ['time',
      '.update-components-actor__sub-description span[aria-hidden="true"]', '.feed-shared-actor__sub-description'],
    500);
    const engagement = {
      reactions: engagementCount(root, ['[data-id="social-actions__reactions"]',
        '.social-details-social-counts__reactions-count'], 'data-num-reactions', /\b\d[\d,.]*\s+reactions?\b/i),
      comments: engagementCount(root, ['[data-id="social-actions__comments"]',
        '.social-details-social-counts__comments'], 'data-num-comments', /\b\d[\d,.]*\s+comments?\b/i),
    };
    const media = postMedia(root);
    const url = canonicalPageUrl();
    const postId = activityId(url || location.href, root);
    if (POST_UNAVAILABLE_TEXT.test(cleanText(root, 5000))) return failure('post_unavailable', { post_id: postId });
    if (!postHasHydratedContent(root)) return failure('post_not_hydrated', { post_id: postId });
    return {
      ok: true,
      post_id: postId,
      activity_urn: root.getAttribute('data-activity-urn') || root.getAttribute('data-featured-activity-urn') ||
        root.getAttribute('data-urn') || '',
      url,
      author: { name: authorName, profile_id: profileIdFromUrl(authorUrl), url: authorUrl },
      text,
      has_media: media.length > 0,
      media,
      published_at: published,
      engagement,
      login_gate_present: state.login_gate_present,
    };
  }

  function commentNodes(root) {
    const scope = root && typeof root.querySelectorAll === 'function' ? root : document;
    const taken = new Set();
    const nodes = [];
    for (const selector of COMMENT_NODE_SELECTORS) {
      for (const node of queryAll(scope, selector)) {
        if (taken.has(node)) continue;
        taken.add(node);
        nodes.push(node);
      }
    }
    return nodes;
  }

  function commentLevel(node, root) {
    let lists = 0;
    for (let current = node.parentElement; current && current !== root; current = current.parentElement) {
      if (current.matches(COMMENT_NESTING)) lists += 1;
    }
    return lists * 1000 + Math.round(node.getBoundingClientRect().left / 12);
  }

  // The comments under one post root, replies nested under their parents.
  function commentsUnder(root, limitValue) {
    if (!root) return [];
    const limit = limitOf({ limit: limitValue }, 30);
    const kept = [];
    const seen = new Set();
    for (const node of commentNodes(root)) {
      if (kept.length >= limit) break;
      const link = firstNode(node, ['a[data-tracking-control-name*="comment_actor-name"]',
        '.comments-post-meta__name-text a', '.comments-comment-meta__description-container a[href*="/in/"]',
        'a[href*="/in/"]']);
      const authorUrl = link ? linkedInUrl(link.getAttribute('href')) : '';
      const author = (link && cleanText(link, 500)) ||
        firstText(node, ['.comments-post-meta__name-text', '.comments-comment-meta__description-title'], 500);
      const body = firstText(node, ['p.comment__text', '.comments-comment-item__main-content',
        '.comments-comment-item-content-body', '[data-test-id="comment-content"]'], 6000);
      if (!body) continue;
      const published = firstTextMatching(node, 'time, p, span', RELATIVE_TIME, 500) ||
        firstText(node, ['.comment__duration-since', 'time'], 500);
      const key = [authorUrl, author, published, body].join('|');
      if (seen.has(key)) continue;
      seen.add(key);
      kept.push({
        level: commentLevel(node, root),
        item: {
          comment_id: node.getAttribute('data-id') || node.getAttribute('data-urn') || '',
          author,
          author_id: profileIdFromUrl(authorUrl),
          author_url: authorUrl,
          text: body,
          published_at: published,
          reactions: firstText(node, ['.comment__reactions-count:not(.hidden)',
            '.comments-comment-social-bar__reactions-count'], 500),
          replies: [],
          position: kept.length,
        },
      });
    }
    const output = [];
    const stack = [];
    for (const entry of kept) {
      while (stack.length > 0 && stack[stack.length - 1].level >= entry.level) stack.pop();
      if (stack.length > 0) stack[stack.length - 1].item.replies.push(entry.item);
      else output.push(entry.item);
      stack.push(entry);
    }
    return output;
  }

  function comments(arg) {
    return commentsUnder(postRoot(), arg && arg.limit);
  }

  function commentTreeCount(items) {
    let count = 0;
    for (const item of items || []) count += 1 + commentTreeCount(item.replies);
    return count;
  }

  async function scrollComments() {
    const root = postRoot();
    if (!root) return failure('post_not_hydrated');
    const before = commentTreeCount(commentsUnder(root, 100));
    let clicked = 0;
    for (const control of queryAll(root, 'button, [role="button"]')) {
      if (clicked >= 6) break;
      if (!visible(control) || control.disabled) continue;
      const label = cleanText((control.innerText || '') + ' ' + (control.getAttribute('aria-label') || ''), 500);
      if (!MORE_COMMENTS.test(label) && !MORE_REPLIES.test(label)) continue;
      await browserAction(() => control.click());
      clicked += 1;
    }
    const nodes = commentNodes(root);
    if (nodes.length > 0) {
      const last = nodes[nodes.length - 1];
      await browserAction(() => last.scrollIntoView({ block: 'end', behavior: 'instant' }));
    }
    await new Promise((resolve) => setTimeout(resolve, 450));
    const after = commentTreeCount(commentsUnder(root, 100));
    return { ok: true, url: location.href, before, after, clicked, grew: after > before,
      at_end: clicked === 0 && after === before };
  }

  // ---- the comment action's reads ----
  // They only find and measure; the host does every click and key press.

  const COMMENT_ROOT_SELECTORS = ['article[data-activity-urn]', 'article[data-featured-activity-urn]',
    'main article.feed-shared-update-v2', 'main [data-urn^="urn:li:activity:"]', 'main article',
    'main [role="listitem"]'];
  const COMMENT_EDITOR_SELECTOR = '.comments-comment-box-comment__text-editor, ' +
    '.ql-editor[contenteditable="true"], [contenteditable="true"][role="textbox"], textarea';
  const COMMENT_EDITOR_LABEL = /(comment|add a comment|发表评论|添加评论|评论)/i;
  const COMMENT_SUBMIT_LABEL = /^(comment|post|publish|send|评论|发表|发布|发送)$/i;

  function argText(arg, key) {
    const value = arg && typeof arg === 'object' ? arg[key] : undefined;
    return typeof value === 'string' || typeof value === 'number' ? String(value) : '';
  }

  // The one post root carrying the expected activity id; none when no root or
  // several roots carry it.
  function commentRoot(arg) {
    const expected = cleanText(argText(arg, 'post_id'), 200) || cleanText(argText(arg, 'id'), 200);
    if (!expected) return null;
    const found = [];
    for (const selector of COMMENT_ROOT_SELECTORS) {
      for (const element of queryAll(document, selector)) {
        if (!found.includes(element) && activityIdFromRoot(element) === expected) found.push(element);
      }
    }
    return found.length === 1 ? found[0] : null;
  }

  function commentEditor(arg) {
    const root = commentRoot(arg);
    if (!root) return null;
    const candidates = queryAll(root, COMMENT_EDITOR_SELECTOR).filter((element) => visible(element) &&
      !element.disabled && element.getAttribute('aria-disabled') !== 'true' && element.readOnly !== true &&
      element.getAttribute('aria-readonly') !== 'true');
    const labelled = candidates.filter((element) => COMMENT_EDITOR_LABEL.test([element.getAttribute('aria-label'),
      element.getAttribute('data-placeholder'), element.getAttribute('placeholder')].map((v) => v || '').join(' ')));
    const pool = labelled.length > 0 ? labelled : candidates;
    return pool.length === 1 ? pool[0] : null;
  }

  function editableText(element, maximum) {
    if (!element) return '';
    let text = '';
    if (typeof element.value === 'string') text = element.value;
    else if (typeof element.innerText === 'string') text = element.innerText;
    else text = element.textContent || '';
    text = text.replace(/\r\n/g, '\n');
    const max = maximum || DEFAULT_TEXT_LIMIT;
    return text.length > max ? text.slice(0, max) : text;
  }

  function commentEditorTarget(arg) {
    const root = commentRoot(arg);
    const editor = root ? commentEditor(arg) : null;
    if (!editor) return { ok: false, status: 'comment_editor_not_found' };
    const point = ownedClickPoint(editor);
    if (!point) return { ok: false, status: 'comment_editor_obscured' };
    return Object.assign({ ok: true, status: 'comment_editor_ready', post_id: activityIdFromRoot(root),
      hit_owned: true }, point);
  }

  function commentDraftState(arg) {
    const root = commentRoot(arg);
    const editor = root ? commentEditor(arg) : null;
    if (!editor) return { ok: false, status: 'comment_editor_not_found', value: '' };
    const active = document.activeElement;
    return {
      ok: true,
      status: 'comment_editor_ready',
      post_id: activityIdFromRoot(root),
      focused: Boolean(active) && (active === editor || editor.contains(active)),
      value: editableText(editor, 10000),
    };
  }

  function commentSubmitTarget(arg) {
    const root = commentRoot(arg);
    const editor = root ? commentEditor(arg) : null;
    if (!editor) return { ok: false, status: 'comment_editor_not_found' };
    let control = null;
    let scope = editor.parentElement;
    for (let depth = 0; scope && scope !== root && depth < 8; depth += 1, scope = scope.parentElement) {
      const found = queryAll(scope, 'button, [role="button"]').filter((element) => visible(element) &&
        COMMENT_SUBMIT_LABEL.test(cleanText(element, 100)));
      if (found.length > 1) return { ok: false, status: 'ambiguous_comment_submit' };
      if (found.length === 1) {
        control = found[0];
        break;
      }
    }
    if (!control || !inViewport(control)) return { ok: false, status: 'comment_submit_not_found' };
    const point = ownedClickPoint(control);
    const owned = Boolean(point);
    const disabled = control.disabled === true || control.getAttribute('aria-disabled') === 'true' ||
      (control.getAttribute('class') || '').includes('disabled');
    let status = 'comment_submit_obscured';
    if (disabled) status = 'comment_submit_disabled';
    else if (owned) status = 'comment_submit_ready';
    return Object.assign({ ok: !disabled && owned, status, post_id: activityIdFromRoot(root),
      text: cleanText(control, 100), disabled, hit_owned: owned }, point || elementCenter(control));
  }

  function currentCommentActor() {
    const records = new Map();
    for (const link of queryAll(document, 'nav a[href*="/in/"], header a[href*="/in/"], ' +
      '.global-nav__me a[href*="/in/"], a[data-control-name="identity_welcome_message"][href*="/in/"]')) {
      if (!visible(link)) continue;
      const id = profileIdFromUrl(link.href);
      if (!id) continue;
      const name = cleanText(link.getAttribute('aria-label') || '', 500) || cleanText(link, 500) || id;
      records.set(id, { id, display_name: name });
    }
    return records.size === 1 ? Array.from(records.values())[0] : null;
  }

  function renderedCommentState(arg) {
    const expected = cleanText(argText(arg, 'text'), 10000);
    if (!expected) return { ok: false, status: 'invalid_comment_text', visible: false, count: 0 };
    const root = commentRoot(arg);
    if (!root) return { ok: false, status: 'wrong_post', visible: false, count: 0 };
    const actor = currentCommentActor();
    if (!actor) return { ok: false, status: 'current_user_unknown', visible: false, count: 0, ids: [] };
    // The comments of the verified post itself, not of the page's first post.
    const flat = [];
    const walk = (items) => {
      for (const item of items) {
        flat.push(item);
        walk(item.replies || []);
      }
    };
    walk(commentsUnder(root, 100));
    const exact = flat.filter((item) => cleanText(item.text, 10000) === expected);
    const matches = exact.filter((item) => item.author_id === actor.id && item.comment_id);
    return {
      ok: true,
      status: matches.length > 0 ? 'comment_visible' : 'comment_not_visible',
      visible: matches.length > 0,
      count: matches.length,
      total_exact_count: exact.length,
      ids: matches.map((item) => item.comment_id),
      actor,
      post_id: activityIdFromRoot(root),
    };
  }

  window.NorvaLinkedInPageScripts = Object.freeze({
    pageState,
    searchState,
    searchResults,
    scrollResults,
    profileDetail,
    profileHistory,
    companyDetail,
    companyPeople,
    relatedPeople,
    postDetail,
    comments,
    scrollComments,
    commentEditorTarget,
    commentDraftState,
    commentSubmitTarget,
    renderedCommentState,
  });
})();
