#include "sites/tiktok/page/page_access.h"

#include <utility>

#include <fmt/format.h>

#include "sites/site_browser_tool.h"
#include "sites/tiktok/page/timing.h"
#include "util/error.h"

namespace norva::sites::tiktok {

TikTokTiming& tiktok_timing() {
  static TikTokTiming timing;
  return timing;
}

std::string tiktok_current_url(const cdp::PageSession& page, std::stop_token stop) {
  return site_page_url(page, std::move(stop));
}

// A failed read is no error of its own: the tab then counts as showing no
// known page.
std::string tiktok_current_url_or_empty(const cdp::PageSession& page, std::stop_token stop) {
  try {
    return tiktok_current_url(page, std::move(stop));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    return {};
  }
}

std::string tiktok_outermost_message(const std::exception& failure) {
  if (const auto* error = dynamic_cast<const Error*>(&failure)) return error->chain().front();
  return failure.what();
}

void ensure_tiktok_page(const cdp::PageSession& page, bool navigate, std::stop_token stop) {
  const std::string url = tiktok_current_url_or_empty(page, stop);
  if (tiktok_parse_site_url(url)) return;
  if (!navigate) throw Error(fmt::format("Current page is not TikTok: {}", url.empty() ? "unknown" : url));
  navigate_tiktok_page(page, std::string(kTikTokOrigin) + "/", std::move(stop));
}

void navigate_tiktok_page(const cdp::PageSession& page, std::string_view url, std::stop_token stop) {
  page.assign_location(url, std::move(stop));
}

TikTokOpening open_tiktok_url(const cdp::PageSession& page, std::string_view url, std::stop_token stop) {
  std::string previous = tiktok_current_url_or_empty(page, stop);
  // The same address with another fragment is the page already shown.
  if (!tiktok_url_differs({std::string(url), true}, previous)) return {std::move(previous), false};
  try {
    page.evaluate("performance.clearResourceTimings(); return true;", stop);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    // A page that cannot clear its timings is left by the navigation anyway.
  }
  navigate_tiktok_page(page, url, std::move(stop));
  return {std::move(previous), true};
}

nlohmann::json call_tiktok_callable(const cdp::PageSession& page, std::string_view name,
                                    const std::optional<nlohmann::json>& args, std::stop_token stop) {
  return call_site_callable_object(page, kTikTokSiteId, "TikTok", name, args, std::move(stop));
}

std::vector<nlohmann::json> call_tiktok_callable_array(const cdp::PageSession& page, std::string_view name,
                                                       const std::optional<nlohmann::json>& args,
                                                       std::stop_token stop) {
  return call_site_callable_array(page, kTikTokSiteId, "TikTok", name, args, std::move(stop));
}

nlohmann::json probe_tiktok_page_state(const cdp::PageSession& page, std::stop_token stop) {
  ensure_tiktok_page(page, false, stop);
  return call_tiktok_callable(page, "pageState", std::nullopt, std::move(stop));
}

}  // namespace norva::sites::tiktok
