#include "cdp/page_scripts.h"

#include <fmt/format.h>

namespace norva::cdp::scripts {

const std::string_view kPageInfo = R"JS(
return {
  url: location.href,
  title: document.title,
  w: innerWidth,
  h: innerHeight,
  sx: scrollX,
  sy: scrollY,
  pw: document.documentElement.scrollWidth,
  ph: document.documentElement.scrollHeight,
  readyState: document.readyState
};)JS";

const std::string_view kDomWatch = R"JS(
(() => {
  let w = window.__norvaDomWatch;
  if (!w) {
    w = { v: 1, installed: false };
    window.__norvaDomWatch = w;
  }
  if (w.installed !== true) {
    try {
      const root = document.documentElement || document;
      const observer = new MutationObserver(() => { w.v += 1; });
      observer.observe(root, { subtree: true, childList: true, attributes: true, characterData: true });
      w.installed = true;
    } catch (e) {}
  }
  return { v: w.v, url: location.href };
})())JS";

const std::string_view kPageHtml = R"JS(
const root = document.documentElement;
return { html: root ? root.outerHTML : "", url: location.href };)JS";

std::string paced_action(std::string_view key_json, std::string_view action_expression, std::int64_t min_ms,
                         std::int64_t max_ms) {
  return fmt::format(R"JS((async () => {{
  const __norvaControl = {{ cancelled: false }};
  globalThis[{key}] = __norvaControl;
  let __norvaActed = false;
  const norvaAction = async (perform) => {{
    if (__norvaControl.cancelled) throw new Error("Browser action cancelled");
    if (__norvaActed && {max} > 0) {{
      const pause = {min} + Math.floor(Math.random() * ({max} - {min} + 1));
      await new Promise((resolve) => setTimeout(resolve, pause));
      if (__norvaControl.cancelled) throw new Error("Browser action cancelled");
    }}
    const result = await perform();
    __norvaActed = true;
    return result;
  }};
  try {{
    return await ({action});
  }} finally {{
    delete globalThis[{key}];
  }}
}})())JS",
                     fmt::arg("key", key_json), fmt::arg("min", min_ms), fmt::arg("max", max_ms),
                     fmt::arg("action", action_expression));
}

std::string paced_action_cancel(std::string_view key_json) {
  return fmt::format("if (globalThis[{0}]) globalThis[{0}].cancelled = true;", key_json);
}

std::string fetch_start(std::string_view key_json, std::string_view suffixes_json, std::string_view url_json,
                        std::uint64_t byte_limit) {
  return fmt::format(R"JS((async () => {{
  const key = {key};
  const suffixes = {suffixes};
  const limit = {limit};
  const fetches = globalThis.__norvaResourceFetches || (globalThis.__norvaResourceFetches = new Map());
  const quietly = (promise) => {{ try {{ Promise.resolve(promise).catch(() => {{}}); }} catch (e) {{}} }};
  const allowed = (text) => {{
    let u;
    try {{ u = new URL(text); }} catch (e) {{ return false; }}
    if (u.protocol !== "https:" || u.username !== "" || u.password !== "" || u.port !== "") return false;
    const host = u.hostname.toLowerCase();
    return suffixes.some((s) => host === s || host.endsWith("." + s));
  }};
  const response = await fetch({url}, {{ credentials: "include", signal: AbortSignal.timeout(115000) }});
  const finalUrl = response.url || "";
  if (!allowed(finalUrl)) {{
    if (response.body) quietly(response.body.cancel());
    return {{ status: response.status, error: "redirect target is outside the allowed HTTPS host set", final_url: finalUrl }};
  }}
  const contentLength = Number(response.headers.get("content-length") || 0);
  if (contentLength > limit) {{
    if (response.body) quietly(response.body.cancel());
    return {{ status: response.status, too_large: true, content_length: contentLength }};
  }}
  if (!response.body) return {{ status: response.status, error: "response body is not streamable" }};
  const state = {{ reader: response.body.getReader(), total: 0, expiry: null }};
  state.expiry = setTimeout(() => {{
    if (fetches.get(key) === state) {{
      quietly(state.reader.cancel());
      fetches.delete(key);
    }}
  }}, 120000);
  fetches.set(key, state);
  return {{ status: response.status, content_type: response.headers.get("content-type") || "", final_url: finalUrl }};
}})())JS",
                     fmt::arg("key", key_json), fmt::arg("suffixes", suffixes_json), fmt::arg("limit", byte_limit),
                     fmt::arg("url", url_json));
}

std::string fetch_chunk(std::string_view key_json, std::uint64_t chunk_budget, std::uint64_t byte_limit) {
  return fmt::format(R"JS((async () => {{
  const key = {key};
  const budget = {budget};
  const limit = {limit};
  const fetches = globalThis.__norvaResourceFetches;
  const state = fetches && fetches.get(key);
  if (!state) return {{ ok: false, error: "browser fetch state is unavailable" }};
  const parts = [];
  let gathered = 0;
  let done = false;
  while (gathered < budget) {{
    const read = await state.reader.read();
    if (read.done) {{
      done = true;
      break;
    }}
    const value = read.value || new Uint8Array(0);
    if (state.total + value.length > limit) {{
      try {{ state.reader.cancel().catch(() => {{}}); }} catch (e) {{}}
      clearTimeout(state.expiry);
      fetches.delete(key);
      return {{ ok: false, too_large: true }};
    }}
    state.total += value.length;
    gathered += value.length;
    parts.push(value);
  }}
  // A reader cancelled meanwhile (cancel-all, expiry) ends its pending read as
  // "done": that is a lost stream, not the end of the body.
  if (fetches.get(key) !== state) return {{ ok: false, error: "browser fetch state is unavailable" }};
  const bytes = new Uint8Array(gathered);
  let offset = 0;
  for (const part of parts) {{
    bytes.set(part, offset);
    offset += part.length;
  }}
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {{
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }}
  if (done) {{
    clearTimeout(state.expiry);
    fetches.delete(key);
  }}
  return {{ ok: true, done, body: btoa(binary) }};
}})())JS",
                     fmt::arg("key", key_json), fmt::arg("budget", chunk_budget), fmt::arg("limit", byte_limit));
}

std::string fetch_cancel_one(std::string_view key_json) {
  return fmt::format(R"JS((() => {{
  const fetches = globalThis.__norvaResourceFetches;
  const state = fetches && fetches.get({key});
  if (state) {{
    try {{ state.reader.cancel().catch(() => {{}}); }} catch (e) {{}}
    clearTimeout(state.expiry);
    fetches.delete({key});
  }}
  return true;
}})())JS",
                     fmt::arg("key", key_json));
}

const std::string_view kFetchCancelAll = R"JS((() => {
  const fetches = globalThis.__norvaResourceFetches;
  if (!fetches) return true;
  for (const state of fetches.values()) {
    try { state.reader.cancel().catch(() => {}); } catch (e) {}
    clearTimeout(state.expiry);
  }
  fetches.clear();
  return true;
})())JS";

}  // namespace norva::cdp::scripts
