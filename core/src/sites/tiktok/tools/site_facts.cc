#include "sites/tiktok/tools/site_facts.h"

#include "sites/kit/video_site_facts.h"
#include "sites/social_archive.h"

namespace norva::sites::tiktok {

const std::vector<std::string>& tiktok_media_hosts() {
  static const std::vector<std::string> hosts = {"tiktokcdn.com",   "tiktokcdn-us.com", "tiktokv.com",
                                                 "tiktok.com",      "byteoversea.com",  "ibytedtos.com",
                                                 "muscdn.com",      "akamaized.net"};
  return hosts;
}

SiteFacts tiktok_site_facts() {
  return kit::video_site_facts(tiktok_media_hosts(),
                               [](std::string_view path) { return path_piece_after(path, "/video/"); });
}

}  // namespace norva::sites::tiktok
