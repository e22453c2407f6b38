#pragma once

#include <string_view>

#include "sites/dy/urls.h"
#include "sites/kit/site_page.h"

namespace norva::sites::dy {

inline constexpr std::string_view kDouyinSiteId = "dy";

// The Douyin tab as the driver reads it: the built-in "dy" package's page
// scripts, errors that say "Douyin", a guard that opens the Douyin root.
inline constexpr kit::SitePage kDouyinPage{kDouyinSiteId, "Douyin", kDouyinOrigin, kDouyinHosts};

}  // namespace norva::sites::dy
