#include "media/common/media_get.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "media/common/media_files.h"
#include "util/error.h"
#include "util/text.h"

namespace norva::media {
namespace {

bool visible_header_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

std::string lower_media_type(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace

bool media_host_in(const url::Url& url, const std::vector<std::string>& hosts) {
  if (url.scheme != "https" || !url.username.empty() || !url.password.empty() || url.port || !url.host) return false;
  const std::string& host = *url.host;
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& entry) {
    return host == entry ||
           (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.');
  });
}

bool media_content_type_allowed(std::string_view content_type, std::string_view kind) {
  const std::string lower = lower_media_type(content_type);
  if (kind == "image") return lower.starts_with("image/");
  if (kind == "audio" && lower.starts_with("audio/")) return true;
  for (const std::string_view prefix :
       {"video/mp4", "application/mp4", "application/octet-stream", "binary/octet-stream"}) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

std::string media_limit_text(std::uint64_t max_bytes) {
  return fmt::format("media response exceeds the {} byte limit", max_bytes);
}

std::optional<std::string> media_head_refusal(std::string_view kind, const std::string& final_url,
                                              const http::Headers& headers, std::uint64_t max_bytes,
                                              const std::function<bool(std::string_view)>& host_allowed,
                                              QuotedContentType quoted) {
  http::Response head;
  head.headers = headers;
  if (!host_allowed(final_url)) return "media response URL host or scheme is not allowed";
  if ((kind == "video" || kind == "audio") && is_hls_playlist_url(final_url)) return std::string(kMediaHlsRefused);
  if (const auto length = head.header("Content-Length")) {
    std::uint64_t declared = 0;
    const std::string_view trimmed = text::trim_ascii(*length);
    const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), declared);
    if (error == std::errc::result_out_of_range || (error == std::errc() && declared > max_bytes)) {
      return media_limit_text(max_bytes);
    }
  }
  if (const auto type = head.header("Content-Type"); type && visible_header_text(*type)) {
    if (!media_content_type_allowed(*type, kind)) {
      return "unexpected media content type: " + (quoted == QuotedContentType::Lowered ? lower_media_type(*type) : *type);
    }
  }
  return std::nullopt;
}

void refuse_hls_payload(std::string_view head) {
  std::string_view rest = head;
  if (rest.size() >= 3 && rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  while (!rest.empty() && (rest.front() == '\t' || rest.front() == '\n' || rest.front() == '\f' ||
                           rest.front() == '\r' || rest.front() == ' ')) {
    rest.remove_prefix(1);
  }
  if (rest.size() >= 7 && rest.starts_with("#EXTM3U")) throw Error(std::string(kMediaHlsRefused));
}

void check_mp4_payload(std::string_view head) {
  refuse_hls_payload(head);
  if (head.size() < 12 || head.substr(4, 4) != "ftyp") throw Error("downloaded video payload is not an MP4 container");
}

MediaGet::MediaGet(std::string url, std::string_view referer, http::HopCheck hop_check,
                   std::chrono::milliseconds timeout, std::vector<std::string> connect_to, std::string ca_file,
                   RedirectPolicy redirect_policy, std::stop_token stop)
    : hop_check_(std::move(hop_check)), redirect_policy_(std::move(redirect_policy)), stop_(std::move(stop)) {
  request.url = std::move(url);
  if (hop_check_) {
    http::Hop first = hop_check_(request.url, stop_);
    request.url = std::move(first.url);
    request.pins = std::move(first.pins);
  }
  if (const std::string_view trimmed = text::trim_ascii(referer); !trimmed.empty()) {
    request.headers.emplace_back("Referer", std::string(trimmed));
  }
  request.timeout = timeout;
  request.connect_timeout = std::min(request.connect_timeout, request.timeout);
  request.follow_redirects = true;
  // The policy refuses the fifth redirect itself; the client's own cap only
  // backs it up.
  request.max_redirects = static_cast<long>(kMediaMaxVisited) + 1;
  request.web_only = true;
  request.connect_to = std::move(connect_to);
  request.ca_file = std::move(ca_file);
  current = request.url;
  request.on_redirect = [this](http::Hop& next) {
    if (!redirect_policy_(next.url, visited_)) throw Error(std::string(kMediaRedirectRefused));
    if (hop_check_) next = hop_check_(next.url, stop_);
    ++visited_;
    current = next.url;
  };
}

http::Response MediaGet::perform(const http::DataSink& sink, const std::optional<std::string>& refusal) {
  http::Response response;
  try {
    response = http::perform(request, stop_, sink);
  } catch (const Cancelled&) {
    if (refusal && !stop_.stop_requested()) throw Error(*refusal);
    throw;
  }
  if (response.status >= 300 && response.status < 400) throw Error(std::string(kMediaRedirectRefused));
  return response;
}

}  // namespace norva::media
