#include "sites/linkedin/site_facts.h"

#include "sites/linkedin/archive.h"
#include "sites/social_archive.h"

namespace norva::sites::linkedin {

SiteFacts linkedin_site_facts() {
  SiteFacts facts;
  facts.post_id_from_path = [](std::string_view path) -> std::string {
    std::string id = path_piece_after(path, "urn:li:activity:");
    if (!id.empty()) return id;
    // A /posts/ address ends in "-activity-<digits>-<suffix>".
    constexpr std::string_view kMarker = "-activity-";
    const std::size_t at = path.find(kMarker);
    if (at == std::string_view::npos) return {};
    std::string digits;
    for (std::size_t i = at + kMarker.size(); i < path.size() && path[i] >= '0' && path[i] <= '9'; ++i) {
      digits += path[i];
    }
    return digits;
  };
  facts.archive_readers = linkedin_archive_readers();
  facts.scroll_companions = {{"searchResults", "scrollResults"}, {"comments", "scrollComments"}};
  return facts;
}

}  // namespace norva::sites::linkedin
