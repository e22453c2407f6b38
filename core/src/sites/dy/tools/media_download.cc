#include "sites/dy/tools/media_download.h"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "media/common/media_get.h"
#include "sites/dy/site_facts.h"
#include "sites/web/public_url.h"
#include "util/error.h"

namespace norva::sites::dy {
namespace {

bool host_allowed(std::string_view text) {
  const auto parsed = url::parse(text);
  return parsed && is_douyin_media_host(*parsed);
}

}  // namespace

DouyinMediaClient douyin_media_client() {
  DouyinMediaClient client;
  client.hop_check = web::public_url_hop_check(web::system_resolver());
  return client;
}

bool is_douyin_media_host(const url::Url& url) { return media::media_host_in(url, douyin_media_hosts()); }

bool douyin_media_redirect_policy(std::string_view next, std::size_t visited) {
  return visited <= media::kMediaMaxVisited && host_allowed(next);
}

std::string download_douyin_video(std::string_view kind, std::string_view url, std::string_view referer,
                                  std::uint64_t max_bytes, const DouyinMediaClient& client, std::stop_token stop) {
  const url::ParseResult parsed = url::parse_with_reason(url);
  if (!parsed.url) throw Error(parsed.error);
  if (!is_douyin_media_host(*parsed.url)) throw Error("media URL host or scheme is not allowed");

  media::MediaGet get(std::string(url), referer, client.hop_check, client.timeout, client.connect_to, client.ca_file,
                      douyin_media_redirect_policy, stop);
  std::optional<std::string> refusal;
  get.request.on_head = [&](long status, const http::Headers& headers) {
    if (status < 200 || status >= 300) return false;
    refusal = media::media_head_refusal(kind, get.current, headers, max_bytes, host_allowed,
                                        media::QuotedContentType::Lowered);
    return true;
  };
  std::string body;
  const http::DataSink sink = [&](std::string_view chunk) {
    if (refusal) return false;
    const std::uint64_t total = body.size() > std::numeric_limits<std::uint64_t>::max() - chunk.size()
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : body.size() + chunk.size();
    if (total > max_bytes) {
      refusal = media::media_limit_text(max_bytes);
      return false;
    }
    body.append(chunk);
    return true;
  };
  const http::Response response = get.perform(sink, refusal);
  if (response.status >= 400) throw Error(fmt::format("HTTP status {} from {}", response.status, get.current));
  if (refusal) throw Error(*refusal);
  if (!host_allowed(response.url.empty() ? get.current : response.url)) {
    throw Error("media response URL host or scheme is not allowed");
  }
  if (kind == "video") media::check_mp4_payload(body);
  // An audio track may come in any audio container, but never as a playlist.
  if (kind == "audio") media::refuse_hls_payload(body);
  return body;
}

}  // namespace norva::sites::dy
