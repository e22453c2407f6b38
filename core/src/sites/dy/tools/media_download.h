#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/http_client.h"
#include "util/url.h"

// Fetching one Douyin media file (a work's MP4 or its poster) straight from
// Douyin's media hosts, outside the browser, into memory.
namespace norva::sites::dy {

// The client of one get_videos call: 120 s per request, no user agent of its
// own, every request and redirect hop held to Douyin's media hosts and to the
// public URL policy (`hop_check`). `connect_to` and `ca_file` are test reach,
// set only by test code.
struct DouyinMediaClient {
  std::chrono::milliseconds timeout{120'000};
  http::HopCheck hop_check;
  std::vector<std::string> connect_to;
  std::string ca_file;
};

// The client with the public URL policy over the system resolver.
DouyinMediaClient douyin_media_client();

// https, no credentials, no port of its own, and a host that is one of
// Douyin's media domains or lies below one.
bool is_douyin_media_host(const url::Url& url);

// Whether to follow a redirect to `next` when `visited` URLs (the first
// request included) were asked already: at most four redirects, each to a
// Douyin media host.
bool douyin_media_redirect_policy(std::string_view next, std::size_t visited);

// The body of `url` for `kind` ("video": an MP4, never a playlist; "audio":
// an audio type or an MP4, never a playlist; "image": an image type) within
// `max_bytes`, with the trimmed `referer` as Referer
// when not empty. Throws Error with the refusal or failure.
std::string download_douyin_video(std::string_view kind, std::string_view url, std::string_view referer,
                                  std::uint64_t max_bytes, const DouyinMediaClient& client,
                                  std::stop_token stop);

}  // namespace norva::sites::dy
