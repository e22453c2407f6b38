#pragma once

#include <stop_token>
#include <string_view>

#include "cdp/page_session.h"
#include "sites/kit/site_page.h"
#include "sites/tiktok/page/urls.h"

namespace norva::sites::tiktok {

inline constexpr std::string_view kTikTokSiteId = "tiktok";

// The TikTok tab as the driver reads it: the built-in "tiktok" package's
// page scripts, errors that say "TikTok", a guard that opens the TikTok root.
inline constexpr kit::SitePage kTikTokPage{kTikTokSiteId, "TikTok", kTikTokOrigin, kTikTokHosts};

// Navigates unless the tab already shows `url` (fragments ignored); before a
// navigation the page's resource timings are cleared, so that media read
// from them later belong to the new page.
TikTokOpening open_tiktok_url(const cdp::PageSession& page, std::string_view url, std::stop_token stop);

}  // namespace norva::sites::tiktok
