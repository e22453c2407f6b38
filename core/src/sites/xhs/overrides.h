#pragma once

#include "sites/browser_script/site_overrides.h"

namespace norva::sites::xhs {

// Xiaohongshu's browser-script domain and the contracts of the tools a local
// override may replace: search, get_notes and author_scan.
browser_script::SiteOverrides xhs_site_overrides();
// Binds them for the site (at start-up, with the site's tools).
void bind_xhs_overrides();

}  // namespace norva::sites::xhs
