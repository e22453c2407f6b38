#include "sites/dy/site_facts.h"

#include "sites/kit/video_site_facts.h"
#include "sites/social_archive.h"

namespace norva::sites::dy {

const std::vector<std::string>& douyin_media_hosts() {
  static const std::vector<std::string> hosts = {"douyinvod.com", "douyinpic.com", "douyin.com",
                                                 "zjcdn.com",     "douyincdn.com", "bytecdn.cn",
                                                 "snssdk.com",    "byteimg.com",   "pstatp.com"};
  return hosts;
}

SiteFacts douyin_site_facts() {
  return kit::video_site_facts(douyin_media_hosts(), [](std::string_view path) {
    std::string id = path_piece_after(path, "/video/");
    return id.empty() ? path_piece_after(path, "/note/") : id;
  });
}

}  // namespace norva::sites::dy
