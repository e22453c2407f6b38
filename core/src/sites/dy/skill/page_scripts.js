// Page-side half of the Douyin tools. Installed once per document for the
// reading tools and evaluated in full for every action; installs
// window.NorvaDouyinPageScripts. The callables read the rendered
// DOM, the page's structured data and its resource timing; clicks and scrolls
// that change the page go through the paced-action hook.
(() => {
  const browserAction = typeof norvaAction === 'function' ? norvaAction : async (step) => step();

  const SITE_PAGE_HOSTS = ['douyin.com', 'www.douyin.com', 'm.douyin.com'];
  const LIVE_HOST = 'live.douyin.com';
  // Douyin's video and image CDNs, the site itself and related CDN domains.
  const MEDIA_HOST_SUFFIXES = ["douyinvod.com", "douyinpic.com", "douyin.com", "zjcdn.com", "douyincdn.com", "bytecdn.cn", "snssdk.com", "byteimg.com", "pstatp.com"];
  // The CDNs the player's media requests go to.
  const VIDEO_CDN_DOMAINS = ['douyinvod.com', 'zjcdn.com', 'douyincdn.com'];
  const COUNT_PATTERN = /^\d+(?:\.\d+)?(?:万|w|W|k|K)?$/;

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const asText = (value) => (value === undefined || value === null ? '' : String(value));
  const argsOf = (args) => (isObject(args) ? args : {});
  const hostWithin = (host, domain) => host === domain || host.endsWith('.' + domain);

  const text = (node) => {
    if (!node) return '';
    return String(node.innerText || node.textContent || '').replace(/\s+/g, ' ').trim();
  };

  const clamp = (value, low, high) => Math.min(Math.max(value, low), high);
  const center = (el) => {
    const rect = el.getBoundingClientRect();
    return {
      x: clamp(rect.left + rect.width / 2, 1, innerWidth - 1),
      y: clamp(rect.top + rect.height / 2, 1, innerHeight - 1),
      w: rect.width,
      h: rect.height,
    };
  };

  // The centre box of a control a trusted click will land on, with whether
  // the element at that point is the control or inside it: a click on an
  // overlay could act on something else.
  const ownedBox = (el) => {
    const box = center(el);
    const hit = document.elementFromPoint(box.x, box.y);
    return { ...box, hit_owned: !!hit && (hit === el || el.contains(hit)) };
  };

  const firstVisibleWithin = (root, selectors) => {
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
  const firstVisible = (selectors) => firstVisibleWithin(document, selectors);

  const bodyText = () => text(document.body);

  const hasUsefulBody = () =>
    bodyText().length > 20 || !!document.querySelector('input, textarea, [contenteditable="true"], a[href], video');

  const loginBlocked = (hasContent) => {
    if (hasContent) return false;
    if (/登录后(?:查看|继续|浏览|评论)|请先登录|登录即可/.test(bodyText())) return true;
    const dialog = firstVisible([
      '[role="dialog"]', '#login-panel-new', '[id*="login-panel"]', '[class*="login-modal"]', '[class*="loginModal"]',
      '[class*="login-panel"]', '[class*="loginPanel"]',
    ]);
    return !!dialog && /登录|验证码|扫码|手机号/.test(text(dialog));
  };

  const challengeRequired = () =>
    /验证码|安全验证|访问验证/.test(document.title) ||
    !!firstVisible([
      '#captcha_container', '#captcha-verify-container', '[class*="captcha"]', '[class*="Captcha"]',
      '[class*="verify-container"]', 'iframe[src*="/verifycenter/"]', 'iframe[src*="captcha"]',
    ]);

  const videoIdFromUrl = (url) => {
    const match = /\/(?:video|note|share\/video)\/([^/?#]+)/.exec(asText(url));
    return match ? match[1] : '';
  };
  const authorIdFromUrl = (url) => {
    const match = /\/user\/([^/?#]+)/.exec(asText(url));
    return match ? match[1] : '';
  };

  const metaContent = (name) => {
    for (const meta of document.querySelectorAll('meta')) {
      if (meta.getAttribute('property') === name || meta.getAttribute('name') === name) {
        return (meta.getAttribute('content') || '').trim();
      }
    }
    return '';
  };

  // Whole seconds, to the nearest one: a fractional count would make the
  // card's record unreadable.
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

  const allowedMediaUrl = (raw) => {
    try {
      const value = asText(raw).trim();
      if (!value || /^(data|blob):/i.test(value)) return '';
      const url = new URL(value, location.href);
      if (url.protocol !== 'https:' || url.username || url.password || url.port) return '';
      if (url.pathname.toLowerCase().endsWith('.m3u8')) return '';
      const host = url.hostname.toLowerCase();
      if (SITE_PAGE_HOSTS.includes(host) &&
          !/mime_type=video|\.mp4(?:[?#]|$)|\/aweme\/v1\/play|\/video\/tos\//i.test(url.pathname + url.search)) {
        return '';
      }
      return MEDIA_HOST_SUFFIXES.some((suffix) => hostWithin(host, suffix)) ? url.href : '';
    } catch (_) {
      return '';
    }
  };

  const httpsCover = (img) => {
    if (!img) return '';
    const nodes = [img];
    if (img.parentElement) nodes.push(...img.parentElement.querySelectorAll('img, source'));
    for (const node of nodes) {
      const raws = [node.currentSrc, node.getAttribute('src'), node.getAttribute('data-src')];
      for (const part of (node.getAttribute('srcset') || '').split(',')) raws.push(part.trim().split(/\s+/)[0]);
      for (const raw of raws) {
        if (!raw || /^(data|blob):/i.test(raw)) continue;
        try {
          const url = new URL(raw, location.href);
          if (url.protocol === 'https:') return url.href;
        } catch (_) {
          // Not a URL: the next one.
        }
      }
    }
    return '';
  };

  const VIDEO_LINK = 'a[href*="/video/"], [href*="/video/"]';

  const cardNodes = (root) => {
    const scope = root || document;
    const out = [];
    const taken = new Set();
    for (const node of scope.querySelectorAll(`.search-result-card, [id^="waterfall_item_"], [data-aweme-id], ${VIDEO_LINK}`)) {
      const card = node.closest('[id^="waterfall_item_"]') || node.closest('.search-result-card') ||
        node.closest('[data-aweme-id]') || node.closest(VIDEO_LINK) || node;
      if (taken.has(card) || !visible(card)) continue;
      taken.add(card);
      out.push(card);
    }
    return out;
  };

  // ---- page state and search ----

  const pageState = () => {
    const signedIn = Array.from(document.querySelectorAll('a[href*="/user/self"]')).some((a) => !!a.querySelector('img'));
    const inputs = Array.from(document.querySelectorAll('input, textarea, [contenteditable="true"], [role="searchbox"]'))
      .filter(visible);
    const searchInputs = inputs.slice(0, 8).map((el) => ({
      tag: el.tagName.toLowerCase(),
      role: el.getAttribute('role') || '',
      placeholder: el.getAttribute('placeholder') || '',
      aria_label: el.getAttribute('aria-label') || '',
      text: (el.value !== undefined ? asText(el.value) : text(el)).slice(0, 80),
      ...center(el),
    }));
    const hasSearchInput = inputs.some((el) =>
      /searchbox/i.test(el.getAttribute('role') || '') ||
      /搜索|search/i.test(`${el.getAttribute('placeholder') || ''} ${el.getAttribute('aria-label') || ''}`));
    const hasPublicContent = hasSearchInput ||
      !!firstVisible(['[data-aweme-id]', '[id^="waterfall_item_"]', 'a[href*="/video/"]', 'video']);
    return {
      ok: true,
      site: 'dy',
      url: location.href,
      title: document.title,
      ready_state: document.readyState,
      body_text_len: bodyText().length,
      signed_in: signedIn,
      blank_or_throttled: document.readyState === 'loading' || !hasUsefulBody(),
      login_required: loginBlocked(hasPublicContent),
      challenge_required: challengeRequired(),
      search_inputs: searchInputs,
    };
  };

  const findSearchInput = () => {
    for (const selector of ['[data-e2e="searchbar-input"]', 'input[placeholder*="搜索"]', 'textarea[placeholder*="搜索"]',
      '[contenteditable="true"][data-e2e*="search"]', '[role="searchbox"]']) {
      for (const el of document.querySelectorAll(selector)) {
        if (!visible(el) || el.getAttribute('aria-hidden') === 'true') continue;
        const opacity = Number(getComputedStyle(el).opacity);
        if (Number.isFinite(opacity) && opacity < 0.1) continue;
        return el;
      }
    }
    return null;
  };

  const searchInput = () => {
    const input = findSearchInput();
    if (!input) return { ok: false, error: 'search_input_not_found', state: pageState() };
    const button = document.querySelector('[data-e2e="searchbar-button"]') ||
      Array.from(document.querySelectorAll('button')).find((el) => visible(el) && /搜索/.test(text(el)));
    return {
      ok: true,
      input: ownedBox(input),
      submit: button && visible(button) ? ownedBox(button) : null,
      placeholder: input.getAttribute('placeholder') || '',
      value: input.value !== undefined ? asText(input.value) : text(input),
    };
  };

  const selectSearchInput = () => {
    const input = findSearchInput();
    if (!input) return { ok: false, error: 'search_input_not_found' };
    input.focus();
    if (input instanceof HTMLInputElement || input instanceof HTMLTextAreaElement) {
      input.setSelectionRange(0, input.value.length);
      return { ok: true, value: input.value };
    }
    if (input.isContentEditable) {
      const range = document.createRange();
      range.selectNodeContents(input);
      const selection = getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      return { ok: true, value: text(input) };
    }
    return { ok: false, error: 'unsupported_search_input' };
  };

  const setSearchInput = (args) => {
    const query = asText(argsOf(args).query).trim();
    const loc = searchInput();
    if (!loc.ok) return loc;
    const input = findSearchInput();
    if (!input) return { ok: false, error: 'search_input_target_missing', loc };
    input.focus();
    if (input instanceof HTMLInputElement || input instanceof HTMLTextAreaElement) {
      const proto = Object.getPrototypeOf(input);
      const setter = Object.getOwnPropertyDescriptor(proto, 'value');
      if (setter && setter.set) setter.set.call(input, query);
      else input.value = query;
    } else {
      input.textContent = query;
    }
    input.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: query }));
    input.dispatchEvent(new Event('change', { bubbles: true }));
    return { ok: true, query, value: input.value !== undefined ? asText(input.value) : text(input), loc: searchInput() };
  };

  const decodedUrl = () => {
    try {
      return decodeURIComponent(location.href);
    } catch (_) {
      return location.href;
    }
  };

  const leafTexts = (root) =>
    Array.from(root.querySelectorAll('div, span, p')).filter((el) => el.children.length === 0 && text(el));

  const videoCards = (args) => {
    const options = argsOf(args);
    let limit = Number(options.limit);
    if (!Number.isFinite(limit) || limit === 0) limit = 30;
    limit = Math.max(1, Math.floor(limit));
    const expected = asText(options.author_id).trim();
    const viewportOnly = options.viewport_only === true;
    const scope = options.root instanceof Element ? options.root : document;
    const out = [];
    const seen = new Set();
    for (const card of cardNodes(scope)) {
      if (viewportOnly && !inViewport(card)) continue;
      const link = card.matches(VIDEO_LINK) ? card : card.querySelector(VIDEO_LINK);
      const live = Array.from(card.querySelectorAll('a[href]')).some((a) => {
        try {
          return new URL(a.getAttribute('href'), location.href).hostname.toLowerCase() === LIVE_HOST;
        } catch (_) {
          return false;
        }
      });
      if (live || /直播中|直播间/.test(text(card))) continue;
      const signal = card.querySelector('.videoImage, [class*="videoImage"]') ||
        card.querySelector('[class*="duration"], .cxEIO6RG') || link || card.hasAttribute('data-aweme-id');
      if (!signal) continue;
      const href = link ? link.href || link.getAttribute('href') || '' : card.getAttribute('href') || '';
      const waterfall = /^waterfall_item_(\d+)/.exec(card.id || '');
      const videoId = card.getAttribute('data-aweme-id') || videoIdFromUrl(href) || (waterfall ? waterfall[1] : '');
      const url = href ? normUrl(href) : videoId ? normUrl('/video/' + videoId) : '';
      if (!videoId && !url) continue;
      const key = videoId || url;
      if (seen.has(key)) continue;
      seen.add(key);

      const region = card.querySelector('.videoImage, [class*="videoImage"]') || card;
      const leaves = leafTexts(card);
      const inRegion = leaves.filter((el) => region.contains(el));
      const durationNode = inRegion.find((el) => /^\d{1,2}:\d{2}(?::\d{2})?$/.test(text(el)));
      const countNode = inRegion.find((el) => el !== durationNode && COUNT_PATTERN.test(text(el)));
      const acceptable = (candidate) => !!candidate && !candidate.startsWith('@') && !COUNT_PATTERN.test(candidate) &&
        !/^@?.+?(?:\s*·|\s+)\d{4}年\d{1,2}月\d{1,2}日/.test(candidate);
      const image = card.querySelector('img');
      const outside = leaves
        .filter((el) => !(region !== card && region.contains(el)))
        .map(text)
        .filter((value) => value.length > 4 && !/^[@·]|^\d{4}年\d{1,2}月\d{1,2}日$/.test(value))
        .sort((a, b) => b.length - a.length);
      const candidates = [
        text(card.querySelector('.BjLsdJMi, [data-e2e="search-card-desc"]')),
        image ? image.getAttribute('alt') || '' : '',
        text(card.querySelector('.RBpYLmIg, .trjxC5lo, [class*="title"], [class*="desc"], [title], [aria-label]')),
        outside[0] || '',
      ];
      let title = candidates.find(acceptable);
      if (title === undefined) {
        const whole = text(card);
        const pieces = (card.innerText || card.textContent || '').split(/\s{2,}|(?=@)/).map((piece) => piece.trim());
        title = pieces.find((piece) => piece && !piece.startsWith('@')) || whole;
      }
      let author = text(card.querySelector('.WldPmwm5, [data-e2e="search-card-author"], .lGzJpEad, .j5CaTxWe'));
      if (!author) {
        const span = leaves.find((el) => el.tagName === 'SPAN' && /^@(.+?)(?:\s*·|\s+\d{4}年|$)/.test(text(el)));
        if (span) author = /^@(.+?)(?:\s*·|\s+\d{4}年|$)/.exec(text(span))[1].trim();
      }
      if (!author) {
        const match = /@(.+?)(?:\s*·|\s+\d{4}年)/.exec(text(card));
        author = match ? match[1].trim() : '';
      }
      const authorLink = card.querySelector('a[href*="/user/"]');
      const authorUrl = authorLink ? normUrl(authorLink.getAttribute('href')) : '';
      const authorId = authorIdFromUrl(authorUrl);
      if (expected && authorId && authorId !== expected) continue;
      const likes = text(card.querySelector('.GiEcbsyC span, [data-e2e="search-card-like-count"]')) || text(countNode);
      const durationText = text(card.querySelector('[class*="duration"], time, [data-e2e="search-card-duration"]')) ||
        text(durationNode);
      const player = card.querySelector('video');
      out.push({
        video_id: videoId,
        url,
        title: title.trim(),
        author,
        author_id: authorId || expected,
        author_url: authorUrl || (expected ? normUrl('/user/' + expected) : ''),
        likes,
        comments: '',
        shares: '',
        views: '',
        cover_url: httpsCover(image),
        video_url: player ? allowedMediaUrl(player.currentSrc || player.getAttribute('src') || '') : '',
        duration_seconds: durationSeconds(durationText),
        position: out.length,
      });
      if (out.length >= limit) break;
    }
    return out;
  };

  const searchState = (args) => {
    const query = asText(argsOf(args).query).trim();
    const cards = videoCards({ limit: 3 });
    const inUrl = !!query && decodedUrl().includes(query);
    return {
      ok: true,
      url: location.href,
      title: document.title,
      ready_state: document.readyState,
      query,
      query_visible: !!query && (bodyText().includes(query) || inUrl),
      query_in_url: inUrl,
      card_count: cards.length,
      blank_or_throttled: document.readyState === 'loading' || !hasUsefulBody(),
      login_required: loginBlocked(cards.length > 0),
      challenge_required: challengeRequired(),
      has_no_results: /暂无|没有找到|无结果|换个词/.test(bodyText()),
    };
  };

  // The element the feed scrolls in: the nearest ancestor of its last card
  // (else of its list) that scrolls vertically and holds more than it shows,
  // else the page. Feeds often live in a pane of their own whose class names
  // say nothing of scrolling.
  const feedScroller = () => {
    const cards = cardNodes();
    const start = cards.length > 0 ? cards[cards.length - 1] :
      document.querySelector('[data-e2e="user-post-list"], .route-scroll-container, main');
    return verticalScroller(start);
  };

  const scrollFeed = (args) => {
    const options = argsOf(args);
    const scroller = feedScroller();
    const target = scroller || document.scrollingElement || document.documentElement;
    const position = () => target.scrollTop;
    const height = scroller ? scroller.clientHeight : innerHeight;
    const delta = options.to_top === true ? 0 :
      options.nudge_up === true ? -Math.floor(height * 0.35) : Math.floor(height * 0.85);
    const before = position();
    if (options.to_top === true) target.scrollTo({ top: 0, behavior: 'instant' });
    else target.scrollBy({ top: delta, behavior: 'instant' });
    const y = position();
    const cards = cardNodes();
    return {
      ok: true,
      delta,
      y,
      moved: y !== before,
      end_shown: endShown(cards[cards.length - 1]),
      container: scroller ? 'element' : 'page',
      card_count: videoCards({ limit: 999 }).length,
    };
  };

  // ---- one work and its comments ----

  const AUTHOR_SELECTORS = ['[data-e2e="user-info"] a[href*="/user/"]', '[data-e2e="video-author-name"] a[href*="/user/"]',
    '[data-click-from="click_icon"] a[href*="/user/"]'];
  const NAME_SELECTORS = ['[data-e2e="user-title"]', '[data-e2e="user-info"] h1', '[data-e2e="user-detail"] h1', '[class*="nickname"]'];

  const currentVideoId = () => {
    const fromUrl = videoIdFromUrl(location.href);
    if (fromUrl) return fromUrl;
    const canonical = document.querySelector('link[rel="canonical"]');
    return canonical ? videoIdFromUrl(canonical.getAttribute('href')) : '';
  };

  const mainVisibleVideo = (expected) => {
    const shown = Array.from(document.querySelectorAll('video')).filter(visible);
    if (expected) {
      const owned = shown.find((video) => {
        const owner = video.closest('[data-aweme-id], [id*="waterfall_item_"], [data-e2e*="video"]');
        if (!owner) return false;
        const waterfall = /waterfall_item_(\d+)/.exec(owner.id || '');
        const id = owner.getAttribute('data-aweme-id') || (waterfall ? waterfall[1] : '') || videoIdFromUrl(owner.id || '');
        return id === expected;
      });
      if (owned) return owned;
    }
    return shown.length === 1 ? shown[0] : null;
  };

  const breadcrumbAuthor = () => {
    const none = { name: '', id: '', url: '' };
    const videoId = currentVideoId();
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
        if (!entries.some((entry) => videoIdFromUrl(asText(entry.item)) === videoId)) continue;
        const author = entries.find((entry) => authorIdFromUrl(asText(entry.item)));
        if (author) return { name: asText(author.name).trim(), id: authorIdFromUrl(asText(author.item)), url: normUrl(asText(author.item)) };
      }
    }
    return none;
  };

  const videoSource = (video) => {
    if (!video) return '';
    const source = video.querySelector('source');
    return video.currentSrc || video.getAttribute('src') || (source ? source.getAttribute('src') || '' : '');
  };

  const videoState = () => {
    const id = currentVideoId();
    const video = mainVisibleVideo(id);
    const source = videoSource(video);
    const hasVideo = !!video && (!!source || video.readyState > 0);
    const detailText = text(firstVisible(['[data-e2e="detail-video-info"]', '[data-e2e="video-desc"]',
      '[data-e2e="video-author-name"]', '[class*="video-desc"]'])) || metaContent('og:description');
    const hasDetail = !!detailText || (hasVideo && !!metaContent('og:title'));
    const hasAuthor = !!breadcrumbAuthor().id || !!firstVisible(AUTHOR_SELECTORS);
    return {
      ok: !!id && hasDetail && (hasAuthor || !!source),
      site: 'dy',
      state: id ? 'video_detail' : 'other',
      video_id: id,
      url: location.href,
      ready_state: document.readyState,
      login_required: loginBlocked(hasVideo),
      challenge_required: challengeRequired(),
      unavailable: /作品不存在|视频不见了|内容已删除|暂时无法播放/.test(bodyText()),
      has_video: hasVideo,
      has_author: hasAuthor,
      has_video_source: !!source,
    };
  };

  const collectVideoInfo = (video, cover) => {
    const candidates = [];
    const timed = new Set();
    const add = (raw, source, kind) => {
      const url = allowedMediaUrl(raw);
      if (url && !candidates.some((candidate) => candidate.url === url)) candidates.push({ url, source, kind });
      return url;
    };
    if (video) {
      add(video.currentSrc, 'video.currentSrc', 'video');
      add(video.getAttribute('src'), 'video.src', 'video');
      for (const source of video.querySelectorAll('source')) add(source.src || source.getAttribute('src'), 'source', 'video');
    }
    try {
      for (const entry of performance.getEntriesByType('resource')) {
        let url;
        try {
          url = new URL(entry.name);
        } catch (_) {
          continue;
        }
        const host = url.hostname.toLowerCase();
        if (!VIDEO_CDN_DOMAINS.some((domain) => hostWithin(host, domain))) continue;
        if (!/(?:\.mp4(?:$|\?)|\/video\/tos\/|mime_type=video|media_type=4)/.test((url.pathname + url.search).toLowerCase())) continue;
        const kind = url.pathname.includes('media-audio') ? 'audio' : 'video';
        const added = add(entry.name, 'performance.' + (entry.initiatorType || 'resource'), kind);
        if (added) timed.add(added);
      }
    } catch (_) {
      // No timeline: nothing to add.
    }
    const pick = (kind) => {
      const ofKind = candidates.filter((candidate) => candidate.kind === kind);
      const direct = ofKind.find((candidate) => !timed.has(candidate.url));
      return direct ? direct.url : ofKind.length ? ofKind[ofKind.length - 1].url : '';
    };
    const resolved = pick('video');
    return {
      url: resolved,
      resolved_url: resolved,
      audio_url: pick('audio'),
      poster_url: cover,
      source_urls: candidates.filter((candidate) => candidate.kind === 'video').map((candidate) => candidate.url),
      candidates,
    };
  };

  // The page prints "YYYY-MM-DD HH:MM" in the browser's own time zone; the
  // record carries that instant in Beijing time.
  const publishTime = (videoId) => {
    const raw = text(firstVisible(['[data-e2e="detail-video-publish-time"]'])).replace(/^发布时间\s*[:：]\s*/, '');
    const match = /^(\d{4})-(\d{1,2})-(\d{1,2})\s+(\d{1,2}):(\d{2})$/.exec(raw);
    if (!match) return raw;
    const [, y, mo, d, h, mi] = match.map(Number);
    let instant = new Date(y, mo - 1, d, h, mi).getTime();
    const offsetAt = (ms) => new Date(ms).getTimezoneOffset();
    const later = instant + (offsetAt(instant + 3 * 3600000) - offsetAt(instant)) * 60000;
    if (later > instant) {
      const laterDate = new Date(later);
      if (laterDate.getHours() === h && laterDate.getMinutes() === mi) {
        // The wall time happened twice; the id's embedded creation time decides.
        const created = /^\d+$/.test(videoId) ? Number(BigInt(videoId) >> 32n) * 1000 : undefined;
        if (created === undefined || created >= later + 60000) return raw;
        if (created >= instant + 60000) instant = later;
      }
    }
    return new Date(instant + 8 * 3600000).toISOString().slice(0, 19) + '+08:00';
  };

  const COUNT_TEXT = /^\d[\d.,]*(?:万|亿|[wWkKmMbB])?\+?$/;

  const videoDetail = () => {
    const state = videoState();
    if (!state.ok) return { ok: false, reason: 'not_video_detail', state };
    const video = mainVisibleVideo(state.video_id);
    // Several visible players and none of them this work's: reading one
    // would take another work's media.
    const players = Array.from(document.querySelectorAll('video')).filter(visible).length;
    if (!video && (state.has_video || players > 1)) return { ok: false, reason: 'ambiguous_video_player', state };
    const detailRoot = firstVisible(['[data-e2e="detail-video-info"]', '[class*="video-detail-container"]']);
    const scope = (detailRoot && detailRoot.closest('.detailPage, [class*="detailPage"]')) || detailRoot || document;
    const breadcrumb = breadcrumbAuthor();
    const explicit = firstVisibleWithin(scope, AUTHOR_SELECTORS);
    const generic = Array.from(scope.querySelectorAll('a[href*="/user/"]')).find((a) => {
      const id = authorIdFromUrl(normUrl(a.getAttribute('href')));
      return visible(a) && id && id !== 'self' &&
        !a.closest('[data-e2e="comment-item"], [data-comment-id], [class*="comment-item-info-wrap"]') &&
        (a.querySelector('[data-e2e="live-avatar"], img[alt]') || text(a));
    }) || null;
    const authorUrl = (explicit ? normUrl(explicit.getAttribute('href')) : '') || breadcrumb.url ||
      (generic ? normUrl(generic.getAttribute('href')) : '');
    const textLink = Array.from(scope.querySelectorAll('a[href*="/user/"]'))
      .find((a) => normUrl(a.getAttribute('href')) === authorUrl && text(a)) || null;
    const authorLink = explicit || textLink || generic;
    const description = text(firstVisible(['[data-e2e="video-desc"]', '[data-e2e="detail-video-info"] [data-click-from="title"]',
      '[data-e2e="detail-video-info"] h1', '[class*="video-desc"]', '[class*="VideoDetail"] h1', 'main h1'])) ||
      metaContent('og:description') || metaContent('description');
    if (video && video.paused && asText(video.getAttribute('src')).startsWith('blob:')) {
      try {
        const started = video.play();
        if (started && typeof started.catch === 'function') started.catch(() => {});
      } catch (_) {
        // Playback is only a nudge for the player to request its media.
      }
    }
    let cover = video && video.getAttribute('poster') ? normUrl(video.getAttribute('poster')) : '';
    if (!cover) {
      const light = /\/light\/([^/?#]+)/.exec(metaContent('lark:url:video_iframe_url'));
      if (light && light[1] === state.video_id) cover = metaContent('lark:url:video_cover_image_url');
    }
    const player = video ? video.closest('[data-e2e="player-container"]') : null;
    const count = (selector) => {
      const value = player ? text(player.querySelector(selector)) : '';
      return COUNT_TEXT.test(value) ? value : '';
    };
    const hashtags = [];
    const addTag = (tag) => {
      if (tag && !hashtags.includes(tag)) hashtags.push(tag);
    };
    for (const match of description.matchAll(/#([^#\s]+)/g)) addTag(match[1]);
    for (const a of (detailRoot || document).querySelectorAll('a[href*="/search/"]')) addTag(text(a).replace(/^#/, '').trim());
    const authorImage = authorLink ? authorLink.querySelector('img[alt]') : null;
    const duration = video ? Number(video.duration) : NaN;
    return {
      entity_type: 'video',
      platform: 'douyin',
      video_id: state.video_id,
      url: location.href,
      title: metaContent('og:title') || description || document.title,
      description,
      hashtags: hashtags.slice(0, 30),
      created_at: publishTime(state.video_id),
      author: text(authorLink) || text(textLink) || (authorImage ? authorImage.getAttribute('alt') || '' : '') ||
        breadcrumb.name || text(firstVisible(['[data-e2e="video-author-name"]', '[class*="author-name"]'])),
      author_id: authorIdFromUrl(authorUrl),
      author_url: authorUrl,
      likes: count('[data-e2e="video-player-digg"]'),
      comments_count: count('[data-e2e="feed-comment-icon"]'),
      shares: count('[data-e2e="video-player-share"]'),
      favorites: count('[data-e2e="video-player-collect"]'),
      views: '',
      duration_seconds: Number.isFinite(duration) ? Math.round(duration) : 0,
      cover_url: cover,
      video: collectVideoInfo(video, cover),
      top_comments: [],
    };
  };

  const commentNodes = () => {
    const out = [];
    for (const wrap of document.querySelectorAll('[class*="comment-item-info-wrap"]')) {
      const parent = wrap.parentElement;
      if (parent && visible(parent) && !out.includes(parent)) out.push(parent);
    }
    if (out.length) return out;
    for (const selector of ['[data-e2e="comment-item"]', '[data-comment-id]']) {
      for (const node of document.querySelectorAll(selector)) {
        if (visible(node) && !out.includes(node)) out.push(node);
      }
    }
    return out;
  };

  const RELATIVE_TIME = /^(?:刚刚|\d+\s*(?:分钟|小时|天|月|年)前)(?:·.+)?$/;

  const commentItem = (node) => {
    const authorLink = node.querySelector('a[href*="/user/"]');
    const authorUrl = authorLink ? normUrl(authorLink.getAttribute('href')) : '';
    let content = node.querySelector('[data-e2e="comment-level-1"], [class*="comment-content"], [class*="commentContent"]');
    if (!content) {
      content = Array.from(node.children).find((child) => {
        const blocked = '[class*="comment-item-info-wrap"], [class*="comment-item-stats-container"]';
        if (child.matches(blocked) || child.querySelector(blocked)) return false;
        const value = text(child);
        return value && value !== '...' && !/^\d+$/.test(value) && !RELATIVE_TIME.test(value);
      }) || null;
    }
    const tooltip = node.querySelector('[id^="tooltip_"]');
    const timeNode = node.querySelector('time, [class*="time"]') ||
      Array.from(node.children).find((child) => /(?:刚刚|分钟前|小时前|天前|月前|年前)(?:·.+)?$/.test(text(child)));
    return {
      comment_id: node.getAttribute('data-comment-id') || node.id || (tooltip ? tooltip.id.replace(/^tooltip_/, '') : ''),
      author: (text(authorLink) || text(node.querySelector('[class*="author"], [class*="name"]'))).replace(/\s*作者(?:赞过|回复过)?\s*$/, ''),
      author_id: authorIdFromUrl(authorUrl),
      author_url: authorUrl,
      text: text(content),
      likes: text(node.querySelector('[data-e2e="comment-like-count"], [class*="like-count"], [class*="likeCount"], [class*="comment-item-stats-container"] p span')),
      time: text(timeNode),
      replies: [],
    };
  };

  const commentLevel = (node) => {
    let depth = 0;
    for (let el = node.parentElement; el && el !== document.body; el = el.parentElement) {
      if (el.matches('ul, ol, [role="list"], [class*="reply"], [class*="Reply"]')) depth += 1;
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

  const commentTreeCount = (items) => items.reduce((total, item) => total + 1 + commentTreeCount(item.replies || []), 0);

  const comments = (args) => {
    let limit = Number(argsOf(args).limit);
    if (!Number.isFinite(limit) || limit === 0) limit = 20;
    limit = Math.max(0, limit);
    const entries = [];
    const seen = new Set();
    for (const node of commentNodes()) {
      if (entries.length >= limit) break;
      const item = commentItem(node);
      const key = item.comment_id || `${item.author}\n${item.text}`;
      if (!item.text || seen.has(key)) continue;
      seen.add(key);
      entries.push({ item, level: commentLevel(node) });
    }
    return nestCommentEntries(entries);
  };

  const REPLY_CONTROL = /(?:view|show|load|展开|查看)(?:\s+all|\s+more|更多|全部)?\s*(?:\d+\s*)?(?:repl(?:y|ies)|回复|评论)/i;

  const scrollComments = async () => {
    const root = firstVisible(['[data-e2e="comment-list"]', '[class*="comment-list"]', '[class*="commentList"]']) || document;
    const before = commentTreeCount(comments({ limit: 999 }));
    let clicked = 0;
    for (const control of Array.from(root.querySelectorAll('button, [role="button"]'))) {
      if (clicked >= 6) break;
      if (!visible(control) || control.disabled || control.getAttribute('aria-disabled') === 'true') continue;
      if (!REPLY_CONTROL.test(`${text(control)} ${control.getAttribute('aria-label') || ''}`.trim())) continue;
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
    }
    if (!scroller) scroller = document.scrollingElement || document.documentElement;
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
    return { ok: true, before, after, clicked, grew: after > before, y, at_end: end && clicked === 0 };
  };

  // ---- author pages ----

  const displayName = () =>
    text(firstVisible(NAME_SELECTORS)) || metaContent('og:title').replace(/的抖音|\s*-\s*抖音$/, '').trim();

  const postsFailure = () => {
    const grid = document.querySelector('[data-e2e="user-post-list"]');
    if (!grid || cardNodes(grid).length) return null;
    const span = Array.from(grid.querySelectorAll('span')).find((el) => el.children.length === 0 && text(el) === '刷新');
    return span ? { span, message: text(span.parentElement) } : null;
  };

  const authorState = () => {
    const authorId = authorIdFromUrl(location.href);
    const name = displayName();
    const evidence = !!firstVisible(NAME_SELECTORS) || !!document.querySelector('[data-e2e="user-bio"], [data-e2e="user-post-list"], [data-e2e="user-info"], [data-e2e="user-detail"], [class*="user-info"], [class*="userInfo"]');
    const hasProfile = !!name && evidence;
    const failure = postsFailure();
    return {
      ok: !!authorId && hasProfile,
      site: 'dy',
      state: authorId ? 'author_profile' : 'other',
      author_id: authorId,
      url: location.href,
      ready_state: document.readyState,
      login_required: loginBlocked(hasProfile),
      challenge_required: challengeRequired(),
      unavailable: /用户不存在|账号已注销|页面不存在/.test(bodyText()),
      logged_out: !!document.querySelector('#login-panel-new') ||
        Array.from(document.querySelectorAll('header button')).some((b) => /^(登录|Log ?in)$/i.test(text(b))),
      posts_error: failure ? failure.message : '',
    };
  };

  const refreshAuthorPosts = async () => {
    const failure = postsFailure();
    if (!failure) return { ok: false, error: 'refresh_control_not_found' };
    // A DOM click: a login panel may cover the grid.
    await browserAction(() => failure.span.click());
    return { ok: true };
  };

  // The bio of the embedded author record; undefined when it gives no answer.
  const embeddedBio = (authorId) => {
    for (const script of document.querySelectorAll('script')) {
      const source = script.textContent || '';
      if (!source.startsWith('self.__pace_f.push(') || !source.includes(authorId)) continue;
      try {
        const outer = JSON.parse(source.slice(source.indexOf('(') + 1, source.lastIndexOf(')')));
        const chunk = asText(outer[1]);
        const data = JSON.parse(chunk.slice(chunk.indexOf(':') + 1));
        const find = (node, depth) => {
          if (depth > 8 || node === null || typeof node !== 'object') return null;
          if (!Array.isArray(node) && node.secUid === authorId) return node;
          for (const value of Object.values(node)) {
            const found = find(value, depth + 1);
            if (found) return found;
          }
          return null;
        };
        const record = find(data, 0);
        if (!record) continue;
        const desc = asText(record.desc);
        if (desc === '$undefined') return '';
        if (/^\$[^$]/.test(desc)) return undefined;
        return desc.replace(/^\$\$/, '$').replace(/\s+/g, ' ').trim();
      } catch (_) {
        // A script that does not parse is skipped.
      }
    }
    return undefined;
  };

  const textWithEmoji = (el, skip) => {
    let out = '';
    const walk = (node) => {
      if (skip && node === skip) return;
      if (node.nodeType === Node.TEXT_NODE) out += node.textContent;
      else if (node.nodeType === Node.ELEMENT_NODE) {
        if (node.tagName === 'IMG') out += node.getAttribute('alt') || '';
        for (const child of node.childNodes) walk(child);
      }
    };
    walk(el);
    return out.replace(/\s+/g, ' ').trim();
  };

  const authorHeader = (authorId) => {
    const detail = firstVisible(['[data-e2e="user-detail"]']);
    const info = (detail || document).querySelector('[data-e2e="user-info"]');
    const header = { handle: '', ip_location: '', gender: '', age: '', bio: '', avatar_url: '', verified: false };
    if (!info) return header;
    const rows = Array.from(info.children);
    const metaIndex = rows.findIndex((row) => /^抖音号[:：]/.test(text(row)));
    const meta = metaIndex >= 0 ? rows[metaIndex] : null;
    for (const span of meta ? meta.querySelectorAll('span') : []) {
      if (span.children.length) continue;
      const value = text(span);
      const handle = /^抖音号[:：]\s*(\S+)/.exec(value);
      if (handle) header.handle = handle[1];
      const ip = /^IP属地[:：]\s*(.+)$/.exec(value);
      if (ip) header.ip_location = ip[1].trim();
    }
    const tag = leafTexts(info).find((el) => /^(\d{1,3}岁|男|女)$/.test(text(el)));
    if (tag) {
      const tagText = text(tag);
      const icon = tag.parentElement ? tag.parentElement.querySelector('svg') : null;
      if (tagText === '女' || (icon && icon.querySelector('[id^="woman_svg"]'))) header.gender = 'female';
      else if (tagText === '男' || icon) header.gender = 'male';
      const age = /^(\d{1,3})岁$/.exec(tagText);
      header.age = age ? age[1] : '';
    }
    const embedded = embeddedBio(authorId);
    if (embedded !== undefined) {
      header.bio = embedded;
    } else if (metaIndex >= 0) {
      const row = rows.slice(metaIndex + 1).find((el) => el.tagName !== 'P');
      if (row && !row.querySelector('svg')) {
        const more = Array.from(row.querySelectorAll('span')).find((el) => el.children.length === 0 && /^(更多|登录后查看更多)$/.test(text(el)));
        const clipped = textWithEmoji(row, more ? more.parentElement : null);
        header.bio = /(?:\.\.\.|…)$/.test(clipped) ? clipped : textWithEmoji(row, null);
      }
    }
    const parent = info.parentElement;
    const avatar = parent ? Array.from(parent.querySelectorAll('img')).find((img) => !info.contains(img) && /头像$/.test(img.getAttribute('alt') || '')) : null;
    header.avatar_url = httpsCover(avatar);
    header.verified = !!info.querySelector('[data-e2e="badge-role-name"]');
    return header;
  };

  const profileStat = (label, selector) => {
    const node = selector ? firstVisible([selector]) : null;
    const own = node ? text(node).replace(label, '').trim() : '';
    if (own) return own;
    const body = bodyText();
    const escaped = label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    const before = new RegExp(`([0-9.,]+(?:万|w|W|k|K)?)\\s*${escaped}`).exec(body);
    if (before) return before[1];
    const after = new RegExp(`${escaped}\\s*([0-9.,]+(?:万|w|W|k|K)?)`).exec(body);
    return after ? after[1] : '';
  };

  const authorProfile = (args) => {
    const options = argsOf(args);
    const state = authorState();
    if (!state.ok) return { ok: false, reason: 'not_author_profile', state };
    let limit = Number(options.limit);
    if (!Number.isFinite(limit) || limit === 0) limit = 20;
    limit = Math.max(1, Math.floor(limit));
    const name = text(firstVisible(NAME_SELECTORS)) || metaContent('og:title').replace(/的抖音| - 抖音$/, '').trim();
    const grid = firstVisible(['[data-e2e="user-post-list"]', '[class*="user-post-list"]', '[class*="userPostList"]', '[class*="profile"] [class*="waterfall"]']);
    const cards = grid ? videoCards({ limit, root: grid, author_id: state.author_id, viewport_only: options.viewport_only === true }) : [];
    for (const card of cards) {
      if (!card.author) card.author = name;
    }
    const header = authorHeader(state.author_id);
    return {
      entity_type: 'author',
      platform: 'douyin',
      author_id: state.author_id,
      display_name: name,
      handle: header.handle,
      url: location.href,
      avatar_url: header.avatar_url,
      bio: header.bio,
      ip_location: header.ip_location,
      gender: header.gender,
      age: header.age,
      verified: header.verified,
      followers: profileStat('粉丝', '[data-e2e="user-info-fans"]'),
      following: profileStat('关注', '[data-e2e="user-info-follow"]'),
      likes: profileStat('获赞', '[data-e2e="user-info-like"]'),
      video_count: profileStat('作品', null),
      video_cards: cards,
    };
  };

  window.NorvaDouyinPageScripts = {
    pageState,
    searchInput,
    selectSearchInput,
    setSearchInput,
    searchState,
    videoCards,
    scrollFeed,
    videoState,
    videoDetail,
    comments,
    scrollComments,
    authorState,
    authorProfile,
    refreshAuthorPosts,
  };
})();
