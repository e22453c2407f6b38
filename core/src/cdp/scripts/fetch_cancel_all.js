// Cancels every started fetch of the page.
() => {
  const fetches = globalThis.__norvaResourceFetches;
  if (!fetches) return true;
  for (const state of fetches.values()) {
    try { state.reader.cancel().catch(() => {}); } catch (e) {}
    clearTimeout(state.expiry);
  }
  fetches.clear();
  return true;
}
