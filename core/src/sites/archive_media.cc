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
  // A site's own domain, bare or under "m." or "www.", shows its pages; any
  // other host below it may serve media.
  bool page_host = false;
  for (const SiteDefinition* site : site_definitions()) {
    for (const std::string_view domain : site->hosts) {
      const std::string bare(domain);
      page_host = page_host || host == bare || host == "m." + bare || host == "www." + bare;
    }
  }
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
  if (!is_web_address(trimmed)) return false;
  const auto parsed = url::parse(trimmed);
  if (!parsed || parsed->scheme != "https" || !parsed->username.empty() || !parsed->password.empty() ||
      parsed->port || !parsed->host || parsed->host->empty()) {
    return false;
  }
  if (!cdp::url_in_allowed_hosts(trimmed, host_suffixes)) return false;
  return !is_site_page_url(*parsed);
}

std::vector<MediaDownloadJob> media_download_jobs(std::string_view site, std::string_view tool, const Json& result,
                                                  const std::filesystem::path& run_dir) {
  const std::shared_ptr<const ArchiveReader> reader = site_archive_reader(site, tool);
  if (reader == nullptr || !reader->media_jobs) return {};
  return reader->media_jobs(site, result, run_dir);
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

bool has_mp4_header(const std::filesystem::path& path) { return has_ftyp(file_head(path)); }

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
  if (!result.is_object()) return;
  const std::shared_ptr<const ArchiveReader> reader = site_archive_reader(site, tool);
  if (reader != nullptr && reader->save_media) reader->save_media(session, context, result);
}

}  // namespace norva::sites
