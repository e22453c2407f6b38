// Reads up to input.budget bytes of a started fetch and returns them in base64.
// input: {key, budget, limit}.
async (input) => {
  const key = input.key;
  const budget = input.budget;
  const limit = input.limit;
  const fetches = globalThis.__norvaResourceFetches;
  const state = fetches && fetches.get(key);
  if (!state) return { ok: false, error: "browser fetch state is unavailable" };
  const parts = [];
  let gathered = 0;
  let done = false;
  while (gathered < budget) {
    const read = await state.reader.read();
    if (read.done) {
      done = true;
      break;
    }
    const value = read.value || new Uint8Array(0);
    if (state.total + value.length > limit) {
      try { state.reader.cancel().catch(() => {}); } catch (e) {}
      clearTimeout(state.expiry);
      fetches.delete(key);
      return { ok: false, too_large: true };
    }
    state.total += value.length;
    gathered += value.length;
    parts.push(value);
  }
  // A reader cancelled meanwhile (cancel-all, expiry) ends its pending read as
  // "done": that is a lost stream, not the end of the body.
  if (fetches.get(key) !== state) return { ok: false, error: "browser fetch state is unavailable" };
  const bytes = new Uint8Array(gathered);
  let offset = 0;
  for (const part of parts) {
    bytes.set(part, offset);
    offset += part.length;
  }
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  if (done) {
    clearTimeout(state.expiry);
    fetches.delete(key);
  }
  return { ok: true, done, body: btoa(binary) };
}
