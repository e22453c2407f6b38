#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The JavaScript the page session and the debug-snapshot recorder run in pages.
// Arguments arrive already encoded as JavaScript literals (JSON text).
namespace norva::cdp::scripts {

// A function body returning {url, title, w, h, sx, sy, pw, ph, readyState}.
extern const std::string_view kPageInfo;

// Installs (once per document) a mutation observer counting DOM changes in
// window.__norvaDomWatch; returns {v, url}.
extern const std::string_view kDomWatch;
// A function body returning {html, url}: the root element's outerHTML.
extern const std::string_view kPageHtml;

// The paced-action wrapper: registers the control object under globalThis[key],
// defines norvaAction with pauses of min..max ms between sub-actions, awaits the
// action expression and removes the control object however it settles.
std::string paced_action(std::string_view key_json, std::string_view action_expression, std::int64_t min_ms,
                         std::int64_t max_ms);
// Sets the cancelled flag of an action's control object, when it still exists.
std::string paced_action_cancel(std::string_view key_json);

// Resource streaming through the page's fetch, kept in globalThis.__norvaResourceFetches.
std::string fetch_start(std::string_view key_json, std::string_view suffixes_json, std::string_view url_json,
                        std::uint64_t byte_limit);
std::string fetch_chunk(std::string_view key_json, std::uint64_t chunk_budget, std::uint64_t byte_limit);
std::string fetch_cancel_one(std::string_view key_json);
extern const std::string_view kFetchCancelAll;

}  // namespace norva::cdp::scripts
