// Page-side half of the TikTok tools. Installed once per document for the
// reading tools and evaluated in full for every action; installs
// window.NorvaTikTokPageScripts. The callables read the page's
// embedded state (#SIGI_STATE, #__UNIVERSAL_DATA_FOR_REHYDRATION__), the
// rendered DOM and its meta tags; they never click, and answer with empty or
// false members rather than throwing.
(() => {
  // Steps that change the page run through the paced-action hook when the
  // program is a paced action, else directly.
  const browserAction = typeof norvaAction === 'function' ? norvaAction : async (step) => step();

  const SITE_DOMAIN = 'tiktok.com';
  // TikTok's media CDN domains, its operator's storage and CDN domains, and
  // the commercial CDN it also serves from.
  const MEDIA_HOST_SUFFIXES = ["tiktokcdn.com", "tiktokcdn-us.com", "tiktokv.com", "byteoversea.com", "ibytedtos.com", "muscdn.com", "akamaized.net"];
  const PLAY_FILE_PATTERN = /mime_type=video|\.mp4(?:[?#]|$)|\/video\/tos\//i;
  const TIMELINE_MEDIA_PATTERN = /mime_type=video_mp4|\.mp4(?:[?#]|$)|\/video\/tos\//i;

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const asText = (value) => (value === undefined || value === null ? '' : String(value));
  const argsOf = (args) => (isObject(args) ? args : {});

  const text = (node) => {
    if (!node) return '';
    const raw = node.innerText || node.textContent || '';
    return String(raw).replace(/\s+/g, ' ').trim();
  };

  const firstVisible = (selectors, root) => {
    const scope = root || document;
    for (const selector of selectors) {
      let nodes = [];
      try {
        nodes = scope.querySelectorAll(selector);
      } catch (_) {
        continue;
      }
      for (const node of nodes) {
        if (visible(node)) return node;
      }
    }
    return null;
  };

  const metaContent = (name) => {
    for (const meta of document.querySelectorAll('meta')) {
      if (meta.getAttribute('property') === name || meta.getAttribute('name') === name) {
        return (meta.getAttribute('content') || '').trim();
      }
    }
    return '';
  };

  const videoIdFromUrl = (url) => {
    const match = /\/(?:video|player\/v1)\/([^/?#]+)/.exec(asText(url));
    return match ? match[1] : '';
  };

  const handleFromUrl = (url) => {
    const match = /\/@([^/?#]+)/.exec(asText(url));
    if (!match) return '';
    try {
      return decodeURIComponent(match[1]);
    } catch (_) {
      return '';
    }
  };

  // Whole seconds, to the nearest one: "1:05" is 65, "1.5" is 2. A
  // fractional count would make the tile's record unreadable.
  const durationSeconds = (raw) => {
    const trimmed = asText(raw).trim();
    if (!trimmed) return 0;
    let total = 0;
    for (const part of trimmed.split(':')) {
      const value = Number(part);
      if (!Number.isFinite(value)) return 0;
      total = total * 60 + value;
    }
    return Math.round(total);
  };

  const parseJsonScript = (selector) => {
    const node = document.querySelector(selector);
    if (!node) return null;
    try {
      const raw = node.textContent || '';
      return raw.trim() ? JSON.parse(raw) : {};
    } catch (_) {
      return null;
    }
  };

  const defaultScope = () => {
    const data = parseJsonScript('#__UNIVERSAL_DATA_FOR_REHYDRATION__');
    return isObject(data) && isObject(data.__DEFAULT_SCOPE__) ? data.__DEFAULT_SCOPE__ : null;
  };

  const initialUser = (handle) => {
    const scope = defaultScope();
    const detail = scope && isObject(scope['webapp.user-detail']) ? scope['webapp.user-detail'] : null;
    const info = detail && isObject(detail.userInfo) ? detail.userInfo : null;
    const wanted = asText(handle).toLowerCase();
    const uniqueId = info && isObject(info.user) ? asText(info.user.uniqueId) : '';
    if (info && wanted && uniqueId && uniqueId.toLowerCase() === wanted) return info;
    return {};
  };

  const initialVideo = (videoId) => {
    const id = asText(videoId);
    const sigi = parseJsonScript('#SIGI_STATE');
    if (id && isObject(sigi) && isObject(sigi.ItemModule) && isObject(sigi.ItemModule[id])) {
      return sigi.ItemModule[id];
    }
    const scope = defaultScope();
    const detail = scope && isObject(scope['webapp.video-detail']) ? scope['webapp.video-detail'] : null;
    const item = detail && isObject(detail.itemInfo) && isObject(detail.itemInfo.itemStruct) ? detail.itemInfo.itemStruct : null;
    if (item && asText(item.id) === id) return item;
    return null;
  };

  const bodyText = () => text(document.body);

  const challengeRequired = () => {
    if (firstVisible(['#captcha-verify-container', '.verify-captcha', '[class*="captcha"]', '[data-e2e*="captcha"]'])) {
      return true;
    }
    return /drag the slider to fit the puzzle|complete the puzzle to continue|安全验证|拖动滑块|验证码/i.test(bodyText());
  };

  const loginBlocked = (hasContent) => {
    const dialog = firstVisible(['[role="dialog"]', '[data-e2e="login-modal"]', '[class*="login-modal"]', '[class*="LoginModal"]']);
    const visibleGate = !!dialog && /log in|sign up|phone|email|登录|注册/i.test(text(dialog));
    const explicitGate = /log in to (?:continue|watch|view)|sign in to (?:continue|watch|view)|登录后(?:查看|继续|浏览)/i.test(bodyText());
    return visibleGate || (explicitGate && !hasContent);
  };

  const authenticated = () => !!firstVisible(['[data-e2e="profile-icon"]', '[data-e2e="nav-profile"]']);

  const hasUsefulBody = () =>
    bodyText().length > 20 || !!document.querySelector('a[href], video, input, main');

  const CARD_SELECTOR = '[data-e2e="search-card-video"], [data-e2e="user-post-item"], [data-e2e="recommend-list-item-container"]';
  const VIDEO_LINK_SELECTOR = 'a[href*="/video/"]';

  const cardLink = (el) => (el.matches(VIDEO_LINK_SELECTOR) ? el : el.querySelector(VIDEO_LINK_SELECTOR));

  const cardNodes = (root) => {
    const scope = root || document;
    const cards = [];
    const taken = new Set();
    for (const el of scope.querySelectorAll(`${CARD_SELECTOR}, ${VIDEO_LINK_SELECTOR}`)) {
      const link = cardLink(el);
      if (!link) continue;
      const card = el.closest(CARD_SELECTOR) || link || el;
      if (taken.has(card) || !visible(card)) continue;
      taken.add(card);
      cards.push(card);
    }
    return cards;
  };

  const mediaUrlValue = (value) => {
    if (typeof value === 'string') return value.trim();
    if (isObject(value)) {
      const list = value.UrlList || value.urlList || value.url_list;
      if (Array.isArray(list)) {
        for (const entry of list) {
          if (typeof entry === 'string' && entry.trim()) return entry.trim();
        }
      }
      if (typeof value.url === 'string') return value.url.trim();
    }
    return '';
  };

  const httpsUrl = (raw) => {
    const value = mediaUrlValue(raw);
    if (!value || /^(data|blob):/i.test(value)) return '';
    try {
      const url = new URL(value, location.href);
      return url.protocol === 'https:' ? url.href : '';
    } catch (_) {
      return '';
    }
  };

  const hostWithin = (host, domain) => host === domain || host.endsWith('.' + domain);

  const allowedMediaUrl = (raw) => {
    try {
      const value = mediaUrlValue(raw);
      if (!value || /^(data|blob):/i.test(value)) return '';
      const url = new URL(value, location.href);
      if (url.protocol !== 'https:' || url.username || url.password || url.port) return '';
      if (url.pathname.toLowerCase().endsWith('.m3u8')) return '';
      const host = url.hostname.toLowerCase();
      if (MEDIA_HOST_SUFFIXES.some((suffix) => hostWithin(host, suffix))) return url.href;
      // Play files also live on the site's own hosts; its pages do not.
      if (hostWithin(host, SITE_DOMAIN) && PLAY_FILE_PATTERN.test(url.pathname + url.search)) return url.href;
      return '';
    } catch (_) {
      return '';
    }
  };

  const playUrlFromItem = (item) => {
    const video = item && isObject(item.video) ? item.video : {};
    let raw = mediaUrlValue(video.playAddr) || mediaUrlValue(video.downloadAddr) || mediaUrlValue(video.playApi);
    if (!raw && Array.isArray(video.bitrateInfo)) {
      for (const entry of video.bitrateInfo) {
        const first = entry && entry.PlayAddr && Array.isArray(entry.PlayAddr.UrlList) ? entry.PlayAddr.UrlList[0] : '';
        if (first) {
          raw = first;
          break;
        }
      }
    }
    return allowedMediaUrl(raw);
  };

  const coverUrlFromItem = (item) => {
    const video = item && isObject(item.video) ? item.video : {};
    for (const raw of [video.cover, video.originCover, video.dynamicCover, video.zoomCover, item && item.cover]) {
      const url = httpsUrl(raw);
      if (url) return url;
    }
    return '';
  };

  const embeddedMedia = () => {
    const play = new Map();
    const cover = new Map();
    const remember = (item) => {
      if (!isObject(item)) return;
      const id = asText(item.id !== undefined && item.id !== null ? item.id : item.video_id);
      if (!id) return;
      const playUrl = playUrlFromItem(item);
      if (playUrl && !play.has(id)) play.set(id, playUrl);
      const coverUrl = coverUrlFromItem(item);
      if (coverUrl && !cover.has(id)) cover.set(id, coverUrl);
    };
    const sigi = parseJsonScript('#SIGI_STATE');
    if (isObject(sigi) && isObject(sigi.ItemModule)) Object.values(sigi.ItemModule).forEach(remember);
    const walk = (node, depth) => {
      if (depth > 6 || node === null || typeof node !== 'object') return;
      if (Array.isArray(node)) {
        if (node.length > 400) return;
        for (const element of node) walk(element, depth + 1);
        return;
      }
      if ('video' in node && ('id' in node || 'video_id' in node)) remember(node);
      const keys = Object.keys(node);
      if (keys.length > 80) return;
      for (const key of keys) walk(node[key], depth + 1);
    };
    walk(defaultScope(), 0);
    return { play, cover };
  };

  const reactItem = (card, videoId) => {
    let holder = null;
    let key = '';
    for (let el = card, hops = 0; el && hops <= 7 && !holder; el = el.parentElement, hops += 1) {
      for (const name of Object.keys(el)) {
        if (name.startsWith('__reactFiber$') || name.startsWith('__reactInternalInstance$')) {
          holder = el;
          key = name;
          break;
        }
      }
    }
    if (!holder) return null;
    const wanted = asText(videoId);
    const queue = [holder[key]];
    const seen = new Set();
    while (queue.length && seen.size < 400) {
      const node = queue.shift();
      if (!node || typeof node !== 'object' || seen.has(node)) continue;
      seen.add(node);
      const props = node.memoizedProps;
      if (isObject(props)) {
        for (const candidate of [props.item, props.data, props.videoData]) {
          if (isObject(candidate) && 'video' in candidate) {
            const id = asText(candidate.id !== undefined && candidate.id !== null ? candidate.id : candidate.video_id);
            if (id === wanted) return candidate;
          }
        }
      }
      if (node.return) queue.unshift(node.return);
      if (node.child) queue.push(node.child);
      if (node.sibling) queue.push(node.sibling);
    }
    return null;
  };

  const coverFromCard = (card) => {
    const urls = [];
    const add = (raw) => {
      const url = httpsUrl(raw);
      if (url && !urls.includes(url)) urls.push(url);
    };
    for (const el of card.querySelectorAll('img, source')) {
      add(el.currentSrc);
      add(el.getAttribute('src'));
      add(el.getAttribute('data-src'));
      const srcset = el.getAttribute('srcset') || '';
      for (const part of srcset.split(',')) add(part.trim().split(/\s+/)[0]);
    }
    for (const el of card.querySelectorAll('[style*="background"]')) {
      const match = /url\((['"]?)(https:[^)'"]+)\1\)/i.exec(el.getAttribute('style') || '');
      if (match) add(match[2]);
    }
    return urls[0] || '';
  };

  const cardMedia = (card, videoId) => {
    const item = reactItem(card, videoId);
    const video = item && isObject(item.video) ? item.video : {};
    const zoom = isObject(video.zoomCover) ? video.zoomCover : {};
    const candidates = [video.cover, video.originCover, zoom['720'], zoom['480'], zoom['960'], zoom['240'], video.dynamicCover]
      .map(httpsUrl)
      .filter(Boolean);
    const fromCard = coverFromCard(card);
    if (fromCard) candidates.push(fromCard);
    // A cover whose signature holds an encoded slash does not load in the
    // desktop web view.
    const cover = candidates.find((url) => !/%2F/i.test(url)) || candidates[0] || '';
    return { cover, play: playUrlFromItem({ video }) };
  };

  const pageState = () => {
    const hasVideo = !!document.querySelector('video, [data-e2e="browse-video"]');
    const cards = cardNodes();
    const loginRequired = loginBlocked(hasVideo || cards.length > 0);
    return {
      ok: true,
      site: 'tiktok',
      url: location.href,
      title: document.title,
      ready_state: document.readyState,
      body_text_len: bodyText().length,
      blank_or_throttled: document.readyState === 'loading' || !hasUsefulBody(),
      authenticated: authenticated() && !loginRequired,
      login_required: loginRequired,
      challenge_required: challengeRequired(),
      has_video: hasVideo,
      card_count: cards.length,
    };
  };

  const videoCards = (args) => {
    const options = argsOf(args);
    let limit = Number(options.limit);
    if (!Number.isFinite(limit) || limit === 0) limit = 30;
    limit = Math.max(1, Math.floor(limit));
    const expected = asText(options.author_id).replace(/^@/, '').trim().toLowerCase();
    const viewportOnly = options.viewport_only === true;
    const scope = options.root instanceof Element ? options.root : document;
    const media = embeddedMedia();
    const out = [];
    const seen = new Set();
    for (const card of cardNodes(scope)) {
      if (viewportOnly && !inViewport(card)) continue;
      const link = cardLink(card);
      const url = normUrl(link ? link.href || link.getAttribute('href') : '');
      const videoId = videoIdFromUrl(url);
      if (!videoId || seen.has(videoId)) continue;
      seen.add(videoId);
      const authorLink = Array.from(card.querySelectorAll('a')).find((a) => {
        const href = a.getAttribute('href') || '';
        return (href.startsWith('/@') || href.includes(`${SITE_DOMAIN}/@`)) && !href.includes('/video/');
      });
      const authorUrl = authorLink ? normUrl(authorLink.getAttribute('href')) : '';
      const handle = handleFromUrl(authorUrl || url);
      const profileUrl = handle ? normUrl('/@' + handle) : '';
      if (expected && handle.toLowerCase() !== expected) continue;
      const desc = text(card.querySelector('[data-e2e="search-card-desc"], [data-e2e="video-desc"], [class*="Desc"]'));
      const durationText = text(card.querySelector('[data-e2e="video-duration"], time, [class*="Duration"]'));
      const own = cardMedia(card, videoId);
      const player = card.querySelector('video');
      const image = card.querySelector('img');
      out.push({
        video_id: videoId,
        url,
        title: desc || (image ? image.getAttribute('alt') || '' : '') || text(card),
        author: text(authorLink) || handle,
        author_id: handle,
        author_url: profileUrl,
        likes: text(card.querySelector('[data-e2e="like-count"], [data-e2e="search-card-like-container"]')),
        comments: text(card.querySelector('[data-e2e="comment-count"]')),
        shares: text(card.querySelector('[data-e2e="share-count"]')),
        views: text(card.querySelector('[data-e2e="video-views"], [class*="VideoViews"]')),
        cover_url: own.cover || media.cover.get(videoId) || '',
        video_url: own.play || media.play.get(videoId) || (player ? allowedMediaUrl(player.currentSrc || player.getAttribute('src') || '') : ''),
        duration_seconds: durationSeconds(durationText),
        position: out.length,
      });
      if (out.length >= limit) break;
    }
    return out;
  };

  const searchState = (args) => {
    const query = asText(argsOf(args).query).trim();
    const box = firstVisible(['input[data-e2e="search-user-input"]', 'input[type="search"]', 'input[placeholder*="Search" i]', 'input[aria-label*="Search" i]']);
    const visibleQuery = box ? asText(box.value).trim() : '';
    const queryVisible = !query || visibleQuery.localeCompare(query, undefined, { sensitivity: 'accent' }) === 0;
    const cardCount = videoCards({ limit: 3 }).length;
    const empty = firstVisible(['[data-e2e="search-no-results"]', '[class*="SearchNoResult"]', '[class*="NoResult"]', '[class*="EmptyState"]']);
    const errorTitle = firstVisible(['[data-e2e="search-error-title"]', '[class*="SearchError"] h2']);
    const errorDesc = firstVisible(['[data-e2e="search-error-desc"]', '[class*="SearchError"] p']);
    const titleText = text(errorTitle);
    const descText = text(errorDesc);
    let searchError = null;
    if (cardCount === 0 && titleText &&
        (errorTitle.matches('[data-e2e="search-error-title"]') ||
         /something went wrong|couldn['’]t load|try again|server error|搜索失败|加载失败/i.test(`${titleText} ${descText}`))) {
      searchError = { title: titleText, description: descText };
    }
    return {
      ok: true,
      site: 'tiktok',
      url: location.href,
      title: document.title,
      ready_state: document.readyState,
      query,
      query_visible: queryVisible,
      visible_query: visibleQuery,
      card_count: cardCount,
      blank_or_throttled: document.readyState === 'loading' || !hasUsefulBody(),
      login_required: loginBlocked(cardCount > 0),
      challenge_required: challengeRequired(),
      reason: searchError ? 'search_unavailable' : '',
      search_error: searchError,
      has_no_results: cardCount === 0 && !!empty && /no results found|couldn't find|try another search|暂无结果|没有找到/i.test(text(empty)),
    };
  };

  // The element the feed scrolls in: the nearest ancestor of its last card
  // (else of its grid) that scrolls vertically and holds more than it shows,
  // else the page. Feeds often live in a pane of their own whose class names
  // say nothing of scrolling.
  const feedScroller = () => {
    const cards = cardNodes();
    const start = cards.length > 0 ? cards[cards.length - 1] :
      document.querySelector('[data-e2e="user-post-item-list"], main');
    return verticalScroller(start);
  };

  const scrollFeed = (args) => {
    const options = argsOf(args);
    const cardCount = () => videoCards({ limit: 999 }).length;
    const scroller = feedScroller();
    const page = document.scrollingElement || document.documentElement;
    const target = scroller || page;
    const position = () => target.scrollTop;
    if (options.to_top === true) {
      window.scrollTo(0, 0);
      for (const el of new Set([scroller, page, document.body])) {
        if (!el) continue;
        el.scrollTop = 0;
        el.scrollLeft = 0;
      }
      return { ok: true, delta: 0, y: position(), moved: false, container: scroller ? 'element' : 'page', card_count: cardCount() };
    }
    const height = scroller ? scroller.clientHeight : innerHeight;
    const delta = options.nudge_up === true ? -Math.floor(height * 0.35) : Math.floor(height * 0.85);
    const before = position();
    target.scrollBy({ top: delta, behavior: 'instant' });
    const y = position();
    const cards = cardNodes();
    return {
      ok: true,
      delta,
      y,
      moved: y !== before,
      end_shown: endShown(cards[cards.length - 1]),
      container: scroller ? 'element' : 'page',
      card_count: cardCount(),
    };
  };

  const authorState = () => {
    const handle = handleFromUrl(location.href);
    const info = initialUser(handle);
    const titleNode = firstVisible(['[data-e2e="user-title"]']);
    const subtitleNode = firstVisible(['[data-e2e="user-subtitle"]']);
    const subtitle = text(subtitleNode).replace(/^@/, '').trim();
    const domIdentity = !!text(titleNode) && !!subtitle && !!handle && subtitle.toLowerCase() === handle.toLowerCase();
    const hasProfile = isObject(info.user) || domIdentity;
    return {
      ok: !!handle && hasProfile,
      site: 'tiktok',
      state: handle ? 'author_profile' : 'other',
      author_id: handle,
      author_internal_id: isObject(info.user) ? asText(info.user.id) : '',
      handle,
      url: location.href,
      ready_state: document.readyState,
      login_required: loginBlocked(hasProfile),
      challenge_required: challengeRequired(),
      unavailable: !hasProfile && /couldn't find this account|account not found|page not available|找不到此账号/i.test(bodyText()),
    };
  };

  const profileStatistic = (embedded, selector, pattern) => {
    if (embedded !== undefined && embedded !== null && Number(embedded) !== 0 && asText(embedded) !== '') {
      return asText(embedded);
    }
    const node = firstVisible([selector]);
    if (node) return text(node);
    const match = pattern.exec(bodyText());
    return match ? match[1] : '';
  };

  const authorProfile = (args) => {
    const options = argsOf(args);
    const state = authorState();
    if (!state.ok) return { ok: false, reason: 'not_author_profile', state };
    const info = initialUser(state.handle);
    const user = isObject(info.user) ? info.user : {};
    const stats = isObject(info.stats) ? info.stats : {};
    const grid = firstVisible(['[data-e2e="user-post-item-list"]', '[data-e2e="user-post-list"]', 'main']);
    const handle = asText(user.uniqueId) || state.handle;
    let limit = Number(options.limit);
    if (!Number.isFinite(limit) || limit === 0) limit = 20;
    limit = Math.max(1, Math.floor(limit));
    const videoCount = stats.videoCount !== undefined && Number(stats.videoCount) !== 0 ? asText(stats.videoCount) : '';
    return {
      entity_type: 'author',
      platform: 'tiktok',
      author_id: handle,
      author_internal_id: asText(user.id) || state.author_internal_id,
      display_name: asText(user.nickname) || text(firstVisible(['[data-e2e="user-title"]', 'main h1'])),
      handle,
      url: location.href,
      bio: asText(user.signature) || text(firstVisible(['[data-e2e="user-bio"]', '[class*="ShareDesc"]'])) || metaContent('description'),
      verified: !!user.verified || !!document.querySelector('[data-e2e="verified-badge"], [class*="VerifiedBadge"]'),
      followers: profileStatistic(stats.followerCount, '[data-e2e="followers-count"]', /([0-9.,]+[KMB]?)\s+Followers/i),
      following: profileStatistic(stats.followingCount, '[data-e2e="following-count"]', /([0-9.,]+[KMB]?)\s+Following/i),
      likes: profileStatistic(stats.heartCount !== undefined ? stats.heartCount : stats.heart, '[data-e2e="likes-count"]', /([0-9.,]+[KMB]?)\s+Likes/i),
      video_count: videoCount,
      video_cards: grid ? videoCards({ limit, root: grid, author_id: handle, viewport_only: options.viewport_only === true }) : [],
    };
  };

  // ---- one post and its comments ----

  const breadcrumbAuthor = () => {
    const none = { name: '', handle: '', url: '' };
    const videoId = videoIdFromUrl(location.href);
    if (!videoId) return none;
    for (const script of document.querySelectorAll('script[type="application/ld+json"]')) {
      let parsed;
      try {
        parsed = JSON.parse(script.textContent || '');
      } catch (_) {
        continue;
      }
      for (const doc of Array.isArray(parsed) ? parsed : [parsed]) {
        if (!isObject(doc) || doc['@type'] !== 'BreadcrumbList' || !Array.isArray(doc.itemListElement)) continue;
        const entries = doc.itemListElement.filter(isObject);
        const itemUrl = (entry) => (isObject(entry.item) ? asText(entry.item['@id'] || entry.item.url) : '');
        if (!entries.some((entry) => videoIdFromUrl(itemUrl(entry)) === videoId)) continue;
        const authorEntry = entries.find((entry) => Number(entry.position) === 2);
        if (!authorEntry) continue;
        const handle = handleFromUrl(normUrl(itemUrl(authorEntry)));
        if (!handle) continue;
        const rawName = asText((isObject(authorEntry.item) && authorEntry.item.name) || authorEntry.name);
        return {
          name: rawName.replace(/\s*\(@[^)]+\)\s*\|\s*TikTok.*$/i, '').trim(),
          handle,
          url: normUrl('/@' + handle),
        };
      }
    }
    return none;
  };

  const createdAt = (value) => {
    try {
      const seconds = Number(value);
      if (!Number.isFinite(seconds) || !(seconds > 0)) return '';
      return new Date(seconds * 1000).toISOString();
    } catch (_) {
      return '';
    }
  };

  // The page's one visible video element; none when zero or several show.
  const playerElement = () => {
    const shown = Array.from(document.querySelectorAll('video')).filter(visible);
    return shown.length === 1 ? shown[0] : null;
  };

  const playerSource = (player) => {
    if (!player) return '';
    const source = player.querySelector('source');
    return player.currentSrc || player.getAttribute('src') || (source ? source.getAttribute('src') || '' : '');
  };

  const collectVideoInfo = (player, stateVideo, cover) => {
    const candidates = [];
    const add = (raw, source) => {
      const url = allowedMediaUrl(raw);
      if (url && !candidates.some((candidate) => candidate.url === url)) candidates.push({ url, source });
    };
    const media = stateVideo && isObject(stateVideo.video) ? stateVideo.video : {};
    add(media.playAddr, 'initial_state.playAddr');
    add(media.downloadAddr, 'initial_state.downloadAddr');
    if (Array.isArray(media.bitrateInfo)) {
      for (const entry of media.bitrateInfo) {
        const first = entry && entry.PlayAddr && Array.isArray(entry.PlayAddr.UrlList) ? entry.PlayAddr.UrlList[0] : '';
        add(first, 'initial_state.bitrate');
      }
    }
    if (player) {
      add(player.currentSrc, 'video.currentSrc');
      add(player.getAttribute('src'), 'video.src');
      for (const source of player.querySelectorAll('source')) add(source.src || source.getAttribute('src'), 'source');
    }
    try {
      for (const entry of performance.getEntriesByType('resource')) {
        if (TIMELINE_MEDIA_PATTERN.test(entry.name)) add(entry.name, 'performance.resource');
      }
    } catch (_) {
      // No timeline: nothing to add.
    }
    add(metaContent('og:video'), 'meta.og:video');
    add(metaContent('og:video:url'), 'meta.og:video:url');
    const resolved = candidates.find((candidate) => /^https?:/i.test(candidate.url) && !/^blob:/i.test(candidate.url));
    return {
      url: candidates.length ? candidates[0].url : '',
      resolved_url: resolved ? resolved.url : '',
      poster_url: cover,
      source_urls: candidates.map((candidate) => candidate.url),
      candidates,
    };
  };

  const videoState = () => {
    const videoId = videoIdFromUrl(location.href);
    const stateVideo = initialVideo(videoId);
    const player = playerElement();
    const canvas = firstVisible(['[role="region"][aria-roledescription="video player"]', '[aria-label="TikTok video player"]']);
    const hasVideo = !!stateVideo || (!!player && (!!playerSource(player) || player.readyState > 0)) || !!canvas;
    const detailText =
      text(firstVisible(['[data-e2e="browse-video-desc"]', '[data-e2e="browse-username"]', '[data-e2e="video-desc"]'])) ||
      metaContent('og:description');
    const metaId = videoIdFromUrl(metaContent('og:url'));
    const author = breadcrumbAuthor();
    const identityHydrated = !!stateVideo || (!!videoId && metaId === videoId) || !!author.handle;
    const detailPresent = identityHydrated && (!!stateVideo || (hasVideo && (!!detailText || !!author.handle)));
    const unavailableNode = firstVisible([
      '[data-e2e="video-unavailable"]', '[data-e2e="browse-video-error"]', '[data-e2e="video-error"]',
      'main [role="status"]', 'main [role="alert"]', 'main h1', 'main h2',
    ]);
    return {
      ok: !!videoId && detailPresent,
      site: 'tiktok',
      state: videoId ? 'video_detail' : 'other',
      video_id: videoId,
      url: location.href,
      ready_state: document.readyState,
      login_required: loginBlocked(hasVideo),
      challenge_required: challengeRequired(),
      unavailable: /video currently unavailable|couldn't find this video|video has been removed|not available in your country|视频不可用|已删除/i.test(text(unavailableNode)),
      has_video: hasVideo,
      identity_hydrated: identityHydrated,
    };
  };

  const countText = (value, selectors, keepZero) => {
    if (value !== undefined && value !== null && (keepZero || Number(value) !== 0)) return asText(value);
    return text(firstVisible(selectors));
  };

  const videoDetail = () => {
    const state = videoState();
    if (!state.ok) return { ok: false, reason: 'not_video_detail', state };
    const stateVideo = initialVideo(state.video_id) || {};
    const stats = isObject(stateVideo.stats) ? stateVideo.stats : {};
    const stateAuthor = stateVideo.author !== undefined && stateVideo.author !== null ? stateVideo.author : '';
    const media = isObject(stateVideo.video) ? stateVideo.video : {};
    const player = playerElement();
    const authorLink = firstVisible([
      'a[aria-label*="profile on TikTok"][href*="/@"]', '[data-e2e="browse-username"] a[href*="/@"]',
      'a[data-e2e="browse-user-avatar"]', 'a[href*="/@"]',
    ]);
    const authorUrl = authorLink ? normUrl(authorLink.getAttribute('href')) : '';
    const structured = breadcrumbAuthor();
    const handle =
      (isObject(stateAuthor) ? asText(stateAuthor.uniqueId) : '') ||
      (typeof stateAuthor === 'string' ? stateAuthor : '') ||
      structured.handle ||
      handleFromUrl(authorUrl);
    const canonicalAuthorUrl = handle ? normUrl('/@' + handle) : '';
    const description =
      asText(stateVideo.desc) ||
      text(firstVisible(['[data-e2e="browse-video-desc"]', '[data-e2e="video-desc"]', '[class*="DivVideoInfo"]'])) ||
      metaContent('og:description') ||
      metaContent('description');
    const coverImage = firstVisible(['img[alt="Video Cover"]', '[aria-label="TikTok video player"] img']);
    const coverRaw = [
      media.cover, media.originCover, media.dynamicCover, player ? player.getAttribute('poster') : '',
      coverImage ? coverImage.currentSrc || coverImage.getAttribute('src') : '', metaContent('og:image'),
    ].find((value) => mediaUrlValue(value));
    const cover = coverRaw ? normUrl(mediaUrlValue(coverRaw)) : '';
    const hashtags = [];
    const addTag = (tag) => {
      if (tag && !hashtags.includes(tag)) hashtags.push(tag);
    };
    if (Array.isArray(stateVideo.textExtra)) {
      for (const extra of stateVideo.textExtra) addTag(isObject(extra) ? asText(extra.hashtagName) : '');
    }
    for (const match of description.matchAll(/#([^#\s]+)/g)) addTag(match[1]);
    let duration = Number(media.duration);
    if (!Number.isFinite(duration) || !duration) duration = player ? Number(player.duration) : NaN;
    if (!Number.isFinite(duration) || !duration) {
      const slider = firstVisible(['[role="slider"][aria-label="Seek video"]']);
      const parts = slider ? asText(slider.getAttribute('aria-valuetext')).split(/\s+of\s+/i) : [];
      duration = parts.length ? durationSeconds(parts[parts.length - 1]) : 0;
    }
    const nicknameNode = authorLink ? authorLink.querySelector('.nickname') : null;
    return {
      entity_type: 'video',
      platform: 'tiktok',
      video_id: state.video_id,
      url: location.href,
      title: metaContent('og:title') || description || document.title || '',
      description,
      hashtags: hashtags.slice(0, 30),
      created_at: createdAt(stateVideo.createTime) || text(firstVisible(['[data-e2e="browser-nickname"] time', 'time'])),
      author: (isObject(stateAuthor) ? asText(stateAuthor.nickname) : '') || structured.name || text(nicknameNode) || text(authorLink) || handle,
      author_id: handle,
      author_internal_id: (isObject(stateAuthor) ? asText(stateAuthor.id) : '') || asText(stateVideo.authorId),
      author_url: canonicalAuthorUrl,
      likes: countText(stats.diggCount, ['[data-e2e="like-count"]', 'a[aria-label^="Like this post on TikTok"]'], false),
      comments_count: countText(stats.commentCount, ['[data-e2e="comment-count"]', 'a[aria-label^="Comment this post on TikTok"]'], true),
      shares: countText(stats.shareCount, ['[data-e2e="share-count"]', 'a[aria-label^="Share this post on TikTok"]'], false),
      favorites: countText(stats.collectCount, ['[data-e2e="collect-count"]', '[data-e2e="bookmark-count"]'], false),
      views: stats.playCount !== undefined && stats.playCount !== null && Number(stats.playCount) !== 0 ? asText(stats.playCount) : '',
      duration_seconds: Number.isFinite(duration) ? Math.round(duration) : 0,
      cover_url: cover,
      video: collectVideoInfo(player, stateVideo, cover),
      top_comments: [],
    };
  };

  // A trusted click lands on whatever is topmost at the point, so a control
  // counts only when the hit test there finds it or something inside it: a
  // stray click on an overlay could like or follow.
  const ownedPoint = (el) => {
    const rect = el.getBoundingClientRect();
    const x = rect.left + rect.width / 2;
    const y = rect.top + rect.height / 2;
    const inView = rect.width > 0 && rect.height > 0 && x >= 0 && y >= 0 && x < innerWidth && y < innerHeight;
    const hit = inView ? document.elementFromPoint(x, y) : null;
    const owned = !!hit && (hit === el || el.contains(hit));
    return { found: owned, hit_owned: owned, x, y, width: rect.width, height: rect.height };
  };

  const playerPlayButton = () => {
    const button = firstVisible(['button[aria-label="Play video"]', 'button[aria-label="Play"]']);
    return button ? ownedPoint(button) : { found: false };
  };

  const COMMENT_CONTAINER = '[data-e2e="comment-item"], [class*="DivCommentItemContainer"], [class*="CommentItem"]';

  const commentNodes = () => {
    const out = [];
    const taken = new Set();
    for (const selector of ['[data-e2e="comment-level-1"]', '[data-e2e="comment-item"]', '[class*="DivCommentItemContainer"]', '[class*="CommentItem"]']) {
      for (const match of document.querySelectorAll(selector)) {
        const container = match.closest(COMMENT_CONTAINER) || match;
        if (taken.has(container) || !visible(container)) continue;
        taken.add(container);
        out.push(container);
      }
    }
    return out;
  };

  const commentActivation = () => {
    const nodes = commentNodes();
    if (nodes.length) return { ready: true, count: nodes.length, action: '' };
    const guide = Array.from(document.querySelectorAll('button, [role="button"]')).find(
      (el) => visible(el) && /^(got it|understood|i understand|知道了|我知道了)$/i.test(text(el)));
    if (guide) return { ready: false, count: 0, action: 'dismiss_guide', ...ownedPoint(guide) };
    if (firstVisible(['[data-e2e="comment-list"]', '[class*="DivCommentListContainer"]', '[class*="DivCommentMain"]'])) {
      return { ready: true, count: 0, action: '' };
    }
    const opener = firstVisible(['[data-e2e="comment-icon"]', '[aria-label^="Read or add comments"]', '[aria-label*=" comments"]']);
    if (!opener) return { ready: false, count: 0, action: '', found: false };
    return { ready: false, count: 0, action: 'open_comments', ...ownedPoint(opener) };
  };

  const commentLevel = (node) => {
    let depth = 0;
    for (let el = node.parentElement; el && el !== document.body; el = el.parentElement) {
      if (el.matches('ul, ol, [role="list"], [class*="Reply"], [class*="reply"]')) depth += 1;
    }
    return depth * 1000 + Math.round(node.getBoundingClientRect().left / 12);
  };

  const nestCommentEntries = (entries) => {
    const roots = [];
    const stack = [];
    for (const entry of entries) {
      while (stack.length && stack[stack.length - 1].level >= entry.level) stack.pop();
      if (stack.length) stack[stack.length - 1].item.replies.push(entry.item);
      else roots.push(entry.item);
      stack.push(entry);
    }
    return roots;
  };

  const commentTreeCount = (items) =>
    items.reduce((total, item) => total + 1 + commentTreeCount(Array.isArray(item.replies) ? item.replies : []), 0);

  const comments = (args) => {
    let limit = Number(argsOf(args).limit);
    if (!Number.isFinite(limit) || limit === 0) limit = 20;
    limit = Math.max(0, limit);
    const entries = [];
    const seen = new Set();
    for (const node of commentNodes()) {
      if (entries.length >= limit) break;
      const authorLink = node.querySelector('a[href*="/@"]');
      const authorUrl = authorLink ? normUrl(authorLink.getAttribute('href')) : '';
      const sub = node.querySelector('[class*="DivCommentSubContentWrapper"]');
      const usernameNode = node.querySelector('[data-e2e="comment-username-1"]');
      let content = null;
      if (node.matches('[data-e2e="comment-level-1"], [data-e2e="comment-content"]')) content = node;
      else content = node.querySelector('[data-e2e="comment-level-1"]') || node.querySelector('[data-e2e="comment-content"]') || node.querySelector('[class*="CommentText"]');
      if (!content) {
        content = Array.from(node.querySelectorAll('p')).find((p) =>
          text(p) && !(usernameNode && usernameNode.contains(p)) && !(sub && sub.contains(p)) && !p.closest('a[href*="/@"]')) || null;
      }
      const timeNode = node.querySelector('time') || (sub ? sub.querySelector('span') : null);
      let likes = text(node.querySelector('[data-e2e="comment-like-count"], [class*="LikeCount"], [class*="DivLikeContainer"]'));
      if (!likes) {
        const labelled = node.querySelector('[class*="DivLikeContainer"][aria-label], [aria-label^="Like video"], [aria-label*=" likes"]');
        const match = labelled ? /([\d.,]+(?:[KMB])?)\s+likes?/i.exec(labelled.getAttribute('aria-label') || '') : null;
        likes = match ? match[1] : '';
      }
      const comment = {
        comment_id: node.getAttribute('data-comment-id') || node.id || '',
        author: text(usernameNode) || text(authorLink) || handleFromUrl(authorUrl),
        author_id: handleFromUrl(authorUrl),
        author_url: authorUrl,
        text: text(content),
        likes,
        time: text(timeNode),
        replies: [],
      };
      const key = comment.comment_id || `${comment.author}\n${comment.text}`;
      if (!comment.text || seen.has(key)) continue;
      seen.add(key);
      entries.push({ item: comment, level: commentLevel(node) });
    }
    return nestCommentEntries(entries);
  };

  const REPLY_CONTROL = /(?:view|show|load|展开|查看)(?:\s+all|\s+more|更多|全部)?\s*(?:\d+\s*)?(?:repl(?:y|ies)|回复|comments?|评论)/i;

  const scrollComments = async () => {
    const root = firstVisible(['[data-e2e="comment-list"]', '[class*="DivCommentListContainer"]', '[class*="CommentList"]']) || document;
    const before = commentTreeCount(comments({ limit: 999 }));
    let clicked = 0;
    for (const control of Array.from(root.querySelectorAll('button, [role="button"]'))) {
      if (clicked >= 6) break;
      if (!visible(control) || control.disabled || control.getAttribute('aria-disabled') === 'true') continue;
      const label = `${text(control)} ${control.getAttribute('aria-label') || ''}`.trim();
      if (!REPLY_CONTROL.test(label)) continue;
      await browserAction(() => control.click());
      clicked += 1;
    }
    let scroller = null;
    if (root !== document) {
      for (let el = root; el && el !== document.body; el = el.parentElement) {
        if (el.scrollHeight - el.clientHeight > 8) {
          scroller = el;
          break;
        }
      }
      if (!scroller) scroller = root;
    } else {
      scroller = document.scrollingElement || document.documentElement;
    }
    const beforeY = scroller.scrollTop || window.scrollY;
    const step = Math.max(360, Math.floor(0.8 * (scroller.clientHeight || innerHeight)));
    await browserAction(() => {
      if (typeof scroller.scrollBy === 'function') scroller.scrollBy({ top: step, behavior: 'auto' });
      else scroller.scrollTop = beforeY + step;
    });
    await new Promise((resolve) => setTimeout(resolve, 500));
    const after = commentTreeCount(comments({ limit: 999 }));
    const y = scroller.scrollTop || window.scrollY;
    const end = y + (scroller.clientHeight || innerHeight) >= scroller.scrollHeight - 8;
    return { ok: true, before, after, clicked, grew: after > before, y, at_end: clicked === 0 && end };
  };

  window.NorvaTikTokPageScripts = {
    pageState,
    searchState,
    videoCards,
    scrollFeed,
    videoState,
    videoDetail,
    playerPlayButton,
    commentActivation,
    comments,
    scrollComments,
    authorState,
    authorProfile,
  };
})();
