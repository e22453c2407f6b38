// The links of a search or list page with the text of their records.
// input: {url_contains, text_contains, max_links, offset, context_chars}.
(input) => {
  const OFFSET_LIMIT = 100000;
  const OUTPUT_BUDGET = 24000;
  const clean = (value, limit) =>
    String(value == null ? "" : value).replace(/\s+/g, " ").trim().slice(0, limit);
  const visible = (el) => {
    const style = getComputedStyle(el);
    if (style.visibility === "hidden" || style.display === "none") return false;
    const rect = el.getBoundingClientRect();
    return rect.width > 0 && rect.height > 0;
  };
  const urlFilter = input.url_contains.toLocaleLowerCase();
  const textFilter = input.text_contains.toLocaleLowerCase();
  const seen = new Set();
  const links = [];
  let matches = 0;
  let output = 0;
  let hasMore = false;
  for (const a of document.querySelectorAll("a[href]")) {
    if (!visible(a)) continue;
    let resolved;
    try {
      resolved = new URL(a.getAttribute("href"), location.href);
    } catch (e) {
      continue;
    }
    if (resolved.protocol !== "http:" && resolved.protocol !== "https:") continue;
    if (resolved.username !== "" || resolved.password !== "") continue;
    const url = resolved.href;
    if (url.length > 2048 || seen.has(url)) continue;
    if (urlFilter !== "" && !url.toLocaleLowerCase().includes(urlFilter)) continue;
    const record =
      a.closest('article, li, .arxiv-result, .result, .search-result, [role="listitem"], tr') || a.parentElement;
    const text = clean(a.innerText || a.getAttribute("aria-label"), 180);
    const context = clean(record ? record.innerText : "", input.context_chars);
    if (textFilter !== "" &&
        !(text.toLocaleLowerCase() + " " + context.toLocaleLowerCase()).includes(textFilter)) {
      continue;
    }
    seen.add(url);
    if (matches >= OFFSET_LIMIT) break;
    matches += 1;
    if (matches - 1 < input.offset) continue;
    const entry = { url, text, context };
    const size = JSON.stringify(entry).length;
    if (links.length >= input.max_links || output + size > OUTPUT_BUDGET) {
      hasMore = true;
      break;
    }
    links.push(entry);
    output += size;
  }
  return {
    url: clean(location.href, 2048),
    title: clean(document.title, 180),
    links,
    has_more: hasMore,
    next_offset: hasMore ? input.offset + links.length : null,
  };
}
