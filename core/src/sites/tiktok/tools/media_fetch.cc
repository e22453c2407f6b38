#include "sites/tiktok/tools/media_fetch.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "cloud/client.h"
#include "media/common/media_files.h"
#include "media/common/media_get.h"
#include "sites/tiktok/tools/site_facts.h"
#include "sites/web/public_url.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/fs.h"

namespace norva::sites::tiktok {
namespace {

namespace stdfs = std::filesystem;

bool fetch_host_allowed(std::string_view text) {
  const auto parsed = url::parse(text);
  return parsed && is_tiktok_media_host(*parsed);
}

std::string url_for_message(const std::string& text) {
  const auto parsed = url::parse(text);
  if (!parsed || !parsed->host) return text;
  return parsed->scheme + "://" + parsed->host_port() + parsed->path();
}

// Deletes the temporary file unless the fetch succeeded; errors are dropped.
class PartFileGuard {
 public:
  explicit PartFileGuard(stdfs::path path) : path_(std::move(path)) {}
  ~PartFileGuard() {
    if (armed_) remove_quietly();
  }
  PartFileGuard(const PartFileGuard&) = delete;
  PartFileGuard& operator=(const PartFileGuard&) = delete;
  void remove_quietly() const {
    std::error_code ignored;
    stdfs::remove(path_, ignored);
  }
  void disarm() { armed_ = false; }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
  bool armed_ = true;
};

// Streams the answer into `part`; throws Error with the first refusal.
void direct_fetch(const TikTokMediaFetch& request, const stdfs::path& part, std::stop_token stop) {
  const TikTokMediaClient& client = *request.client;
  media::MediaGet get(request.url, request.referer, client.hop_check, client.timeout, client.connect_to,
                      client.ca_file, tiktok_media_redirect_policy, stop);
  std::optional<std::string> refusal;
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, FileCloser> out;
  std::uint64_t total = 0;
  get.request.on_head = [&](long status, const http::Headers& headers) {
    if (status < 200 || status >= 300) return false;
    refusal = media::media_head_refusal(request.kind, get.current, headers, request.max_bytes, fetch_host_allowed,
                                        media::QuotedContentType::AsReceived);
    if (!refusal) {
      // Beneath the run's folder a link planted on the way is refused, not
      // followed.
      try {
        const int fd = fs::create_file_for_writing(part);
        out.reset(::fdopen(fd, "wb"));
        if (!out) ::close(fd);
      } catch (const Error& e) {
        refusal = e.message();
        return true;
      }
      if (!out) refusal = fmt::format("failed to create media file {}", part.string());
    }
    return true;
  };
  const http::DataSink sink = [&](std::string_view chunk) {
    if (refusal || !out) return false;
    total = total > std::numeric_limits<std::uint64_t>::max() - chunk.size() ? std::numeric_limits<std::uint64_t>::max()
                                                                             : total + chunk.size();
    if (total > request.max_bytes) {
      refusal = media::media_limit_text(request.max_bytes);
      return false;
    }
    if (std::fwrite(chunk.data(), 1, chunk.size(), out.get()) != chunk.size()) {
      refusal = fmt::format("failed to write media file {}", part.string());
      return false;
    }
    return true;
  };
  const http::Response response = get.perform(sink, refusal);
  if (response.status >= 400) {
    const char* family = response.status < 500 ? "client error" : "server error";
    throw Error(fmt::format("HTTP status {} ({} {}) for url ({})", family, response.status,
                            cloud::http_reason_phrase(response.status), url_for_message(get.current)));
  }
  if (refusal) throw Error(*refusal);
  if (!fetch_host_allowed(response.url.empty() ? get.current : response.url)) {
    throw Error("media response URL host or scheme is not allowed");
  }
  if (!out) throw Error("media response returned an empty body");
  if (std::fclose(out.release()) != 0) throw Error(fmt::format("failed to write media file {}", part.string()));
  if (total == 0) throw Error("media response returned an empty body");
  check_downloaded_media(part, request.kind);
}

// The same file through the run's tab, with its cookies.
void page_fetch(const TikTokMediaFetch& request, const stdfs::path& part, std::stop_token stop) {
  if (!request.page) throw Error("no browser session for the media fetch");
  const cdp::ResourceFetchResult fetched =
      request.page->fetch_resource(request.url, part, tiktok_media_hosts(), request.max_bytes, stop);
  const url::ParseResult final_url = url::parse_with_reason(fetched.final_url);
  if (!final_url.url) throw Error(final_url.error);
  if (!is_tiktok_media_host(*final_url.url)) throw Error("browser media response URL host or scheme is not allowed");
  if (request.kind == "video" && media::is_hls_playlist_url(fetched.final_url)) {
    throw Error(std::string(media::kMediaHlsRefused));
  }
  if (!fetched.content_type.empty() && !tiktok_media_content_type_allowed(fetched.content_type, request.kind)) {
    throw Error("unexpected browser media content type: " + fetched.content_type);
  }
  check_downloaded_media(part, request.kind);
}

std::mutex& media_client_override_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::function<TikTokMediaClient()>>& media_client_override() {
  static std::optional<std::function<TikTokMediaClient()>> make;
  return make;
}

}  // namespace

namespace detail {
void set_tiktok_media_client_for_testing(std::optional<std::function<TikTokMediaClient()>> make) {
  std::lock_guard hold(media_client_override_mutex());
  media_client_override() = std::move(make);
}
}  // namespace detail

TikTokMediaClient tiktok_media_http_client() {
  {
    std::lock_guard hold(media_client_override_mutex());
    if (media_client_override()) return (*media_client_override())();
  }
  TikTokMediaClient client;
  client.hop_check = web::public_url_hop_check(web::system_resolver());
  return client;
}

bool is_tiktok_media_host(const url::Url& url) { return media::media_host_in(url, tiktok_media_hosts()); }

bool is_tiktok_media_host(std::string_view text) { return fetch_host_allowed(text); }

bool tiktok_media_redirect_policy(std::string_view next, std::size_t visited) {
  return visited <= media::kMediaMaxVisited && fetch_host_allowed(next);
}

bool tiktok_media_content_type_allowed(std::string_view content_type, std::string_view kind) {
  return media::media_content_type_allowed(content_type, kind);
}

void check_downloaded_media(const stdfs::path& path, std::string_view kind) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("failed to open downloaded media file {}", path.string()));
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (in.bad()) throw Error(fmt::format("failed to read downloaded media file {}", path.string()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (head.empty()) throw Error("downloaded media file is empty");
  if (kind == "video") media::check_mp4_payload(head);
}

stdfs::path fetch_tiktok_media(const TikTokMediaFetch& request, std::stop_token stop) {
  const url::ParseResult parsed = url::parse_with_reason(request.url);
  if (!parsed.url) throw Error(parsed.error);
  if (!is_tiktok_media_host(*parsed.url)) throw Error("media URL host or scheme is not allowed");
  if (!request.client) throw Error("TikTok media client is missing");

  const stdfs::path destination = media::media_item_path(request.site_media_dir, request.item_key, request.file_name);
  std::string extension = destination.extension().string();
  extension = extension.size() > 1 ? extension.substr(1) : "bin";
  stdfs::path part_path = destination;
  part_path.replace_extension(extension + "." + crypto::uuid_v4() + ".part");
  PartFileGuard part(part_path);

  try {
    direct_fetch(request, part.path(), stop);
  } catch (const Error& direct) {
    part.remove_quietly();
    try {
      page_fetch(request, part.path(), stop);
    } catch (const Error& page) {
      throw Error(
          fmt::format("direct media fetch failed: {}; browser-session fetch failed: {}", direct.what(), page.what()));
    }
  }

  // Another fetch may have completed the same file first: keep its copy.
  std::error_code error;
  const stdfs::file_status status = stdfs::symlink_status(destination, error);
  if (!error && stdfs::is_regular_file(status) && stdfs::file_size(destination, error) > 0 && !error) {
    if (!stdfs::remove(part.path(), error) && error) {
      throw Error(fmt::format("failed to remove {}: {}", part.path().string(), error.message()));
    }
  } else {
    try {
      fs::rename_file(part.path(), destination);  // beneath the guarded run folder
    } catch (const Error& e) {
      throw Error(fmt::format("failed to move {} to {}: {}", part.path().string(), destination.string(), e.what()));
    }
  }
  part.disarm();
  return destination;
}

}  // namespace norva::sites::tiktok
