#include "sites/kit/video_comments.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "util/error.h"

namespace norva::sites::kit {
namespace {

constexpr int kStalledPasses = 4;

}  // namespace

std::vector<VideoComment> collect_video_comments(const cdp::PageSession& page, const SitePage& site,
                                                 std::uint64_t limit, const CommentScroll& scroll,
                                                 std::stop_token stop) {
  std::vector<VideoComment> collected;
  std::unordered_set<std::string> seen;
  int stalls = 0;
  const nlohmann::json args = {{"limit", limit}};
  while (collected.size() < limit && stalls < kStalledPasses) {
    const std::size_t before = collected.size();
    for (nlohmann::json& element : site.call_array(page, "comments", args, stop)) {
      VideoComment comment;
      try {
        comment = read_video_comment(std::move(element), scroll.record_name);
      } catch (Error& e) {
        e.add_context(std::string(scroll.invalid_entity));
        throw;
      }
      if (comment.text.empty()) continue;
      std::string key = comment.comment_id.empty() ? comment.author + "\n" + comment.text : comment.comment_id;
      if (!seen.insert(std::move(key)).second) continue;
      collected.push_back(std::move(comment));
    }
    if (collected.size() >= limit) break;
    stalls = collected.size() == before ? stalls + 1 : 0;
    site.call_object(page, "scrollComments", std::nullopt, stop);
    pause(scroll.pause, stop, scroll.cancelled);
  }
  if (collected.size() > limit) collected.resize(limit);
  return collected;
}

}  // namespace norva::sites::kit
