#pragma once

#include <string_view>

// Instagram's host names, in one place: the address checks, the sign-in
// check, the saved-video host list and the package's notes all use these.
namespace norva::sites::instagram {

inline constexpr std::string_view kInstagramSiteId = "instagram";
// The site domain: a page is on Instagram when its host is this domain or
// lies below it.
inline constexpr std::string_view kInstagramDomain = "instagram.com";
// The web origin that built addresses and navigation use.
inline constexpr std::string_view kInstagramOrigin = "https://www.instagram.com";
inline constexpr std::string_view kInstagramHomeUrl = "https://www.instagram.com/";
// The media hosts of post images and videos (besides the site domain).
inline constexpr std::string_view kInstagramCdnDomain = "cdninstagram.com";
inline constexpr std::string_view kFacebookCdnDomain = "fbcdn.net";

}  // namespace norva::sites::instagram
