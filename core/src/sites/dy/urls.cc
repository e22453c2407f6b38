#include "sites/dy/urls.h"

#include <string>

namespace norva::sites::dy {
namespace {

bool host_within(std::string_view host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

std::optional<url::Url> is_douyin_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed || parsed->scheme != "https" || !parsed->username.empty() || !parsed->password.empty() ||
      !parsed->host) {
    return std::nullopt;
  }
  // The parser lower-cases the host already.
  const std::string& host = *parsed->host;
  if (!host_within(host, kDouyinDomain) && !host_within(host, kDouyinShareDomain)) return std::nullopt;
  return parsed;
}

}  // namespace norva::sites::dy
