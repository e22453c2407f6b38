#include "sites/kit/video_site_facts.h"

#include <utility>

#include "sites/kit/video_archive.h"

namespace norva::sites::kit {

SiteFacts video_site_facts(std::vector<std::string> media_hosts,
                           std::function<std::string(std::string_view path)> post_id_from_path) {
  SiteFacts facts;
  facts.media_hosts = std::move(media_hosts);
  facts.background_media = true;
  facts.post_id_from_path = std::move(post_id_from_path);
  facts.archive_readers = video_archive_readers();
  facts.scroll_companions = {{"comments", "scrollComments"}, {"videoCards", "scrollFeed"}};
  return facts;
}

}  // namespace norva::sites::kit
