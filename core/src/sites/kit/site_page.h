#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"
#include "util/url.h"

// A site's page on the run's tab, over the site browser tools: its URL, the
// guard that keeps the tab on the site, navigation, and the calls of the
// site's built-in page scripts with a check of the answer's JSON type.
// Nothing keeps state between calls; errors of the page session and the site
// runner pass through unchanged.
namespace norva::sites::kit {

// The parsed URL when `text` is an https URL without user name, password or
// explicit port whose host is one of `hosts` or lies below one of them;
// nothing otherwise, also for text that does not parse.
std::optional<url::Url> url_on_site_hosts(std::string_view text, std::span<const std::string_view> hosts);

// Whether the guard may move a tab that is not on the site.
enum class MoveToSite : bool { No, Yes };

// Waits `duration`; a stop throws Cancelled(`cancelled`).
void pause(std::chrono::steady_clock::duration duration, std::stop_token stop, std::string_view cancelled);

struct SitePage {
  std::string_view site_id;                 // the built-in skill of the page scripts ("dy")
  std::string_view label;                   // the site's name in errors ("Douyin")
  std::string_view origin;                  // the guard opens its root ("https://www.douyin.com")
  std::span<const std::string_view> hosts;  // a URL on one of them, or below one, is the site's

  bool on_site(std::string_view url) const { return url_on_site_hosts(url, hosts).has_value(); }

  // The tab's URL; empty when the page information holds no string URL.
  // Throws the page session's error.
  std::string current_url(const cdp::PageSession& page, std::stop_token stop) const;
  // The same with a failed read as the empty text; a stop still throws
  // Cancelled.
  std::string url_or_empty(const cdp::PageSession& page, std::stop_token stop) const;

  // Leaves a tab on the site alone (its page may still be blank). Otherwise
  // throws "Current page is not <label>: <url>" ("unknown" when the URL is
  // empty or cannot be read), or, with MoveToSite::Yes, opens the site root.
  void ensure(const cdp::PageSession& page, MoveToSite move, std::stop_token stop) const;

  // Navigation by location assignment (paced; a document that does not come
  // within 15 s is not an error).
  void navigate(const cdp::PageSession& page, std::string_view url, std::stop_token stop) const;

  // Calls one callable of the site's package and checks the answer's type:
  // "<label> page script <name> returned <kind>, expected object" (or
  // "expected array").
  nlohmann::json call_object(const cdp::PageSession& page, std::string_view name,
                             const std::optional<nlohmann::json>& args,
                             std::stop_token stop) const;
  std::vector<nlohmann::json> call_array(const cdp::PageSession& page, std::string_view name,
                                         const std::optional<nlohmann::json>& args,
                                         std::stop_token stop) const;

  // The guard without navigation, then one `pageState` answer.
  nlohmann::json probe_page_state(const cdp::PageSession& page, std::stop_token stop) const;
};

// The outermost message of a failure (what was attempted, without its
// causes).
std::string outermost_message(const std::exception& failure);

}  // namespace norva::sites::kit
