#include "util/url_host.h"

#include <boost/url/parse.hpp>

#include "util/text.h"

namespace norva::url {

std::string ensure_url_scheme(std::string_view url_or_host) {
  std::string text(url_or_host);
  if (text.find("://") == std::string::npos) text = "https://" + text;
  // A page address may carry a fragment ("#..."): it still names its host.
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority()) return "";
  std::string host = text::to_lower_ascii(parsed->host());
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool host_matches_pattern(std::string_view host, std::string_view pattern) {
  const std::string lowered = text::to_lower_ascii(pattern);
  if (lowered.size() > 1 && lowered.starts_with("*.")) {
    const std::string_view rest = std::string_view(lowered).substr(1);  // ".example.com"
    return host.ends_with(rest);
  }
  return host == lowered;
}

}  // namespace norva::url
