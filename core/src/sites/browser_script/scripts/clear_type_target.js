// Empties the element tagged by locate_target.js before typing into it. The
// element must already hold the focus (the click before this step gave it).
// Argument: the marker string.
(marker) => {
  const target = Array.from(document.querySelectorAll("[data-norva-type-target]"))
    .find((el) => el.getAttribute("data-norva-type-target") === marker);
  if (!target) return { ok: false, error: "located type target disappeared before typing" };
  target.removeAttribute("data-norva-type-target");
  if (document.activeElement !== target) return { ok: false, error: "focus moved away from the located type target" };
  const tag = target.tagName;
  if (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement) {
    const proto = target instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    const descriptor = Object.getOwnPropertyDescriptor(proto, "value");
    if (descriptor && descriptor.set) {
      descriptor.set.call(target, "");
    } else {
      target.value = "";
    }
  } else if (target.isContentEditable) {
    target.textContent = "";
  } else {
    return { ok: false, error: "located type target is not editable: " + tag };
  }
  target.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "deleteContentBackward", data: null }));
  target.dispatchEvent(new Event("change", { bubbles: true }));
  target.focus();
  if (document.activeElement !== target) return { ok: false, error: "type target lost focus while being cleared" };
  return { ok: true, tag };
}
