#include "sites/social_archive.h"

#include <fmt/format.h>

#include "sites/post_archive.h"
#include "sites/site_definitions.h"
#include "util/error.h"
#include "util/text.h"
#include "util/unicode.h"
#include "util/url.h"

namespace norva::sites {
namespace {

using Json = nlohmann::json;

bool is_extraction_tool(std::string_view tool) {
  for (const std::string_view name : {"search", "comments", "postDetail", "videoCards", "get_videos", "videoDetail",
                                      "author_scan", "profilePosts", "searchResults"}) {
    if (tool == name) return true;
  }
  return false;
}

// The site's name in the title of a post it archives.
std::string_view site_label(std::string_view site) {
  const SiteDefinition* definition = site_definition(site);
  return definition != nullptr && !definition->display_name.empty() ? definition->display_name : "Social";
}

}  // namespace

std::string path_piece_after(std::string_view path, std::string_view marker) {
  const std::size_t at = path.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = path.substr(at + marker.size());
  return std::string(rest.substr(0, rest.find('/')));
}

std::string comment_post_id(std::string_view site, std::string_view path) {
  const std::shared_ptr<const SiteFacts> facts = site_facts(site);
  if (facts == nullptr || !facts->post_id_from_path) return {};
  return facts->post_id_from_path(path);
}

void archive_social_tool_result(const agent::ToolContext& context, std::string_view site, std::string_view tool,
                                const Json& result, const std::optional<std::string>& page_url) {
  if (is_extraction_tool(tool)) {
    try {
      context.write_json_artifact(fmt::format("{}_{}", site, tool), result, "artifacts", tool, "json",
                                  fmt::format("{} {} extraction result", site, tool),
                                  {{"site", std::string(site)}, {"tool", std::string(tool)}});
    } catch (const Error&) {
      // Archiving is best effort: the tool's own result goes back regardless.
    }
  }

  for (auto& [key, record] : post_archive_entries(site, tool, result, context.run_dir())) {
    agent::shape_media_field(record);
    if (!context.update_note_archive(key, record)) context.persist_note_archive(key, record);
  }

  if (tool != "comments") return;
  Json comments = normalize_comments(site, result);
  if (comments.empty()) return;
  const auto parsed = url::parse(page_url.value_or(""));
  if (!parsed) return;
  const std::string id(unicode::trim_white_space(comment_post_id(site, parsed->path())));
  if (id.empty()) return;
  const std::string key = fmt::format("{}:{}", site, id);
  if (context.update_note_archive_comments(key, comments)) return;
  Json record = {{"note_id", key},
                 {"site", std::string(site)},
                 {"url", page_url.value_or("")},
                 {"title", fmt::format("{} post", site_label(site))},
                 {"comments", std::move(comments)},
                 {"media", Json::array()},
                 {"archived", true},
                 {"level", "deep"}};
  context.persist_note_archive(key, std::move(record));
}

}  // namespace norva::sites
