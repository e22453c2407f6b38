#include "media/asr/model_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "media/asr/model_files.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/http_client.h"
#include "util/text.h"
#include "util/url.h"

namespace norva::media::asr {
namespace {

constexpr const char* kDownloadPhase = "downloading the local ASR model";

Error fs_error(int err, const std::filesystem::path& path, std::string_view what) {
  return Error(fmt::format("cannot {} {}: {}", what, path.string(), std::generic_category().message(err)));
}

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  return target.parent_path() / ((name.empty() ? std::string("download") : name) + ".part");
}

bool is_loopback_host(const std::string& host) {
  if (host == "[::1]") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

// A hop may go to https anywhere, or to http on this machine (the tests' fake
// hub); anything else (file:, plain http to the network) is refused. Size and
// digest remain the real guard of what is stored.
url::Url checked_hop(const std::string& text, const url::Url* base, const std::string& name) {
  auto parsed = url::parse(text, base);
  if (!parsed) throw Error(fmt::format("invalid download address {} for {}", text, name));
  const bool allowed = parsed->scheme == "https" ||
                       (parsed->scheme == "http" && parsed->host && is_loopback_host(*parsed->host));
  if (!allowed) throw Error(fmt::format("refusing to download {} from {}: not an https address", name, parsed->href()));
  return *parsed;
}

// The temporary file being written; closed on every way out.
struct PartFile {
  int fd = -1;
  ~PartFile() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

void download_asr_model_file(const AsrModelDownload& download, std::stop_token stop) {
  const std::filesystem::path part = temporary_path(download.target);
  std::error_code ec;
  if (std::filesystem::symlink_status(part, ec).type() != std::filesystem::file_type::not_found) {
    if (!std::filesystem::remove(part, ec) && ec) {
      throw Error(fmt::format("cannot remove {}: {}", part.string(), ec.message()));
    }
  }
  local_asr_timeout_error(download.deadline, kDownloadPhase);

  PartFile file;
  crypto::Sha256 sha;
  std::uint64_t received = 0;
  std::optional<Error> failure;  // what ended the transfer from inside a callback
  bool streaming = false;

  url::Url hop = checked_hop(download.url, nullptr, download.url);
  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        local_asr_timeout_error(download.deadline, kDownloadPhase));
    http::Request request;
    request.url = hop.href();
    request.timeout = left;
    request.connect_timeout = std::min<std::chrono::milliseconds>(left, std::chrono::seconds(15));
    // A body that is not streamed (an error page, a redirect) is kept short.
    request.max_body_bytes = 64 * 1024;
    request.on_head = [&](long status, const http::Headers& headers) {
      if (status < 200 || status > 299) return false;
      std::optional<std::uint64_t> length;
      for (const auto& [name, value] : headers) {
        if (text::equals_ignore_case(name, "Content-Length")) {
          try {
            length = std::stoull(value);
          } catch (const std::exception&) {
          }
        }
      }
      if (length && download.pinned_size && *length != *download.pinned_size) {
        failure = Error(fmt::format("content length mismatch for {}: expected {} bytes, got {}", download.url,
                                    *download.pinned_size, *length));
        return false;
      }
      file.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (file.fd < 0) {
        failure = fs_error(errno, part, "create");
        return false;
      }
      streaming = true;
      set_local_asr_progress(true, download.progress_base, std::nullopt);
      return true;
    };
    const auto on_data = [&](std::string_view chunk) {
      if (received > std::numeric_limits<std::uint64_t>::max() - chunk.size()) {
        failure = Error("ASR download byte count overflowed");
        return false;
      }
      const std::uint64_t total = received + chunk.size();
      if (download.pinned_size && total > *download.pinned_size) {
        file.close();
        std::filesystem::remove(part, ec);
        failure = Error(fmt::format("download exceeded pinned size for {}: expected at most {} bytes", download.url,
                                    *download.pinned_size));
        return false;
      }
      for (std::string_view rest = chunk; !rest.empty();) {
        const ssize_t n = ::write(file.fd, rest.data(), rest.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          failure = fs_error(errno, part, "write");
          return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      sha.update(chunk);
      received = total;
      const std::uint64_t shown = download.progress_base > std::numeric_limits<std::uint64_t>::max() - received
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : download.progress_base + received;
      set_local_asr_progress(true, shown, std::nullopt);
      return true;
    };

    http::Response response;
    try {
      response = http::perform(request, stop, on_data);
    } catch (const Error&) {
      if (failure) throw *failure;
      throw;
    } catch (const Cancelled&) {
      // The transfer ended by the reader's own failure reports that failure.
      if (failure) throw *failure;
      throw;
    }
    if (failure) throw *failure;
    if (response.status >= 400 && response.status <= 599) {
      throw Error(fmt::format("HTTP {} from {}", response.status, download.url));
    }
    if (response.status >= 300 && response.status <= 399) {
      const auto location = response.header("Location");
      if (!location) throw Error(fmt::format("HTTP {} without a location from {}", response.status, download.url));
      if (redirects >= kAsrDownloadMaxRedirects) throw Error(fmt::format("too many redirects for {}", download.url));
      hop = checked_hop(*location, &hop, download.url);
      continue;
    }
    if (!streaming) throw Error(fmt::format("unexpected HTTP {} from {}", response.status, download.url));
    break;
  }

  if (::fsync(file.fd) != 0) throw fs_error(errno, part, "flush");
  if (::close(file.fd) != 0) {
    file.fd = -1;
    throw fs_error(errno, part, "close");
  }
  file.fd = -1;
  if (download.pinned_size && received != *download.pinned_size) {
    std::filesystem::remove(part, ec);
    throw Error(fmt::format("download size mismatch for {}: expected {} bytes, got {}", download.url,
                            *download.pinned_size, received));
  }
  const std::string digest = sha.finish_hex();
  if (digest != download.expected_sha256) {
    std::filesystem::remove(part, ec);
    throw Error(fmt::format("checksum mismatch for {}: expected {}, got {}", download.url, download.expected_sha256,
                            digest));
  }
  std::filesystem::rename(part, download.target, ec);
  if (ec) throw Error(fmt::format("cannot rename {} to {}: {}", part.string(), download.target.string(), ec.message()));
}

void download_hub_asr_model_file(const std::string& file_name, const std::filesystem::path& target,
                                 const std::string& expected_sha256, std::optional<std::uint64_t> pinned_size,
                                 std::uint64_t progress_base, const Deadline& deadline, std::stop_token stop) {
  download_asr_model_file({fmt::format("{}/{}", kAsrHubBase, file_name), target, expected_sha256, pinned_size,
                           progress_base, deadline},
                          stop);
}

}  // namespace norva::media::asr
