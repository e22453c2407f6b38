#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"
#include "sites/tiktok/page/urls.h"

// The TikTok driver's page primitives on the run's one tab: its URL, the site
// guard, navigation, opening an address unless the tab already shows it, and
// typed calls of the built-in "tiktok" package's page scripts. None keeps
// state between calls; errors of the page session and the site runner pass
// through unchanged.
namespace norva::sites::tiktok {

inline constexpr std::string_view kTikTokSiteId = "tiktok";

// The tab's URL; empty when its page information holds no string URL.
std::string tiktok_current_url(const cdp::PageSession& page, std::stop_token stop = {});
// The same, with a failed read as the empty text (cancellation still throws).
std::string tiktok_current_url_or_empty(const cdp::PageSession& page, std::stop_token stop = {});

// Does nothing on a TikTok address (tiktok_parse_site_url; the page may still
// be blank). Otherwise moves the tab to the site root when `navigate` is set,
// else throws "Current page is not TikTok: <url>" ("unknown" when the URL
// cannot be read or is empty). A URL that cannot be read counts as not TikTok.
void ensure_tiktok_page(const cdp::PageSession& page, bool navigate, std::stop_token stop = {});

// Navigation by location assignment, paced; a page that stays unready for
// 15 s is not an error.
void navigate_tiktok_page(const cdp::PageSession& page, std::string_view url, std::stop_token stop = {});

// Navigates unless the tab already shows `url` (fragments ignored); before a
// navigation the page's resource timings are cleared, so that media read
// from them later belong to the new page.
TikTokOpening open_tiktok_url(const cdp::PageSession& page, std::string_view url, std::stop_token stop = {});

// Runs the package's callable `name` and checks the kind of its answer.
// Throws the site runner's errors unchanged, or "TikTok page script <name>
// returned <kind>, expected object" (resp. "expected array").
nlohmann::json call_tiktok_callable(const cdp::PageSession& page, std::string_view name,
                                    const std::optional<nlohmann::json>& args = std::nullopt,
                                    std::stop_token stop = {});
std::vector<nlohmann::json> call_tiktok_callable_array(const cdp::PageSession& page, std::string_view name,
                                                       const std::optional<nlohmann::json>& args = std::nullopt,
                                                       std::stop_token stop = {});

// The site guard without navigation, then one pageState answer.
nlohmann::json probe_tiktok_page_state(const cdp::PageSession& page, std::stop_token stop = {});

// The outermost message of a failure (what was attempted, without its causes).
std::string tiktok_outermost_message(const std::exception& failure);

}  // namespace norva::sites::tiktok
