// Cancels one started fetch. input: {key}.
(input) => {
  const fetches = globalThis.__norvaResourceFetches;
  const state = fetches && fetches.get(input.key);
  if (state) {
    try { state.reader.cancel().catch(() => {}); } catch (e) {}
    clearTimeout(state.expiry);
    fetches.delete(input.key);
  }
  return true;
}
