#pragma once

#include <string>
#include <vector>

#include "sites/site_definitions.h"

namespace norva::sites::dy {

// Douyin's media domains: video on demand, images and the web site, then the
// CDN domains the operator serves Douyin media from.
const std::vector<std::string>& douyin_media_hosts();

// What the generic archives and list collection know of Douyin: its media
// hosts, the post id of a /video/ (or /note/) page, and the tools it shares
// with TikTok. Bound with the Douyin tools.
SiteFacts douyin_site_facts();

}  // namespace norva::sites::dy
