// The rules the note-manager scripts share, as one object: the page text,
// visibility, the card note-id rule, the total after "全部", the list's
// scrolling element, the at-end test, the scroll step and the next-page
// control. Spliced into each note-manager script in place of NOTE_CARD_RULES;
// the scroll and the click go through the caller's norvaAction.
(() => {
  const hexId = /^[0-9a-f]{24}$/i;
  const linkId = /\/(?:explore|discovery\/item)\/([0-9a-f]{24})(?:[/?#]|$)/i;
  const pageText = () => ((document.body && document.body.innerText) || "").replace(/\s+/g, " ").trim();
  const isVisible = (element) => {
    const box = element.getBoundingClientRect();
    if (!(box.width > 0 && box.height > 0)) return false;
    const style = getComputedStyle(element);
    return style.display !== "none" && style.visibility !== "hidden";
  };
  const elementNoteId = (element) => {
    const impression = element.getAttribute("data-impression");
    if (impression !== null) {
      try {
        const parsed = JSON.parse(impression);
        const id = parsed && parsed.noteTarget && parsed.noteTarget.value && parsed.noteTarget.value.noteId;
        if (typeof id === "string" && hexId.test(id)) return id;
      } catch (_) {
        // not JSON: the other rules still apply
      }
    }
    for (const name of ["data-note-id", "data-noteid", "data-item-id", "data-target-id"]) {
      const value = element.getAttribute(name);
      if (value !== null && hexId.test(value)) return value;
    }
    const href = typeof element.href === "string" ? element.href : "";
    const match = href.match(linkId);
    return match ? match[1] : "";
  };
  const cardNoteId = (card) => {
    for (const element of [card, ...card.querySelectorAll("*")]) {
      const id = elementNoteId(element);
      if (id) return id.toLowerCase();
    }
    return "";
  };
  const cards = () => Array.from(document.querySelectorAll(".note-card"));
  const totalCount = (text) => {
    const match = text.match(/(?:^|\s)全部\s*(\d+)(?:\s|$)/);
    return match ? Number(match[1]) : null;
  };
  const scrollingElement = (list) => {
    if (list.length > 0) {
      for (let element = list[0].parentElement; element; element = element.parentElement) {
        const overflow = getComputedStyle(element).overflowY;
        if (element.scrollHeight - element.clientHeight > 8 && (overflow === "auto" || overflow === "scroll")) {
          return element;
        }
      }
    }
    return document.scrollingElement;
  };
  // The at-end test, then one scroll step and, at the end, the next page.
  const advance = async (list, norvaAction) => {
    const scroller = scrollingElement(list);
    const position = scroller ? scroller.scrollTop : 0;
    const maximum = scroller ? Math.max(0, scroller.scrollHeight - scroller.clientHeight) : 0;
    const atEnd = !scroller || position >= maximum - 4;
    if (scroller) {
      const to = atEnd ? 0 : Math.min(maximum, position + Math.max(240, 0.8 * scroller.clientHeight));
      await norvaAction(() => {
        scroller.scrollTop = to;
      });
    }
    let nextClicked = false;
    if (atEnd) {
      const next = Array.from(document.querySelectorAll('button,[role="button"]')).find((element) => {
        if (!isVisible(element)) return false;
        const text = (element.innerText || element.textContent || "").trim();
        return text === "下一页" || /next|下一页/i.test(element.getAttribute("aria-label") || "");
      });
      if (next && !next.disabled && next.getAttribute("aria-disabled") !== "true") {
        await norvaAction(() => next.click());
        nextClicked = true;
      }
    }
    return { atEnd, nextClicked };
  };
  return { pageText, isVisible, cardNoteId, cards, totalCount, advance };
})()
