#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cdp/scripts/embedded.h"

// The JavaScript the page session and the debug-snapshot recorder run in pages.
// Each script lives in cdp/scripts/<name>.js as one function expression; the
// build embeds it as scripts::k<Name>. The C++ side calls it with one JSON
// argument, so values never become part of the script's text.
namespace norva::cdp::scripts {

// The expression that calls `function` (a function expression) with
// `argument` as a JSON literal. Text that is not valid UTF-8 is replaced.
std::string call(std::string_view function, const nlohmann::json& argument = nullptr);

// {url, title, w, h, sx, sy, pw, ph, readyState}.
std::string page_info();
// Installs (once per document) a mutation observer counting DOM changes in
// window.__norvaDomWatch; returns {v, url}.
std::string dom_watch();
// {html, url}: the root element's outerHTML.
std::string page_html();

// The paced-action wrapper: registers the control object under globalThis[key],
// gives the action norvaAction with pauses of min..max ms between sub-actions,
// awaits the action expression and removes the control object however it
// settles. The action is code, so it goes in as a function of norvaAction.
std::string paced_action(std::string_view key_json, std::string_view action_expression, std::int64_t min_ms,
                         std::int64_t max_ms);
// Sets the cancelled flag of an action's control object, when it still exists.
std::string paced_action_cancel(std::string_view key_json);

// Resource streaming through the page's fetch, kept in globalThis.__norvaResourceFetches.
std::string fetch_start(std::string_view key_json, std::string_view suffixes_json, std::string_view url_json,
                        std::uint64_t byte_limit);
std::string fetch_chunk(std::string_view key_json, std::uint64_t chunk_budget, std::uint64_t byte_limit);
std::string fetch_cancel_one(std::string_view key_json);
std::string fetch_cancel_all();

}  // namespace norva::cdp::scripts
