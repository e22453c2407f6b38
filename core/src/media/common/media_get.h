#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/http_client.h"
#include "util/url.h"

// What the sites' straight media downloads (TikTok's and Douyin's) share: the
// host test, the GET held to a site's media hosts across redirects, the
// checks of the answer's head and the MP4 test of the payload.
namespace norva::media {

// Most URLs one media download visits, the first included.
inline constexpr std::size_t kMediaMaxVisited = 4;
inline constexpr std::string_view kMediaRedirectRefused = "media redirect left the allowed host set";
inline constexpr std::string_view kMediaHlsRefused = "HLS playlists are not supported as downloadable MP4 media";

// https, no credentials, no port of its own, and a host that is one of
// `hosts` or lies below one.
bool media_host_in(const url::Url& url, const std::vector<std::string>& hosts);

// Whether a content type (any case) may carry media of `kind`: an image type
// for "image"; an MP4 or octet stream otherwise, and for "audio" also any
// audio type.
bool media_content_type_allowed(std::string_view content_type, std::string_view kind);

std::string media_limit_text(std::uint64_t max_bytes);

// Which form of a refused content type the refusal quotes.
enum class QuotedContentType { AsReceived, Lowered };

// The first refusal of a successful media answer's head, or nothing:
// `final_url` outside `host_allowed`, an HLS playlist for a video or an audio
// track, a declared
// length over `max_bytes`, or a content type not allowed for `kind`.
std::optional<std::string> media_head_refusal(std::string_view kind, const std::string& final_url,
                                              const http::Headers& headers, std::uint64_t max_bytes,
                                              const std::function<bool(std::string_view)>& host_allowed,
                                              QuotedContentType quoted);

// Throws kMediaHlsRefused when `head` (a payload's first bytes, or all of it)
// is an HLS playlist.
void refuse_hls_payload(std::string_view head);

// Throws Error unless `head` starts an MP4 container; an HLS playlist gets its
// own refusal.
void check_mp4_payload(std::string_view head);

// One GET of a media file: the first hop through `hop_check`, the referer,
// web schemes only, and every redirect through `redirect_policy` (with the
// URLs visited so far) and `hop_check`. `current` follows the redirects.
// The hooks refer to the object itself: it stays where it was made.
class MediaGet {
 public:
  using RedirectPolicy = std::function<bool(std::string_view next, std::size_t visited)>;

  MediaGet(std::string url, std::string_view referer, http::HopCheck hop_check, std::chrono::milliseconds timeout,
           std::vector<std::string> connect_to, std::string ca_file, RedirectPolicy redirect_policy,
           std::stop_token stop);
  MediaGet(const MediaGet&) = delete;
  MediaGet& operator=(const MediaGet&) = delete;

  // Performs the GET, streaming the body to `sink`. When a hook cancelled
  // the transfer with a `refusal` set, throws Error with it; a redirect
  // answer left unfollowed throws the redirect refusal.
  http::Response perform(const http::DataSink& sink, const std::optional<std::string>& refusal);

  http::Request request;
  std::string current;

 private:
  http::HopCheck hop_check_;
  RedirectPolicy redirect_policy_;
  std::stop_token stop_;
  std::size_t visited_ = 1;
};

}  // namespace norva::media
