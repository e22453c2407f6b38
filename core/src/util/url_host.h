#pragma once

#include <string>
#include <string_view>

// Host matching of site patterns, shared by pacing and resource fetching.
namespace norva::url {

// The host of a URL or bare host text, as site matching compares it: a text
// without "://" is read as "https://<text>"; the host is lower-cased (ASCII)
// and loses trailing dots. Empty when the text does not parse or has no host.
std::string ensure_url_scheme(std::string_view url_or_host);

// "*.example.com" matches any subdomain but not the bare domain; any other
// pattern must equal the host. The pattern is compared without regard to case.
bool host_matches_pattern(std::string_view host, std::string_view pattern);

}  // namespace norva::url
