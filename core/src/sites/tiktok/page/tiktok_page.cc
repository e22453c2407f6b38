#include "sites/tiktok/page/tiktok_page.h"

#include <string>
#include <utility>

#include "util/error.h"

namespace norva::sites::tiktok {

TikTokOpening open_tiktok_url(const cdp::PageSession& page, std::string_view url, std::stop_token stop) {
  std::string previous = kTikTokPage.url_or_empty(page, stop);
  // The same address with another fragment is the page already shown.
  if (!tiktok_url_differs({std::string(url), true}, previous)) return {std::move(previous), false};
  try {
    page.evaluate("performance.clearResourceTimings(); return true;", stop);
  } catch (const std::exception&) {
    // A page that cannot clear its timings is left by the navigation anyway.
  }
  kTikTokPage.navigate(page, url, std::move(stop));
  return {std::move(previous), true};
}

}  // namespace norva::sites::tiktok
