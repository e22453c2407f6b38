#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"

// Checks of a live site tab shared by browser scripts and local overrides.
namespace norva::sites::browser_script {

// The web domain the site bound for its browser scripts; nothing for a site
// that bound none.
std::optional<std::string> site_web_domain(std::string_view site_id);

// True when `url` is an https URL without user name, password or explicit
// port whose host is the site's domain or one of its subdomains.
bool url_in_site(std::string_view site_id, std::string_view url);
// The same check, under the name the browser-script runner uses.
inline bool site_url_allowed(std::string_view site_id, std::string_view url) { return url_in_site(site_id, url); }

// {url, title, ready_state} of the tab, or {error: <message chain>}. Throws
// only Cancelled, once `stop` is requested.
nlohmann::json read_page_info(const cdp::PageSession& page, std::stop_token stop);

// "captcha_required", "rate_limited" or "security_verification" when the tab
// shows one (in that order of precedence); nothing otherwise or when the page
// cannot be read. Throws only Cancelled, once `stop` is requested.
std::optional<std::string> probe_page_blocks(const cdp::PageSession& page, std::stop_token stop);

}  // namespace norva::sites::browser_script
