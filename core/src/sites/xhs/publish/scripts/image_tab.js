// Puts the creator editor into image-note mode: nothing to do when the image
// file input is already there, else one click on the innermost visible
// element whose text is exactly 上传图文. Runs as a paced action (norvaAction
// comes from the action wrapper).
() => norvaAction(() => {
  if (document.querySelector("input[type='file'][accept*='.jpg']")) {
    return { ok: true, status: "already_selected" };
  }
  const isVisible = (element) => {
    const box = element.getBoundingClientRect();
    if (!(box.width > 0 && box.height > 0 && box.right > 0 && box.bottom > 0)) return false;
    const style = getComputedStyle(element);
    return style.display !== "none" && style.visibility !== "hidden";
  };
  const candidates = Array.from(document.querySelectorAll('.creator-tab,[role="tab"],button,div,span')).filter(
    (element) => isVisible(element) && (element.innerText || element.textContent || "").trim() === "上传图文");
  // Fewest child elements first: a wrapper with the same text loses to the
  // tab itself. The sort is stable, so ties keep document order.
  candidates.sort((a, b) => a.childElementCount - b.childElementCount);
  if (candidates.length === 0) {
    const body = ((document.body && document.body.innerText) || "").replace(/\s+/g, " ").trim();
    return { ok: false, status: "image_tab_not_found", url: location.href, body: body.slice(0, 1000) };
  }
  const tab = candidates[0];
  tab.click();
  const className = typeof tab.className === "string" ? tab.className : tab.getAttribute("class") || "";
  return { ok: true, status: "image_tab_selected", tag: tab.tagName.toLowerCase(), class_name: className };
})
