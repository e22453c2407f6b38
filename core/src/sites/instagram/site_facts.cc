#include "sites/instagram/site_facts.h"

#include "sites/instagram/archive.h"
#include "sites/instagram/hosts.h"
#include "util/text.h"

namespace norva::sites::instagram {

const std::vector<std::string>& instagram_media_hosts() {
  static const std::vector<std::string> hosts = {std::string(kInstagramCdnDomain), std::string(kFacebookCdnDomain),
                                                 std::string(kInstagramDomain)};
  return hosts;
}

SiteFacts instagram_site_facts() {
  SiteFacts facts;
  facts.media_hosts = instagram_media_hosts();
  facts.background_media = true;
  facts.post_id_from_path = [](std::string_view path) -> std::string {
    const std::vector<std::string> segments = text::split(path, "/");
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      if (segments[i] == "reel" || segments[i] == "p") return segments[i + 1];
    }
    return {};
  };
  facts.archive_readers = instagram_archive_readers();
  facts.scroll_companions = {
      {"searchResults", "scrollResults"}, {"profilePosts", "scrollPosts"}, {"comments", "scrollComments"}};
  return facts;
}

}  // namespace norva::sites::instagram
