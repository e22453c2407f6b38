#include "sites/archive_media.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/tools/notes_registry.h"
#include "agent/tools/post_merge.h"
#include "cdp/page_fetch.h"
#include "sites/post_archive.h"
#include "sites/preview_video.h"
#include "sites/site_definitions.h"
#include "util/error.h"
#include "util/log.h"
#include "util/text.h"
#include "util/unicode.h"
#include "util/work_threads.h"

namespace norva::sites {
namespace {

using Json = nlohmann::json;
using agent::post_first_string;

bool is_media_web_address(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

const Json* media_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<MediaDownloadJob> single_video(std::string key, std::string url) {
  return MediaDownloadJob{std::move(key), {VideoSource{0, std::move(url)}}};
}

// Up to 32 leading bytes of a file; throws the read error.
std::string file_head(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(std::strerror(errno));
  char buffer[32];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw Error(std::strerror(error));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::string(buffer, got);
}

bool has_ftyp(std::string_view head) { return head.size() >= 12 && head.substr(4, 4) == "ftyp"; }

}  // namespace

bool is_site_page_url(const url::Url& url) {
  if (!url.host) return false;
  const std::string host = text::to_lower_ascii(*url.host);
  static const char* const kPageHosts[] = {"tiktok.com",    "m.tiktok.com", "www.tiktok.com",
                                           "douyin.com",    "m.douyin.com", "www.douyin.com",
                                           "instagram.com", "www.instagram.com"};
  bool page_host = false;
  for (const char* page : kPageHosts) page_host = page_host || host == page;
  if (!page_host) return false;
  const std::string path = text::to_lower_ascii(url.path());
  if (path.ends_with(".mp4") || path.find("/video/tos/") != std::string::npos ||
      path.find("/aweme/v1/play") != std::string::npos) {
    return false;
  }
  return text::to_lower_ascii(url.query.value_or("")).find("mime_type=video") == std::string::npos;
}

bool is_allowed_media_url(std::string_view text, const std::vector<std::string>& host_suffixes) {
  if (is_hls_url(text)) return false;
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (!is_media_web_address(trimmed)) return false;
  const auto parsed = url::parse(trimmed);
  if (!parsed || parsed->scheme != "https" || !parsed->username.empty() || !parsed->password.empty() ||
      parsed->port || !parsed->host || parsed->host->empty()) {
    return false;
  }
  if (!cdp::url_in_allowed_hosts(trimmed, host_suffixes)) return false;
  return !is_site_page_url(*parsed);
}

std::optional<MediaDownloadJob> video_card_job(std::string_view site, const Json& card) {
  const std::string id = post_first_string(card, {"video_id", "id"});
  const std::string url = post_first_string(card, {"video_url"});
  if (id.empty() || !is_media_web_address(url)) return std::nullopt;
  return single_video(std::string(site) + ":" + id, url);
}

std::optional<MediaDownloadJob> video_detail_job(std::string_view site, const Json& video,
                                                 const std::filesystem::path& run_dir) {
  const std::string id = post_first_string(video, {"video_id", "id"});
  if (id.empty()) return std::nullopt;
  const Json* v = media_member(video, "video");
  const Json none;
  const Json& object = v != nullptr ? *v : none;
  // Only a file inside the run directory counts as saved; anything else is
  // fetched afresh.
  const std::string local = post_first_string(object, {"local_path"});
  if (is_local_media_text(local) && local_path_in_run_dir(local, run_dir)) return std::nullopt;
  const std::string url = media_url_candidates(object);
  if (url.empty()) return std::nullopt;
  return single_video(std::string(site) + ":" + id, url);
}

std::optional<MediaDownloadJob> instagram_item_job(const Json& item) {
  const std::string shortcode = post_first_string(item, {"shortcode", "id"});
  const std::string url = post_first_string(item, {"video_url"});
  if (shortcode.empty() || !is_media_web_address(url)) return std::nullopt;
  return single_video("instagram:" + shortcode, url);
}

std::optional<MediaDownloadJob> instagram_post_jobs(const Json& result, const std::filesystem::path& run_dir) {
  const std::string shortcode = post_first_string(result, {"shortcode", "id"});
  if (shortcode.empty()) return std::nullopt;
  MediaDownloadJob job{"instagram:" + shortcode, {}};
  std::uint64_t counter = 0;
  if (const Json* media = media_member(result, "media"); media && media->is_array()) {
    for (const Json& item : *media) {
      if (post_first_string(item, {"type", "kind"}) != "video") continue;
      const std::string local = post_first_string(item, {"local_path"});
      std::string remote = post_first_string(item, {"local_path", "url", "src"});
      if (!is_media_web_address(remote) || is_hls_url(remote) || cdp::url_has_byte_range_query(remote)) remote.clear();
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
    if (is_media_web_address(post_video) && !cdp::url_has_byte_range_query(post_video)) {
      job.videos.push_back({0, post_video});
    }
  }
  if (job.videos.empty()) return std::nullopt;
  return job;
}

std::vector<MediaDownloadJob> media_download_jobs(std::string_view site, std::string_view tool, const Json& result,
                                                  const std::filesystem::path& run_dir) {
  std::vector<MediaDownloadJob> jobs;
  const auto each = [&](const Json* items, auto&& build) {
    if (items == nullptr || !items->is_array()) return;
    for (const Json& item : *items) {
      if (auto job = build(item)) jobs.push_back(std::move(*job));
    }
  };
  const std::optional<ArchiveKind> kind = site_archive_kind(site, tool);
  if (!kind) return jobs;
  const auto card = [&](const Json& item) { return video_card_job(site, item); };
  const auto detail = [&](const Json& item) { return video_detail_job(site, item, run_dir); };
  switch (*kind) {
    case ArchiveKind::SearchVideoCards:
      each(media_member(result, "cards"), card);
      break;
    case ArchiveKind::VideoCards:
      each(&result, card);
      break;
    case ArchiveKind::AuthorVideoCards: {
      const Json* profile = media_member(result, "profile");
      each(profile ? media_member(*profile, "video_cards") : nullptr, card);
      break;
    }
    case ArchiveKind::VideoDetails:
      each(media_member(result, "videos"), detail);
      break;
    case ArchiveKind::VideoDetail:
      if (auto job = detail(result)) jobs.push_back(std::move(*job));
      break;
    case ArchiveKind::InstagramItems:
      each(&result, [](const Json& item) { return instagram_item_job(item); });
      break;
    case ArchiveKind::InstagramPost:
      if (auto job = instagram_post_jobs(result, run_dir)) jobs.push_back(std::move(*job));
      break;
    case ArchiveKind::LinkedInResults:
    case ArchiveKind::LinkedInPost:
      break;  // nothing of LinkedIn is saved
  }
  return jobs;
}

std::string site_media_video_path(std::string_view note_key, std::uint64_t index) {
  std::string folder;
  for (std::size_t pos = 0; pos < note_key.size();) {
    const char32_t c = unicode::decode_next(note_key, pos);  // one '_' per character, not per byte
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    folder += keep ? static_cast<char>(c) : '_';
  }
  const std::string file = index == 0 ? "video.mp4" : "video-" + std::to_string(index) + ".mp4";
  return "site_media/" + folder + "/" + file;
}

bool is_video_content_type(std::string_view content_type) {
  const std::string lower = text::to_lower_ascii(content_type);
  return lower.empty() || lower.starts_with("video/mp4") || lower.starts_with("application/mp4") ||
         lower.starts_with("application/octet-stream") || lower.starts_with("binary/octet-stream");
}

bool is_mp4_file(const std::filesystem::path& path) {
  try {
    return has_ftyp(file_head(path));
  } catch (const Error&) {
    return false;
  }
}

void verify_instagram_video_file(const std::filesystem::path& path, std::string_view content_type) {
  if (!content_type.empty() && !is_video_content_type(content_type)) {
    throw Error("unexpected Instagram video content type: " + std::string(content_type));
  }
  if (!has_ftyp(file_head(path))) throw Error("downloaded Instagram video is not an MP4 container");
}

std::shared_ptr<const std::vector<std::string>> media_host_suffixes(std::string_view site) {
  std::shared_ptr<const SiteFacts> facts = site_facts(site);
  if (facts == nullptr || facts->media_hosts.empty()) return nullptr;
  return {facts, &facts->media_hosts};
}

void archive_video_cards(std::shared_ptr<cdp::PageSession> session, const agent::ToolContext& context,
                         std::string_view site, std::string_view tool, const Json& result) {
  try {
    const std::optional<std::uint64_t> generation = context.notes_generation();
    const std::shared_ptr<const std::vector<std::string>> hosts = media_host_suffixes(site);
    if (!generation || hosts == nullptr || session == nullptr) return;
    const std::string run_key = context.run_dir().string();
    if (agent::notes_generation_current(*generation, run_key)) return;

    for (MediaDownloadJob& job : media_download_jobs(site, tool, result, context.run_dir())) {
      std::erase_if(job.videos, [&](const VideoSource& video) { return !is_allowed_media_url(video.url, *hosts); });
      if (job.videos.empty()) continue;
      // The claim comes first: a post whose download is already under way
      // keeps the marks of that download, and every mark set here belongs to
      // a job that will clear or settle it.
      std::optional<std::string> claimed = agent::claim_notes_key(*generation, run_key, job.note_key);
      if (!claimed) continue;
      for (const VideoSource& video : job.videos) {
        context.update_archived_video(job.note_key, {video.index, "loading", std::nullopt, std::nullopt});
      }
      // The job outlives this call: it stops with the background work's owner.
      spawn_preview_video_job(PreviewVideoJob{context.with_stop_token(background_work_threads().stop_token()), run_key,
                                              *generation, session,
                                              job.note_key, std::move(job.videos), *hosts, std::move(*claimed)});
    }
  } catch (const std::exception& e) {
    log::logger("norva_core::sites::post_archive")
        ->warn("failed to schedule background video downloads site={} tool={} error={}", site, tool, e.what());
  }
}

void archive_result_media(const cdp::PageSession& session, const agent::ToolContext& context, std::string_view site,
                          std::string_view tool, Json& result) {
  if (!result.is_object() || site_archive_kind(site, tool) != ArchiveKind::InstagramPost) return;
  const std::shared_ptr<const SiteFacts> facts = site_facts(site);
  if (facts == nullptr) return;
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
    if (remote.empty() && is_media_web_address(post_video) && !cdp::url_has_byte_range_query(post_video)) {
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
          session.fetch_resource(remote, destination, facts->media_hosts, 536870912, context.stop_token());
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

}  // namespace norva::sites
