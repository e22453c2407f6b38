#include "sites/dy/tools/media_download.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "media/common/media_files.h"
#include "sites/archive_media.h"
#include "sites/web/public_url.h"
#include "util/error.h"
#include "util/text.h"

namespace norva::sites::dy {
namespace {

constexpr std::size_t kMaxVisited = 4;
constexpr std::string_view kRedirectRefused = "media redirect left the allowed host set";
constexpr std::string_view kHlsRefused = "HLS playlists are not supported as downloadable MP4 media";

bool host_allowed(std::string_view text) {
  const auto parsed = url::parse(text);
  return parsed && is_douyin_media_host(*parsed);
}

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

std::string limit_text(std::uint64_t max_bytes) {
  return fmt::format("media response exceeds the {} byte limit", max_bytes);
}

// The first refusal of a successful answer's head, or nothing.
std::optional<std::string> head_refusal(std::string_view kind, const std::string& final_url,
                                        const http::Headers& headers, std::uint64_t max_bytes) {
  http::Response head;
  head.headers = headers;
  if (!host_allowed(final_url)) return "media response URL host or scheme is not allowed";
  if (kind == "video" && media::is_hls_playlist_url(final_url)) return std::string(kHlsRefused);
  if (const auto length = head.header("Content-Length")) {
    std::uint64_t declared = 0;
    const std::string_view trimmed = text::trim_ascii(*length);
    const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), declared);
    if (error == std::errc::result_out_of_range || (error == std::errc() && declared > max_bytes)) {
      return limit_text(max_bytes);
    }
  }
  if (const auto type = head.header("Content-Type"); type && visible_ascii(*type)) {
    const std::string lower = lower_ascii(*type);
    bool allowed = false;
    if (kind == "image") {
      allowed = lower.starts_with("image/");
    } else {
      for (const std::string_view prefix :
           {"video/mp4", "application/mp4", "application/octet-stream", "binary/octet-stream"}) {
        allowed = allowed || lower.starts_with(prefix);
      }
    }
    if (!allowed) return "unexpected media content type: " + lower;
  }
  return std::nullopt;
}

void check_video_payload(std::string_view body) {
  std::string_view rest = body;
  if (rest.size() >= 3 && rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  while (!rest.empty() && (rest.front() == '\t' || rest.front() == '\n' || rest.front() == '\f' ||
                           rest.front() == '\r' || rest.front() == ' ')) {
    rest.remove_prefix(1);
  }
  if (rest.size() >= 7 && rest.starts_with("#EXTM3U")) throw Error(std::string(kHlsRefused));
  if (body.size() < 12 || body.substr(4, 4) != "ftyp") {
    throw Error("downloaded video payload is not an MP4 container");
  }
}

}  // namespace

DouyinMediaClient douyin_media_client() {
  DouyinMediaClient client;
  client.hop_check = web::public_url_hop_check(web::system_resolver());
  return client;
}

bool is_douyin_media_host(const url::Url& url) {
  if (url.scheme != "https" || !url.username.empty() || !url.password.empty() || url.port || !url.host) {
    return false;
  }
  const std::string& host = *url.host;
  for (const std::string& entry : douyin_media_hosts()) {
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool douyin_media_redirect_policy(std::string_view next, std::size_t visited) {
  return visited <= kMaxVisited && host_allowed(next);
}

std::string download_douyin_video(std::string_view kind, std::string_view url, std::string_view referer,
                                  std::uint64_t max_bytes, const DouyinMediaClient& client, std::stop_token stop) {
  const url::ParseResult parsed = url::parse_with_reason(url);
  if (!parsed.url) throw Error(parsed.error);
  if (!is_douyin_media_host(*parsed.url)) throw Error("media URL host or scheme is not allowed");

  http::Request request;
  request.url = std::string(url);
  if (client.hop_check) {
    http::Hop first = client.hop_check(request.url, stop);
    request.url = std::move(first.url);
    request.pins = std::move(first.pins);
  }
  if (const std::string_view trimmed = text::trim_ascii(referer); !trimmed.empty()) {
    request.headers.emplace_back("Referer", std::string(trimmed));
  }
  request.timeout = client.timeout;
  request.connect_timeout = std::min(request.connect_timeout, request.timeout);
  request.follow_redirects = true;
  // The policy refuses the fifth redirect itself; the client's own cap only
  // backs it up.
  request.max_redirects = static_cast<long>(kMaxVisited) + 1;
  request.web_only = true;
  request.connect_to = client.connect_to;
  request.ca_file = client.ca_file;
  std::size_t visited = 1;
  std::string current = request.url;
  request.on_redirect = [&](http::Hop& next) {
    if (!douyin_media_redirect_policy(next.url, visited)) throw Error(std::string(kRedirectRefused));
    if (client.hop_check) next = client.hop_check(next.url, stop);
    ++visited;
    current = next.url;
  };
  std::optional<std::string> refusal;
  request.on_head = [&](long status, const http::Headers& headers) {
    if (status < 200 || status >= 300) return false;
    refusal = head_refusal(kind, current, headers, max_bytes);
    return true;
  };
  std::string body;
  const http::DataSink sink = [&](std::string_view chunk) {
    if (refusal) return false;
    const std::uint64_t total = body.size() > std::numeric_limits<std::uint64_t>::max() - chunk.size()
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : body.size() + chunk.size();
    if (total > max_bytes) {
      refusal = limit_text(max_bytes);
      return false;
    }
    body.append(chunk);
    return true;
  };
  http::Response response;
  try {
    response = http::perform(request, stop, sink);
  } catch (const Cancelled&) {
    if (refusal && !stop.stop_requested()) throw Error(*refusal);
    throw;
  }
  if (response.status >= 300 && response.status < 400) throw Error(std::string(kRedirectRefused));
  if (response.status >= 400) throw Error(fmt::format("HTTP status {} from {}", response.status, current));
  if (refusal) throw Error(*refusal);
  if (!host_allowed(response.url.empty() ? current : response.url)) {
    throw Error("media response URL host or scheme is not allowed");
  }
  if (kind == "video") check_video_payload(body);
  return body;
}

}  // namespace norva::sites::dy
