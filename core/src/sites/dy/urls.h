#pragma once

#include <optional>
#include <string_view>

#include "util/url.h"

// Douyin's web addresses.
namespace norva::sites::dy {

// Douyin's web domain and the domain of its share links.
inline constexpr std::string_view kDouyinDomain = "douyin.com";
inline constexpr std::string_view kDouyinShareDomain = "iesdouyin.com";

// The parsed URL when `text` is an https URL without user name or password
// whose host is one of the two Douyin domains or lies below one of them;
// nothing otherwise, also for text that does not parse.
std::optional<url::Url> is_douyin_url(std::string_view text);

}  // namespace norva::sites::dy
