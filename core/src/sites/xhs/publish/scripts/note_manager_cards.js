// One pass over the creator note manager after a submit: every card with
// its note id, title, shown publication time and cover, the total after
// "全部", whether the list was at its end, and one scroll step (and next page
// at the end).
async () => {
  const rules = NOTE_CARD_RULES;
  const text = rules.pageText();
  const timePattern = /^\d{4}-\d{2}-\d{2}\s+\d{2}:\d{2}$/;
  const list = rules.cards();
  const cards = list.map((card) => {
    const titleElement = card.querySelector(".note-card__title");
    const title = titleElement ? (titleElement.innerText || titleElement.textContent || "").trim() : "";
    let publishedAt = "";
    for (const element of card.querySelectorAll("*")) {
      if (titleElement && (element === titleElement || titleElement.contains(element))) continue;
      if (element.children.length > 0) continue;
      const attribute = element.getAttribute("datetime");
      const shown = (attribute ? attribute : element.textContent || "").trim();
      if (timePattern.test(shown)) {
        publishedAt = shown;
        break;
      }
    }
    const image = card.querySelector("img");
    const cover = image ? image.currentSrc || image.getAttribute("src") || "" : "";
    return { note_id: rules.cardNoteId(card), title, published_at: publishedAt, cover_src: cover };
  });
  const total = rules.totalCount(text);
  const { atEnd, nextClicked } = await rules.advance(list, norvaAction);
  return {
    url: location.href,
    cards,
    loaded_card_count: cards.length,
    total_count: total,
    at_end: atEnd,
    next_clicked: nextClicked,
    body_excerpt: text.slice(0, 8000),
  };
}
