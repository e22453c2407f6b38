// Finds the control web_click acts on: by ref, else by its text (an exact
// match before a partial one). input: {ref, text}. Scrolls it to the centre
// and returns its centre in viewport pixels.
(input) => {
  const clean = (value) => String(value == null ? "" : value).replace(/\s+/g, " ").trim();
  const label = (el) => {
    for (const value of [el.innerText, el.textContent, el.getAttribute("aria-label")]) {
      if (typeof value === "string" && value !== "") return clean(value);
    }
    return "";
  };
  const wanted = input.text.toLowerCase();
  let el = null;
  if (input.ref !== "") {
    el = document.querySelector('[data-norva-web-ref="' + CSS.escape(input.ref) + '"]');
  }
  if (!el && wanted !== "") {
    const all = Array.from(document.querySelectorAll('a[href], button, [role="button"]'));
    el = all.find((c) => label(c).toLowerCase() === wanted) ||
         all.find((c) => label(c).toLowerCase().includes(wanted)) || null;
  }
  if (!el) return { ok: false, error: "control not found; call web_read again" };
  el.scrollIntoView({ block: "center", inline: "center" });
  const rect = el.getBoundingClientRect();
  return { ok: true, x: rect.left + rect.width / 2, y: rect.top + rect.height / 2, text: label(el).slice(0, 160) };
}
