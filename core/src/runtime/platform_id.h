#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/url_host.h"

namespace norva::runtime {

// The platform id of pages that belong to no known site.
inline constexpr std::string_view kOtherPlatform = "other";

// Site patterns match hosts the same way everywhere.
using url::ensure_url_scheme;
using url::host_matches_pattern;

// Maps a host (already normalised) to its platform id, or an empty text when
// no site claims it.
using PlatformLookup = std::function<std::string(std::string_view host)>;

// Replaces how hosts map to platform ids: the installed site skills' domain
// patterns provide it once they are loaded. An empty function restores the
// bound sites' hosts.
void set_platform_lookup(PlatformLookup lookup);

// The hosts the sites bound in their profiles (runtime/site_profile.h), a
// domain claiming itself and every host below it; the first profile that
// claims a host wins.
std::string builtin_platform_for_host(std::string_view host);

// The platform id of the site a URL belongs to, "other" when none.
std::string pacing_platform_for_url(std::string_view url);

}  // namespace norva::runtime
