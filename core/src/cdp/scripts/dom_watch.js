// Installs (once per document) a mutation observer counting DOM changes in
// window.__norvaDomWatch; returns {v, url}.
() => {
  let w = window.__norvaDomWatch;
  if (!w) {
    w = { v: 1, installed: false };
    window.__norvaDomWatch = w;
  }
  if (w.installed !== true) {
    try {
      const root = document.documentElement || document;
      const observer = new MutationObserver(() => { w.v += 1; });
      observer.observe(root, { subtree: true, childList: true, attributes: true, characterData: true });
      w.installed = true;
    } catch (e) {}
  }
  return { v: w.v, url: location.href };
}
