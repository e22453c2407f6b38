// The web_read snapshot. input: {max_chars, max_controls}. Tags the listed
// controls with data-norva-web-ref (w1, w2, ...) after clearing old tags.
(input) => {
  const visible = (el) => {
    const style = getComputedStyle(el);
    if (style.visibility === "hidden" || style.display === "none") return false;
    const rect = el.getBoundingClientRect();
    return rect.width > 0 && rect.height > 0;
  };
  const clean = (value, limit = 240) =>
    String(value == null ? "" : value).replace(/\s+/g, " ").trim().slice(0, limit);
  const firstText = (...values) => {
    for (const value of values) {
      if (typeof value === "string" && value !== "") return value;
    }
    return "";
  };
  for (const el of document.querySelectorAll("[data-norva-web-ref]")) el.removeAttribute("data-norva-web-ref");
  const candidates = document.querySelectorAll(
    'a[href], button, input, textarea, select, [role="button"], [contenteditable="true"]');
  const controls = [];
  for (const el of candidates) {
    if (controls.length >= input.max_controls) break;
    if (!visible(el)) continue;
    const ref = "w" + (controls.length + 1);
    el.setAttribute("data-norva-web-ref", ref);
    const tag = el.tagName.toLowerCase();
    const isField = tag === "input" || tag === "textarea";
    const kind = tag === "a" ? "link" : (isField || el.isContentEditable) ? "input" : tag;
    const control = {
      ref,
      kind,
      text: clean(firstText(el.innerText, el.textContent, el.getAttribute("aria-label"),
                            el.getAttribute("title"), el.getAttribute("placeholder"))),
    };
    if (tag === "a") control.url = el.href;
    if (isField) {
      control.input_type = el.getAttribute("type") || tag;
      control.placeholder = clean(el.getAttribute("placeholder"));
    }
    controls.push(control);
  }
  const body = document.body;
  const pageText = body ? String(body.innerText || "").replace(/\n{3,}/g, "\n\n") : "";
  const root = document.documentElement;
  return {
    url: location.href,
    title: document.title,
    ready_state: document.readyState,
    scroll: { y: Math.round(scrollY), height: root ? root.scrollHeight : 0, viewport: innerHeight },
    text: pageText.slice(0, input.max_chars),
    // The whole page text's length in characters (code points), however much was read.
    page_text_chars: Array.from(pageText).length,
    controls,
  };
}
