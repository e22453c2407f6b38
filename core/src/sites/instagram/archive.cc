#include "sites/instagram/archive.h"

#include <system_error>

#include "agent/tools/post_merge.h"
#include "cdp/page_fetch.h"
#include "sites/archive_media.h"
#include "sites/instagram/site_facts.h"
#include "sites/post_archive.h"
#include "util/error.h"
#include "util/log.h"

namespace norva::sites::instagram {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;
using agent::post_first_string;

std::map<std::string, ArchiveReader, std::less<>> instagram_archive_readers() {
  ArchiveReader items;
  items.entries = [](std::string_view, const Json& result, const stdfs::path& run_dir) {
    std::vector<ArchiveEntry> out;
    add_archive_entries(out, &result, [&](const Json& item) { return instagram_item_entry(item, run_dir); });
    return out;
  };
  items.media_jobs = [](std::string_view, const Json& result, const stdfs::path&) {
    std::vector<MediaDownloadJob> jobs;
    if (!result.is_array()) return jobs;
    for (const Json& item : result) {
      if (auto job = instagram_item_job(item)) jobs.push_back(std::move(*job));
    }
    return jobs;
  };
  ArchiveReader post;
  post.entries = [](std::string_view, const Json& result, const stdfs::path& run_dir) {
    std::vector<ArchiveEntry> out;
    add_archive_entry(out, result, [&](const Json& item) { return instagram_post_entry(item, run_dir); });
    return out;
  };
  post.media_jobs = [](std::string_view, const Json& result, const stdfs::path& run_dir) {
    std::vector<MediaDownloadJob> jobs;
    if (auto job = instagram_post_jobs(result, run_dir)) jobs.push_back(std::move(*job));
    return jobs;
  };
  post.save_media = save_instagram_post_media;
  return {{"profilePosts", items}, {"searchResults", items}, {"postDetail", std::move(post)}};
}

std::optional<Json> instagram_item_entry(const Json& item, const stdfs::path& run_dir) {
  const std::string native_id = post_first_string(item, {"shortcode", "id"});
  const std::string url = post_first_string(item, {"url"});
  if (native_id.empty() || url.empty()) return std::nullopt;
  const std::string text = post_first_string(item, {"title", "media_description", "subtitle"});
  Json entry = new_archive_entry("instagram", native_id, url, entry_title(text, "Instagram post"), text);
  const std::string thumbnail = archive_media_text(post_first_string(item, {"thumbnail_url"}), run_dir);
  const bool reel = archive_member(item, "kind") == Json("reel");
  if (post_first_string(item, {"video_url"}).empty() && !reel) {
    if (!thumbnail.empty()) entry["media"].push_back({{"kind", "image"}, {"src", thumbnail}, {"ratio", "1:1"}});
  } else {
    Json video = {{"kind", "video"}, {"ratio", "1:1"}};
    if (!thumbnail.empty()) video["poster"] = thumbnail;
    entry["media"].push_back(std::move(video));
  }
  return entry;
}

std::optional<Json> instagram_post_entry(const Json& result, const stdfs::path& run_dir) {
  if (archive_member(result, "ok") != Json(true)) return std::nullopt;
  const std::string native_id = post_first_string(result, {"shortcode", "id"});
  const std::string url = post_first_string(result, {"url"});
  if (native_id.empty() || url.empty()) return std::nullopt;
  const std::string caption = post_first_string(result, {"caption"});
  const Json& a = archive_member(result, "author");
  const std::string username = post_first_string(a, {"username"});
  Json entry = new_archive_entry("instagram", native_id, url, entry_title(caption, username), caption);
  set_entry_author(entry, username, username, post_first_string(a, {"url"}));
  set_posted_at(entry, post_first_string(result, {"published_at"}));
  if (const Json* engagement = archive_member_ptr(result, "engagement")) {
    const auto whole = [&](std::string_view key) -> std::optional<std::uint64_t> {
      const Json& value = archive_member(*engagement, key);
      if (value.is_number_unsigned()) return value.get<std::uint64_t>();
      if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
      return std::nullopt;
    };
    set_entry_stats(entry, whole("likes"), std::nullopt, whole("comments"), std::nullopt);
  }

  Json media = archive_member(result, "media").is_array() ? archive_member(result, "media") : Json::array();
  const auto is_video = [](const Json& item) { return post_first_string(item, {"type", "kind"}) == "video"; };
  for (Json& item : media) {
    if (is_video(item) && cdp::url_has_byte_range_query(post_first_string(item, {"url", "src"})) && item.is_object()) {
      item["url"] = "";
      item["src"] = "";
    }
  }
  const std::string post_video = post_first_string(result, {"video_url"});
  if (is_web_address(post_video) && !cdp::url_has_byte_range_query(post_video)) {
    for (Json& item : media) {
      if (!is_video(item)) continue;
      if (post_first_string(item, {"url", "src"}).empty() && item.is_object()) item["url"] = post_video;
      break;
    }
  }
  std::vector<std::size_t> videos;
  std::vector<std::size_t> images;
  for (std::size_t i = 0; i < media.size(); ++i) {
    const std::string kind = post_first_string(media[i], {"type", "kind"});
    if (kind == "video") videos.push_back(i);
    if (kind == "image") images.push_back(i);
  }
  if (videos.size() == 1 && images.size() == 1) {
    Json& video = media[videos[0]];
    const std::string image_src = post_first_string(media[images[0]], {"url", "src"});
    if (post_first_string(video, {"poster_url", "poster", "poster_local_path"}).empty() && !image_src.empty()) {
      video["poster_url"] = image_src;
      media.erase(media.begin() + static_cast<std::ptrdiff_t>(images[0]));
    }
  }
  finish_deep_entry(entry, archive_media_list(media, run_dir));
  return entry;
}

std::optional<MediaDownloadJob> instagram_item_job(const Json& item) {
  const std::string shortcode = post_first_string(item, {"shortcode", "id"});
  const std::string url = post_first_string(item, {"video_url"});
  if (shortcode.empty() || !is_web_address(url)) return std::nullopt;
  return MediaDownloadJob{"instagram:" + shortcode, {VideoSource{0, url}}};
}

std::optional<MediaDownloadJob> instagram_post_jobs(const Json& result, const std::filesystem::path& run_dir) {
  const std::string shortcode = post_first_string(result, {"shortcode", "id"});
  if (shortcode.empty()) return std::nullopt;
  MediaDownloadJob job{"instagram:" + shortcode, {}};
  std::uint64_t counter = 0;
  if (const Json* media = archive_member_ptr(result, "media"); media && media->is_array()) {
    for (const Json& item : *media) {
      if (post_first_string(item, {"type", "kind"}) != "video") continue;
      const std::string local = post_first_string(item, {"local_path"});
      std::string remote = post_first_string(item, {"local_path", "url", "src"});
      if (!is_web_address(remote) || is_hls_url(remote) || cdp::url_has_byte_range_query(remote)) remote.clear();
      const std::string poster = post_first_string(item, {"poster_local_path", "poster_url", "poster"});
      if (is_local_media_text(local) && local_path_in_run_dir(local, run_dir)) {
        ++counter;
        continue;
      }
      if (remote.empty() && poster.empty()) continue;
      if (!remote.empty()) job.videos.push_back({counter, remote});
      ++counter;
    }
  }
  if (job.videos.empty()) {
    const std::string post_video = post_first_string(result, {"video_url"});
    if (is_web_address(post_video) && !cdp::url_has_byte_range_query(post_video)) {
      job.videos.push_back({0, post_video});
    }
  }
  if (job.videos.empty()) return std::nullopt;
  return job;
}

void verify_instagram_video_file(const std::filesystem::path& path, std::string_view content_type) {
  if (!content_type.empty() && !is_video_content_type(content_type)) {
    throw Error("unexpected Instagram video content type: " + std::string(content_type));
  }
  if (!has_mp4_header(path)) throw Error("downloaded Instagram video is not an MP4 container");
}

void save_instagram_post_media(const cdp::PageSession& session, const agent::ToolContext& context, Json& result) {
  if (!result.is_object()) return;
  const auto media = result.find("media");
  if (media == result.end() || !media->is_array()) return;
  const std::string shortcode = post_first_string(result, {"shortcode", "id"});
  const std::string caption = post_first_string(result, {"caption"});
  const std::string post_url = post_first_string(result, {"url"});
  const std::string post_video = post_first_string(result, {"video_url"});

  std::size_t position = 0;
  for (Json& item : *media) {
    ++position;
    if (!item.is_object() || post_first_string(item, {"type", "kind"}) != "video") continue;
    if (const std::string local = post_first_string(item, {"local_path"}); !local.empty()) {
      // Only a file inside the run directory counts as saved. A path that
      // points elsewhere would keep the video from being fetched and carry a
      // foreign file into the result, so it is dropped and the video saved.
      if (!is_local_media_text(local)) continue;
      if (local_path_in_run_dir(local, context.run_dir())) continue;
      item.erase("local_path");
    }
    std::string remote = post_first_string(item, {"url", "src"});
    if (cdp::url_has_byte_range_query(remote)) remote.clear();
    if (remote.empty() && is_web_address(post_video) && !cdp::url_has_byte_range_query(post_video)) {
      remote = post_video;
    }
    if (remote.empty()) {
      item["download_error"] = "playable Instagram video URL was not exposed by the page";
      continue;
    }
    const std::string stem =
        "instagram_" + (shortcode.empty() ? std::string("post") : shortcode) + "_video_" + std::to_string(position);
    std::filesystem::path destination;
    try {
      destination = context.write_artifact(stem, ".mp4", "artifacts/instagram");
      const cdp::ResourceFetchResult fetched =
          session.fetch_resource(remote, destination, instagram_media_hosts(), 536870912, context.stop_token());
      verify_instagram_video_file(destination, fetched.content_type);
      item["local_path"] = destination.string();
      item["downloaded"] = true;
      context.record_artifact(destination, stem, "video",
                              caption.empty() ? std::string("Downloaded Instagram video") : caption,
                              {{"site", "instagram"}, {"post_id", shortcode}, {"source_url", remote}}, std::nullopt,
                              context.tool_name());
    } catch (const Cancelled&) {
      // Stopped: no part of the video stays, and the stop ends the call.
      if (!destination.empty()) {
        std::error_code ignored;
        std::filesystem::remove(destination, ignored);
      }
      throw;
    } catch (const Error& e) {
      if (!destination.empty()) {
        std::error_code ignored;
        std::filesystem::remove(destination, ignored);
      }
      item["download_error"] = e.what();
      log::logger("norva_core::sites::post_archive")
          ->warn("failed to save Instagram video post_id={} referer={} error={}", shortcode, post_url, e.what());
    }
  }
}

}  // namespace norva::sites::instagram
