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
