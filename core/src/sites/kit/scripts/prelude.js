// Helpers that every site page script may use. The page program declares
// them in a scope around the script, so a script that defines a name of its
// own (a local package's `visible`, say) uses its own.

// Whether the element takes up room on the page and is not hidden by its
// own style.
const visible = (el) => {
  if (!el || typeof el.getBoundingClientRect !== 'function') return false;
  const rect = el.getBoundingClientRect();
  if (!(rect.width > 0 && rect.height > 0)) return false;
  const style = getComputedStyle(el);
  return style.visibility !== 'hidden' && style.display !== 'none';
};

// A visible element that overlaps the window.
const inViewport = (el) => {
  if (!visible(el)) return false;
  const rect = el.getBoundingClientRect();
  return rect.bottom > 0 && rect.top < innerHeight && rect.right > 0 && rect.left < innerWidth;
};

// An address resolved against the page's own; the text itself when it is no
// address at all.
const normUrl = (value) => {
  if (!value) return '';
  try {
    return new URL(String(value), location.href).href;
  } catch (_) {
    return String(value);
  }
};

// The nearest element from `start` up that scrolls vertically and holds more
// than it shows, <body> included (a page whose document does not scroll can
// have its body scroll instead); null when it is the document that scrolls.
// Feeds often live in a pane of their own whose class names say nothing of
// scrolling.
const verticalScroller = (start) => {
  for (let node = start; node && node !== document.documentElement; node = node.parentElement) {
    if (/^(auto|scroll|overlay)$/.test(getComputedStyle(node).overflowY) && node.scrollHeight - node.clientHeight > 20) {
      return node;
    }
  }
  return null;
};

// Whether a list's end shows as it is: its last item and the bottom of the
// list that holds it lie inside the window and inside every box around them
// that clips, <body> included. A list shown whole has nothing left to scroll to; one cut off
// by a box that does not scroll does.
const endShown = (item) => {
  if (!item) return false;
  const list = item.parentElement;
  const bottom = Math.max(item.getBoundingClientRect().bottom, list ? list.getBoundingClientRect().bottom : 0);
  if (bottom > innerHeight + 1) return false;
  for (let node = item.parentElement; node && node !== document.documentElement; node = node.parentElement) {
    if (getComputedStyle(node).overflowY === 'visible') continue;
    if (bottom > node.getBoundingClientRect().bottom + 1) return false;
  }
  return true;
};
