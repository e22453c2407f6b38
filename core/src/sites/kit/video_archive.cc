#include "sites/kit/video_archive.h"

#include <utility>

#include "agent/tools/post_merge.h"
#include "sites/post_archive.h"
#include "util/json_member.h"
#include "util/unicode.h"

namespace norva::sites::kit {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;
using agent::post_first_string;

MediaDownloadJob single_video(std::string key, std::string url) {
  return MediaDownloadJob{std::move(key), {VideoSource{0, std::move(url)}}};
}

// A reader of cards or details: `locate` finds the list in the result
// (nullptr: the result itself is one post).
template <typename Locate>
ArchiveReader video_reader(bool cards, Locate locate) {
  ArchiveReader reader;
  reader.entries = [cards, locate](std::string_view site, const Json& result, const stdfs::path& run_dir) {
    std::vector<ArchiveEntry> out;
    const EntryBuilder build = [&](const Json& item) {
      return cards ? video_card_entry(site, item) : video_detail_entry(site, item, run_dir);
    };
    if (const std::optional<const Json*> list = locate(result)) {
      add_archive_entries(out, *list, build);
    } else {
      add_archive_entry(out, result, build);
    }
    return out;
  };
  reader.media_jobs = [cards, locate](std::string_view site, const Json& result, const stdfs::path& run_dir) {
    std::vector<MediaDownloadJob> jobs;
    const auto add = [&](const Json& item) {
      if (auto job = cards ? video_card_job(site, item) : video_detail_job(site, item, run_dir)) {
        jobs.push_back(std::move(*job));
      }
    };
    if (const std::optional<const Json*> list = locate(result)) {
      if (*list != nullptr && (*list)->is_array()) {
        for (const Json& item : **list) add(item);
      }
    } else {
      add(result);
    }
    return jobs;
  };
  return reader;
}

}  // namespace

std::map<std::string, ArchiveReader, std::less<>> video_archive_readers() {
  const auto under = [](std::string_view key) {
    return [key](const Json& result) -> std::optional<const Json*> { return archive_member_ptr(result, key); };
  };
  const auto whole = [](const Json& result) -> std::optional<const Json*> { return &result; };
  const auto one = [](const Json&) -> std::optional<const Json*> { return std::nullopt; };
  const auto author_cards = [](const Json& result) -> std::optional<const Json*> {
    const Json* profile = archive_member_ptr(result, "profile");
    return profile != nullptr ? archive_member_ptr(*profile, "video_cards") : nullptr;
  };
  return {{"search", video_reader(true, under("cards"))},
          {"videoCards", video_reader(true, whole)},
          {"author_scan", video_reader(true, author_cards)},
          {"get_videos", video_reader(false, under("videos"))},
          {"videoDetail", video_reader(false, one)}};
}

std::optional<Json> video_card_entry(std::string_view site, const Json& card) {
  const std::string native_id = post_first_string(card, {"video_id", "id"});
  const std::string url = post_first_string(card, {"url"});
  if (native_id.empty() || url.empty()) return std::nullopt;
  const std::string text = post_first_string(card, {"title", "description"});
  const std::string author = post_first_string(card, {"author"});
  Json entry = new_archive_entry(site, native_id, url, entry_title(text, author), text);
  set_entry_author(entry, author, post_first_string(card, {"author_id"}), post_first_string(card, {"author_url"}));
  set_entry_stats(entry, archive_count(card, {"likes"}), std::nullopt,
                  archive_count(card, {"comments", "comments_count"}), archive_count(card, {"shares"}));
  std::string cover = post_first_string(card, {"cover_url"});
  if (!is_web_address(cover)) cover.clear();
  if (!cover.empty() || !post_first_string(card, {"video_url"}).empty()) {
    Json item = {{"kind", "video"}, {"ratio", "9:16"}};
    if (!cover.empty()) item["poster"] = cover;
    entry["media"].push_back(std::move(item));
  }
  return entry;
}

std::optional<Json> video_detail_entry(std::string_view site, const Json& video, const stdfs::path& run_dir) {
  const std::string native_id = post_first_string(video, {"video_id", "id"});
  const std::string url = post_first_string(video, {"url"});
  if (native_id.empty() || url.empty()) return std::nullopt;
  const std::string text = post_first_string(video, {"description", "title"});
  const std::string author = post_first_string(video, {"author"});
  Json entry = new_archive_entry(site, native_id, url, entry_title(text, author), text);
  set_entry_author(entry, author, post_first_string(video, {"author_id"}), post_first_string(video, {"author_url"}));
  set_posted_at(entry, post_first_string(video, {"created_at"}));
  set_entry_stats(entry, archive_count(video, {"likes"}), archive_count(video, {"favorites"}),
                  archive_count(video, {"comments_count"}), archive_count(video, {"shares"}));
  Json comments = normalize_comments(site, archive_member(video, "top_comments"));
  if (!comments.empty()) entry["comments"] = std::move(comments);

  const Json& v = archive_member(video, "video");
  std::string local = post_first_string(v, {"local_path"});
  if (is_web_address(local)) local.clear();
  local = archive_media_text(std::move(local), run_dir);
  std::string poster = archive_media_text(post_first_string(v, {"poster_local_path"}), run_dir);
  if (poster.empty()) poster = archive_media_text(post_first_string(v, {"poster_url", "cover_url"}), run_dir);
  if (poster.empty()) poster = archive_media_text(post_first_string(video, {"cover_url"}), run_dir);
  Json media = Json::array();
  if (!local.empty() || !poster.empty() || !media_url_candidates(v).empty()) {
    media.push_back({{"kind", "video"}, {"src", local}, {"poster", poster}, {"ratio", "9:16"}});
  }
  finish_deep_entry(entry, std::move(media));
  const std::string transcript = std::string(unicode::trim_white_space(norva::json::text(v, "transcript")));
  if (!transcript.empty()) entry["transcript"] = transcript;
  return entry;
}

std::optional<MediaDownloadJob> video_card_job(std::string_view site, const Json& card) {
  const std::string id = post_first_string(card, {"video_id", "id"});
  const std::string url = post_first_string(card, {"video_url"});
  if (id.empty() || !is_web_address(url)) return std::nullopt;
  return single_video(std::string(site) + ":" + id, url);
}

std::optional<MediaDownloadJob> video_detail_job(std::string_view site, const Json& video, const stdfs::path& run_dir) {
  const std::string id = post_first_string(video, {"video_id", "id"});
  if (id.empty()) return std::nullopt;
  const Json& object = archive_member(video, "video");
  // Only a file inside the run directory counts as saved; anything else is
  // fetched afresh.
  const std::string local = post_first_string(object, {"local_path"});
  if (is_local_media_text(local) && local_path_in_run_dir(local, run_dir)) return std::nullopt;
  const std::string url = media_url_candidates(object);
  if (url.empty()) return std::nullopt;
  return single_video(std::string(site) + ":" + id, url);
}

}  // namespace norva::sites::kit
