#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace norva::runtime {

// The platform id of pages that belong to no known site.
inline constexpr std::string_view kOtherPlatform = "other";

// The host of a URL or bare host text, as site matching compares it: a text
// without "://" is read as "https://<text>"; the host is lower-cased (ASCII)
// and loses trailing dots. Empty when the text does not parse or has no host.
std::string ensure_url_scheme(std::string_view url_or_host);

// "*.example.com" matches any subdomain but not the bare domain; any other
// pattern must equal the host. The pattern is compared without regard to case.
bool host_matches_pattern(std::string_view host, std::string_view pattern);

// Maps a host (already normalised) to its platform id, or an empty text when
// no site claims it.
using PlatformLookup = std::function<std::string(std::string_view host)>;

// Replaces how hosts map to platform ids: the installed site skills' domain
// patterns provide it once they are loaded. An empty function restores the
// built-in table of the bundled sites.
void set_platform_lookup(PlatformLookup lookup);

// The built-in table: the bundled sites' domain patterns, in the order of
// their ids (first match wins).
std::string builtin_platform_for_host(std::string_view host);

// The platform id of the site a URL belongs to, "other" when none.
std::string pacing_platform_for_url(std::string_view url);

}  // namespace norva::runtime
