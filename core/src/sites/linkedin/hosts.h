#pragma once

#include <string_view>

// LinkedIn's settings in one place: the site id, the domain whose hosts the
// tools accept, the origin every built route starts with, and the media
// domain of profile photos and logos. The package's page script carries the
// same values.
namespace norva::sites::linkedin {

inline constexpr std::string_view kLinkedInSiteId = "linkedin";
// A page is on LinkedIn when its host is this domain or lies below it.
inline constexpr std::string_view kLinkedInDomain = "linkedin.com";
// The origin of every route the tools build.
inline constexpr std::string_view kLinkedInOrigin = "https://www.linkedin.com";
// The origin's root page, where page_state and the login wait start.
inline constexpr std::string_view kLinkedInHomeUrl = "https://www.linkedin.com/";
// Images of profiles, companies and posts come from this domain.
inline constexpr std::string_view kLinkedInMediaDomain = "licdn.com";

}  // namespace norva::sites::linkedin
