#pragma once

#include <string_view>

// X's host names and web origin, shared by the X addresses, the page state
// checks and the X tools.
namespace norva::sites::x {

inline constexpr std::string_view kXSiteId = "x";
// The current host of the X web service.
inline constexpr std::string_view kXHost = "x.com";
// The former host, still served and still found in shared links.
inline constexpr std::string_view kXLegacyHost = "twitter.com";
// Every address the X tools build is on this origin: https, the X host and
// no port.
inline constexpr std::string_view kXOrigin = "https://x.com";

}  // namespace norva::sites::x
