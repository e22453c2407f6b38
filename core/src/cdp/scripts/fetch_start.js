// Starts streaming a resource through the page's fetch, kept in
// globalThis.__norvaResourceFetches under input.key. input: {key, suffixes,
// url, limit}: the final address must be https on one of the host suffixes.
async (input) => {
  const key = input.key;
  const suffixes = input.suffixes;
  const limit = input.limit;
  const fetches = globalThis.__norvaResourceFetches || (globalThis.__norvaResourceFetches = new Map());
  const quietly = (promise) => { try { Promise.resolve(promise).catch(() => {}); } catch (e) {} };
  const allowed = (text) => {
    let u;
    try { u = new URL(text); } catch (e) { return false; }
    if (u.protocol !== "https:" || u.username !== "" || u.password !== "" || u.port !== "") return false;
    const host = u.hostname.toLowerCase();
    return suffixes.some((s) => host === s || host.endsWith("." + s));
  };
  const response = await fetch(input.url, { credentials: "include", signal: AbortSignal.timeout(115000) });
  const finalUrl = response.url || "";
  if (!allowed(finalUrl)) {
    if (response.body) quietly(response.body.cancel());
    return { status: response.status, error: "redirect target is outside the allowed HTTPS host set", final_url: finalUrl };
  }
  const contentLength = Number(response.headers.get("content-length") || 0);
  if (contentLength > limit) {
    if (response.body) quietly(response.body.cancel());
    return { status: response.status, too_large: true, content_length: contentLength };
  }
  if (!response.body) return { status: response.status, error: "response body is not streamable" };
  const state = { reader: response.body.getReader(), total: 0, expiry: null };
  state.expiry = setTimeout(() => {
    if (fetches.get(key) === state) {
      quietly(state.reader.cancel());
      fetches.delete(key);
    }
  }, 120000);
  fetches.set(key, state);
  return { status: response.status, content_type: response.headers.get("content-type") || "", final_url: finalUrl };
}
