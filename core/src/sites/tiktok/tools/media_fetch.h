#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/page_session.h"
#include "util/http_client.h"
#include "util/url.h"

// Downloading one TikTok media file (a post's poster or its MP4) into the
// run's media folder: straight from TikTok's media hosts first, then through
// the run's tab with the page's own cookies when that fails.
namespace norva::sites::tiktok {

inline constexpr std::uint64_t kTikTokPosterByteLimit = 20'971'520;
inline constexpr std::uint64_t kTikTokVideoByteLimit = 134'217'728;

// The client of one get_videos call: 120 s per request and every request and
// redirect hop held to TikTok's media hosts and to the public URL policy
// (`hop_check`). `connect_to` and `ca_file` are test reach, set only by test
// code.
struct TikTokMediaClient {
  std::chrono::milliseconds timeout{120'000};
  http::HopCheck hop_check;
  std::vector<std::string> connect_to;
  std::string ca_file;
};

// The client with the public URL policy over the system resolver, unless a
// test replaced it.
TikTokMediaClient tiktok_media_http_client();

namespace detail {
// Test code only: the client get_videos builds instead (its resolver and the
// fixture's reach); nothing puts the default back.
void set_tiktok_media_client_for_testing(std::optional<std::function<TikTokMediaClient()>> make);
}  // namespace detail

// https, no credentials, no port of its own, and a host that is one of
// TikTok's media domains or lies below one.
bool is_tiktok_media_host(const url::Url& url);
// The same for an address text; false when it does not parse.
bool is_tiktok_media_host(std::string_view url);

// Whether to follow a redirect to `next` when `visited` URLs (the first
// request included) were asked already: at most four redirects, each to a
// TikTok media host.
bool tiktok_media_redirect_policy(std::string_view next, std::size_t visited);

// Whether a response of `content_type` may be stored as `kind`: "image/..."
// for "image", an MP4 or generic binary type for anything else.
bool tiktok_media_content_type_allowed(std::string_view content_type, std::string_view kind);

// Throws Error when the file's first bytes are no media of `kind`: an empty
// file, or for "video" an HLS playlist or anything but an MP4 container.
void check_downloaded_media(const std::filesystem::path& path, std::string_view kind);

struct TikTokMediaFetch {
  std::string url;
  std::string referer;  // the post's page; may be empty
  std::string kind;     // "image" or "video"
  std::string item_key;
  std::string file_name;
  std::uint64_t max_bytes = 0;
  std::filesystem::path site_media_dir;
  std::shared_ptr<const TikTokMediaClient> client;
  std::shared_ptr<cdp::PageSession> page;  // none: the direct path only
};

// Stores the file as <site_media_dir>/<item_key>/<file_name> and returns its
// path. The body lands in a ".part" file beside it that takes the final name
// only when every check passed and is removed on any failure; a non-empty
// file already at the destination is kept. Throws Error with the refusal, or
// "direct media fetch failed: ...; browser-session fetch failed: ..." when
// both paths failed.
std::filesystem::path fetch_tiktok_media(const TikTokMediaFetch& request, std::stop_token stop);

}  // namespace norva::sites::tiktok
