// Finds the first visible element matching a selector, optionally scrolls it
// into view and tags it with a marker, and reports its centre in viewport
// pixels. Argument: {selector, marker (string or null), scroll (boolean)}.
(args) => {
  const matches = Array.from(document.querySelectorAll(args.selector));
  const visible = (el) => {
    const rect = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return rect.width > 0 && rect.height > 0 && style.visibility !== "hidden" && style.display !== "none";
  };
  const target = matches.find(visible);
  if (!target) {
    return { ok: false, error: "selector matched no visible element: " + args.selector, count: matches.length };
  }
  if (args.scroll) target.scrollIntoView({ block: "center", inline: "center" });
  if (args.marker !== null) target.setAttribute("data-norva-type-target", args.marker);
  const rect = target.getBoundingClientRect();
  return {
    ok: true,
    selector: args.selector,
    marker: args.marker,
    count: matches.length,
    tag: target.tagName,
    x: rect.left + rect.width / 2,
    y: rect.top + rect.height / 2,
  };
}
