#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"

// The Douyin driver's page primitives on the run's tab: its URL, the site
// guard, navigation, and calls of the Douyin page scripts with a check of the
// answer's JSON type.
namespace norva::sites::dy {

// Whether the site guard may move a tab that is not on Douyin.
enum class MoveToDouyin : bool { No, Yes };

// The tab's URL; empty when the page information holds no non-empty URL
// text. Throws the page session's error.
std::string douyin_current_url(const cdp::PageSession& page, std::stop_token stop = {});

// The tab's URL, or empty when it cannot be read; a stop still throws
// Cancelled.
std::string douyin_url_or_empty(const cdp::PageSession& page, std::stop_token stop = {});

// A page script answer's member: true only for a boolean true; the text only
// for a string (else empty). A value that is not an object has neither.
bool douyin_flag(const nlohmann::json& state, std::string_view key);
std::string douyin_text_at(const nlohmann::json& value, std::string_view key);

// Waits `duration`; a stop throws Cancelled("<what> cancelled").
void douyin_pause(std::chrono::milliseconds duration, std::stop_token stop, std::string_view what);

// Leaves a tab on a Douyin URL alone (blank or not). Otherwise throws
// "Current page is not Douyin: <url or unknown>", or, with MoveToDouyin::Yes,
// opens the Douyin site root. A URL that cannot be read counts as not Douyin.
void ensure_douyin_page(const cdp::PageSession& page, MoveToDouyin move, std::stop_token stop = {});

// Navigation by location assignment (paced; waits at most 15 s for the new
// document, which is not an error when it does not come).
void navigate_douyin_page(const cdp::PageSession& page, std::string_view url, std::stop_token stop = {});

// Calls one callable of the built-in Douyin package ("dy") and checks the
// answer's type: "Douyin page script <name> returned <type>, expected object"
// (or "expected array").
nlohmann::json call_douyin_callable(const cdp::PageSession& page, std::string_view name,
                                    const std::optional<nlohmann::json>& args = std::nullopt,
                                    std::stop_token stop = {});
std::vector<nlohmann::json> call_douyin_callable_array(const cdp::PageSession& page, std::string_view name,
                                                       const std::optional<nlohmann::json>& args = std::nullopt,
                                                       std::stop_token stop = {});

// One `pageState` read on a tab that must already be on Douyin.
nlohmann::json probe_douyin_page_state(const cdp::PageSession& page, std::stop_token stop = {});

}  // namespace norva::sites::dy
