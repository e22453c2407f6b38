// Focuses (and unless input.clear is false, empties) the text field that
// web_read tagged with input.ref. input: {ref, clear}.
(input) => {
  const el = document.querySelector('[data-norva-web-ref="' + CSS.escape(input.ref) + '"]');
  if (!el) return { ok: false, error: "input not found; call web_read again" };
  const editable = el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el.isContentEditable;
  if (!editable) return { ok: false, error: "referenced control is not a text input" };
  el.scrollIntoView({ block: "center" });
  el.focus();
  if (input.clear) {
    if (el.isContentEditable) {
      el.textContent = "";
    } else {
      el.value = "";
    }
    el.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "deleteContentBackward" }));
  }
  return { ok: true, kind: el.tagName.toLowerCase() };
}
