#pragma once

#include "sites/browser_script/site_overrides.h"

namespace norva::sites::dy {

// Douyin's browser-script domain and the contract of its one tool a local
// override may replace: search.
browser_script::SiteOverrides douyin_site_overrides();
// Binds them for the site (at start-up, with the site's tools).
void bind_douyin_overrides();

}  // namespace norva::sites::dy
