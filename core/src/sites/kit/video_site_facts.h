#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sites/site_definitions.h"

namespace norva::sites::kit {

// The facts Douyin and TikTok share: their packages declare the same list and
// detail tools (search cards, the feed's cards, an author's cards, video
// details) with the same scrolling companions, and a run that keeps a notes
// generation saves their videos in the background. The media hosts and the
// post id of a page are each site's own.
SiteFacts video_site_facts(std::vector<std::string> media_hosts,
                           std::function<std::string(std::string_view path)> post_id_from_path);

}  // namespace norva::sites::kit
