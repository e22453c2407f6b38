#pragma once

#include <string>
#include <vector>

#include "sites/site_definitions.h"

namespace norva::sites::tiktok {

// TikTok's media domains: the TikTok CDN and its US form, the video service
// and the web site, the operator's overseas and object-storage domains, the
// CDN of its music-video app and the commercial CDN it also uses.
const std::vector<std::string>& tiktok_media_hosts();

// What the generic archives and list collection know of TikTok: its media
// hosts, the post id of a /video/ page, and the tools it shares with Douyin.
// Bound with the TikTok tools.
SiteFacts tiktok_site_facts();

}  // namespace norva::sites::tiktok
