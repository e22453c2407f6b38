#include "media/video/downloads.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "cloud/client.h"
#include "media/common/media_files.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/beneath.h"
#include "util/fs.h"
#include "util/text.h"
#include "util/unicode.h"
#include "util/url.h"

namespace norva::media {
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace {

std::uint64_t whole_millis(Clock::duration elapsed) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The address as error texts show it: no user name, password, query or fragment.
std::string url_for_message(const std::string& text) {
  const auto parsed = url::parse(text);
  if (!parsed || !parsed->host) return text;
  return parsed->scheme + "://" + parsed->host_port() + parsed->path();
}

Error status_error(long status, const std::string& url) {
  const char* kind = status >= 400 && status < 500 ? "client error" : status >= 500 ? "server error" : "status";
  return Error(fmt::format("HTTP status {} ({} {}) for url ({})", kind, status, cloud::http_reason_phrase(status),
                           url_for_message(url)));
}

http::Headers referer_headers(std::string_view referer) {
  http::Headers headers;
  const std::string_view trimmed = unicode::trim_white_space(referer);
  if (!trimmed.empty()) headers.emplace_back("Referer", std::string(trimmed));
  return headers;
}

std::optional<std::uint64_t> declared_length(const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!text::equals_ignore_case(name, "content-length")) continue;
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size()) return length;
  }
  return std::nullopt;
}

std::string choose_folder(std::string_view preferred, std::string_view fallback) {
  if (!unicode::trim_white_space(preferred).empty()) return std::string(preferred);
  if (!unicode::trim_white_space(fallback).empty()) return std::string(fallback);
  return "video";
}

nlohmann::json record_copy(const nlohmann::json& video) {
  return video.is_object() ? video : nlohmann::json::object();
}

Error system_error(int code) { return Error(std::error_code(code, std::generic_category()).message()); }

// Deletes the temporary file unless the download succeeded.
class PartFileGuard {
 public:
  explicit PartFileGuard(stdfs::path path) : path_(std::move(path)) {}
  ~PartFileGuard() {
    if (file_ != nullptr) std::fclose(file_);
    if (armed_) {
      std::error_code ignored;
      stdfs::remove(path_, ignored);
    }
  }
  PartFileGuard(const PartFileGuard&) = delete;
  PartFileGuard& operator=(const PartFileGuard&) = delete;

  // Creates (or truncates) the file; false with errno set when it cannot.
  // A link planted at the name is replaced, not followed (the name is known
  // to the page).
  bool open() {
    int fd = -1;
    try {
      fd = fs::create_file_for_writing(path_);
    } catch (const Error&) {
      errno = ELOOP;
      return false;
    }
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
      const int error = errno;
      ::close(fd);
      errno = error;
    }
    return file_ != nullptr;
  }
  bool is_open() const { return file_ != nullptr; }
  bool write(std::string_view chunk) { return std::fwrite(chunk.data(), 1, chunk.size(), file_) == chunk.size(); }
  // Flushes and closes; false with errno set on failure.
  bool close() {
    const bool flushed = std::fflush(file_) == 0;
    const int flush_errno = errno;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!flushed) errno = flush_errno;
    return flushed && closed;
  }
  void disarm() { armed_ = false; }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
  std::FILE* file_ = nullptr;
  bool armed_ = true;
};

// A saved file to reuse: a link at the name is not one (beneath a guarded
// run folder nothing on the way is followed either).
bool non_empty_regular_file(const stdfs::path& path) {
  try {
    const auto entry = fs::stat_entry(path);
    return entry && entry->type == fs::EntryType::File && entry->links == 1 && entry->size > 0;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

std::string download_with_referer(const MediaProcessor& processor, std::string_view url, std::string_view referer,
                                  std::uint64_t byte_limit, std::optional<std::uint64_t> timeout_secs,
                                  std::stop_token stop) {
  const auto start = Clock::now();
  struct Sample {
    const MediaProcessor& processor;
    Clock::time_point start;
    ~Sample() { record_stage_timing(*processor.timings, "download", Clock::now() - start); }
  } sample{processor, start};

  const std::string trimmed(unicode::trim_white_space(url));
  if (trimmed.empty()) return {};
  const Error too_large(fmt::format("media response exceeds the {} byte limit", byte_limit));
  std::string body;
  bool over_limit = false;
  const auto on_head = [&](long status, const http::Headers& headers) {
    if (status < 200 || status > 299) return false;
    const auto length = declared_length(headers);
    if (length && *length > byte_limit) over_limit = true;
    return true;
  };
  const auto on_data = [&](std::string_view chunk) {
    if (over_limit || chunk.size() > byte_limit - body.size()) {
      over_limit = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  std::optional<std::chrono::nanoseconds> timeout;
  if (timeout_secs) timeout = processor.limit(*timeout_secs);
  http::Response response;
  try {
    response = processor.http->get(trimmed, referer_headers(referer), timeout, stop, on_data, on_head);
  } catch (const Cancelled&) {
    if (over_limit) throw too_large;
    throw;
  }
  if (response.status < 200 || response.status > 299) throw status_error(response.status, trimmed);
  if (over_limit) throw too_large;  // declared too long, sent nothing
  return body;
}

ImageDownload download_image(const MediaProcessor& processor, std::string url, std::string referer,
                             std::stop_token stop) {
  if (unicode::trim_white_space(url).empty()) return {};
  try {
    return {download_with_referer(processor, url, referer, kImageByteLimit, std::nullopt, stop), std::nullopt};
  } catch (const Error& e) {
    return {{}, e.what()};
  }
}

stdfs::path download_asset(const MediaProcessor& processor, std::string_view url, std::string_view referer,
                           std::string_view folder_name, std::string_view file_name, std::stop_token stop) {
  const std::string bytes = download_with_referer(processor, url, referer, kImageByteLimit, std::nullopt, stop);
  const stdfs::path path = media_asset_path(processor.media_dir, folder_name, file_name);
  write_media_file(path, bytes);
  return path;
}

nlohmann::json download_poster(const MediaProcessor& processor, const nlohmann::json& video,
                               std::string_view folder_name, std::string_view fallback_name, std::string_view referer,
                               std::stop_token stop) {
  nlohmann::json record = record_copy(video);
  const std::string folder = choose_folder(folder_name, fallback_name);
  const auto poster = record.find("poster_url");
  if (poster == record.end() || !poster->is_string() || poster->get_ref<const std::string&>().empty()) {
    return record;
  }
  const std::string poster_url = *poster;
  const auto start = Clock::now();
  try {
    record["poster_local_path"] = download_asset(processor, poster_url, referer, folder, "post.jpg", stop).string();
  } catch (const Error& e) {
    record["poster_download_error"] = e.what();
  }
  record["poster_download_ms"] = whole_millis(Clock::now() - start);
  return record;
}

stdfs::path download_to_file(const MediaProcessor& processor, std::string_view url, std::string_view referer,
                             std::string_view folder_name, std::string_view file_name, std::stop_token stop) {
  const std::uint64_t limit_secs = std::max(processor.download_timeout_secs, kMinVideoDownloadSecs);
  const auto limit = processor.limit(limit_secs);
  const std::string trimmed(unicode::trim_white_space(url));
  if (trimmed.empty()) throw Error("download URL is empty");
  const stdfs::path path = media_asset_path(processor.media_dir, folder_name, file_name);
  if (non_empty_regular_file(path)) return path;

  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (extension.empty() || !unicode::is_valid_utf8(extension)) extension = "bin";
  PartFileGuard part(path.parent_path() / (stem + "." + extension + "." + crypto::uuid_v4() + ".part"));

  const auto start = Clock::now();
  const auto deadline = start + limit;
  std::optional<int> file_errno;
  const auto on_head = [&](long status, const http::Headers&) {
    if (status < 200 || status > 299) return false;
    if (!part.is_open() && !part.open()) file_errno = errno;
    return true;
  };
  const auto on_data = [&](std::string_view chunk) {
    if (file_errno) return false;
    if (!part.write(chunk)) {
      file_errno = errno;
      return false;
    }
    return true;
  };
  const auto record = [&] { record_stage_timing(*processor.timings, "download", Clock::now() - start); };
  try {
    http::Response response;
    try {
      response = processor.http->get(trimmed, referer_headers(referer), limit, stop, on_data, on_head);
    } catch (const Cancelled&) {
      if (!file_errno) throw;
    }
    if (file_errno) throw system_error(*file_errno);
    if (response.status < 200 || response.status > 299) throw status_error(response.status, trimmed);
    if (!part.is_open() && !part.open()) throw system_error(errno);
    if (!part.close()) throw system_error(errno);
    // Beneath the guarded run folder: neither folder on the way is followed.
    std::optional<std::string> renamed_error;
    try {
      fs::rename_file(part.path(), path);
    } catch (const Error& e) {
      renamed_error = e.what();
    }
    if (renamed_error) {
      if (!non_empty_regular_file(path)) throw Error(*renamed_error);
      std::error_code ignored;  // another download of the same video finished first
      stdfs::remove(part.path(), ignored);
    }
  } catch (const Cancelled&) {
    if (stop.stop_requested()) throw;  // abandoned: the guard removes the part file
    record();
    throw;
  } catch (const Error&) {
    if (Clock::now() >= deadline) throw Error(fmt::format("download timed out after {}s", limit_secs));
    record();
    throw;
  }
  record();
  part.disarm();
  return path;
}

nlohmann::json download_video(const MediaProcessor& processor, const nlohmann::json& video,
                              std::string_view folder_name, std::string_view fallback_name, std::string_view referer,
                              std::stop_token stop) {
  nlohmann::json record = record_copy(video);
  const std::string folder = choose_folder(folder_name, fallback_name);
  const std::string url = best_media_url(record);
  if (url.empty()) {
    record["download_error"] = "downloadable video URL not found (blob: URLs cannot be downloaded)";
    return record;
  }
  const std::string file_name = "video" + media_file_extension(url, ".mp4");
  const auto start = Clock::now();
  try {
    const stdfs::path path = download_to_file(processor, url, referer, folder, file_name, stop);
    record.erase("download_error");
    record["local_path"] = path.string();
  } catch (const Cancelled&) {
    if (stop.stop_requested()) throw;
    record["download_error"] = "download cancelled";
  } catch (const Error& e) {
    record["download_error"] = e.what();
  }
  record["download_ms"] = whole_millis(Clock::now() - start);
  return record;
}

}  // namespace norva::media
