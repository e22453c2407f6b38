#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "util/url_host.h"

// URL tests of resource fetching and site matching.
namespace norva::cdp {

// True for an absolute https URL without user name, password or explicit
// non-default port whose host (ASCII lower-cased) equals one of the suffixes or
// ends with "." and one. Suffixes are trimmed, lose leading dots and are
// lower-cased; empty ones are skipped.
bool url_in_allowed_hosts(std::string_view url, const std::vector<std::string>& allowed_host_suffixes);

// True when the URL's query has a key "bytestart" or "byteend" (any letter case):
// a media URL naming only part of a file.
bool url_has_byte_range_query(std::string_view url);

// The normalised host of a URL or bare host, and the match of a host against a
// site pattern ("*.example.com" matches subdomains only); shared with pacing.
using url::ensure_url_scheme;
using url::host_matches_pattern;

// Creates `path` empty for writing (fs::create_file_for_writing) and returns
// its descriptor, which the caller owns. Throws Error "failed to create
// browser resource file <path>: <reason>".
int create_resource_file(const std::filesystem::path& path);

}  // namespace norva::cdp
