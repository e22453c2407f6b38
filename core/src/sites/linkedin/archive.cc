#include "sites/linkedin/archive.h"

#include "agent/tools/post_merge.h"
#include "sites/post_archive.h"

namespace norva::sites::linkedin {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;
using agent::post_first_string;

std::map<std::string, ArchiveReader, std::less<>> linkedin_archive_readers() {
  ArchiveReader results;
  results.entries = [](std::string_view, const Json& result, const stdfs::path& run_dir) {
    std::vector<ArchiveEntry> out;
    add_archive_entries(out, &result, [&](const Json& item) { return linkedin_search_entry(item, run_dir); });
    return out;
  };
  ArchiveReader post;
  post.entries = [](std::string_view, const Json& result, const stdfs::path& run_dir) {
    std::vector<ArchiveEntry> out;
    add_archive_entry(out, result, [&](const Json& item) { return linkedin_post_entry(item, run_dir); });
    return out;
  };
  return {{"searchResults", std::move(results)}, {"postDetail", std::move(post)}};
}

std::optional<Json> linkedin_search_entry(const Json& item, const stdfs::path& run_dir) {
  const std::string native_id = post_first_string(item, {"id"});
  const std::string url = post_first_string(item, {"url"});
  if (native_id.empty() || url.empty()) return std::nullopt;
  const std::string text = post_first_string(item, {"snippet", "subtitle"});
  const std::string name = post_first_string(item, {"title"});
  Json entry = new_archive_entry("linkedin", native_id, url, entry_title(text, name), text);
  set_entry_author(entry, name, "", "");
  entry["media"] = archive_media_list(archive_member(item, "media"), run_dir);
  return entry;
}

std::optional<Json> linkedin_post_entry(const Json& result, const stdfs::path& run_dir) {
  if (archive_member(result, "ok") != Json(true)) return std::nullopt;
  const std::string native_id = post_first_string(result, {"post_id"});
  const std::string url = post_first_string(result, {"url"});
  if (native_id.empty() || url.empty()) return std::nullopt;
  const std::string text = post_first_string(result, {"text"});
  const Json& a = archive_member(result, "author");
  const std::string name = post_first_string(a, {"name"});
  Json entry = new_archive_entry("linkedin", native_id, url, entry_title(text, name), text);
  set_entry_author(entry, name, post_first_string(a, {"profile_id"}), post_first_string(a, {"url"}));
  if (const Json* engagement = archive_member_ptr(result, "engagement")) {
    set_entry_stats(entry, archive_count(*engagement, {"reactions"}), std::nullopt,
                    archive_count(*engagement, {"comments"}), std::nullopt);
  }
  finish_deep_entry(entry, archive_media_list(archive_member(result, "media"), run_dir));
  return entry;
}

}  // namespace norva::sites::linkedin
