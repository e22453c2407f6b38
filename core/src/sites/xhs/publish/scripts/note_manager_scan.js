// One pass over the creator note manager before a submit: the note id of
// every card ("" where a card shows none), the total after "全部", whether
// the list was at its end, and one scroll step (and next page at the end).
async () => {
  const rules = NOTE_CARD_RULES;
  const text = rules.pageText();
  const list = rules.cards();
  const noteIds = list.map((card) => rules.cardNoteId(card));
  const total = rules.totalCount(text);
  const { atEnd, nextClicked } = await rules.advance(list, norvaAction);
  return {
    note_ids: noteIds,
    total_count: total,
    at_end: atEnd,
    next_clicked: nextClicked,
    body_excerpt: text.slice(0, 8000),
  };
}
