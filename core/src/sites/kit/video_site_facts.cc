#include "sites/kit/video_site_facts.h"

#include <utility>

namespace norva::sites::kit {

SiteFacts video_site_facts(std::vector<std::string> media_hosts,
                           std::function<std::string(std::string_view path)> post_id_from_path) {
  SiteFacts facts;
  facts.media_hosts = std::move(media_hosts);
  facts.background_media = true;
  facts.post_id_from_path = std::move(post_id_from_path);
  facts.archive_kinds = {{"search", ArchiveKind::SearchVideoCards},
                         {"videoCards", ArchiveKind::VideoCards},
                         {"author_scan", ArchiveKind::AuthorVideoCards},
                         {"get_videos", ArchiveKind::VideoDetails},
                         {"videoDetail", ArchiveKind::VideoDetail}};
  facts.scroll_companions = {{"comments", "scrollComments"}, {"videoCards", "scrollFeed"}};
  return facts;
}

}  // namespace norva::sites::kit
