#pragma once

#include <string>
#include <vector>

#include "sites/site_definitions.h"

namespace norva::sites::instagram {

// The Instagram CDN, the Facebook CDN and the Instagram web domain: where a
// post's videos may be saved from.
const std::vector<std::string>& instagram_media_hosts();

// What the generic archives and list collection know of Instagram: its media
// hosts, the post id of a /p/ or /reel/ page, how its grid, search and post
// results are archived, and the scrolling companions of its lists. Bound with
// the Instagram tools.
SiteFacts instagram_site_facts();

}  // namespace norva::sites::instagram
