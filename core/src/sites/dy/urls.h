#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/url.h"

// Douyin's web addresses: which URLs belong to Douyin, and turning the work
// and author ids or URLs a user or the agent names into the URLs to open.
// All pure.
namespace norva::sites::dy {

// Douyin's web domain and the domain of its share links.
inline constexpr std::string_view kDouyinDomain = "douyin.com";
inline constexpr std::string_view kDouyinShareDomain = "iesdouyin.com";
inline constexpr std::string_view kDouyinHosts[] = {kDouyinDomain, kDouyinShareDomain};
// The origin canonical URLs are built on.
inline constexpr std::string_view kDouyinOrigin = "https://www.douyin.com";
// Hosts whose work URLs need not carry a work id.
inline constexpr std::string_view kDouyinShortHosts[] = {"v.douyin.com", "v.iesdouyin.com", "www.iesdouyin.com"};

inline constexpr std::string_view kInvalidDouyinVideo = "invalid Douyin video id or URL";
inline constexpr std::string_view kInvalidDouyinAuthor = "invalid Douyin author id or URL";

// The parsed URL when `text` is an https URL without user name, password or
// explicit port whose host is one of the two Douyin domains or lies below one
// of them; nothing otherwise, also for text that does not parse.
std::optional<url::Url> is_douyin_url(std::string_view text);

// Trimmed; "//x" gets "https:", "/x" the Douyin origin; anything else as it is.
std::string normalize_douyin_input(std::string_view text);

// The id after "/video/", else "/note/", else "/share/video/" (up to the
// marker's next occurrence, cut at "/", "?", "&" or "#"); empty when none.
std::string douyin_video_id_from_url(std::string_view text);
// The same after "/user/".
std::string douyin_author_id_from_url(std::string_view text);

// The URL to open for a work id, a work URL or a short link; throws Error
// kInvalidDouyinVideo.
std::string douyin_video_url(std::string_view argument);
// The URL to open for an author id (1 to 256 of letters, digits, ".", "_",
// "-") or a profile URL; throws Error kInvalidDouyinAuthor.
std::string douyin_author_url(std::string_view argument);

}  // namespace norva::sites::dy
