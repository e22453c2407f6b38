#include "runtime/platform_id.h"

#include <mutex>
#include <utility>

#include "runtime/site_profile.h"

namespace norva::runtime {
namespace {

std::mutex lookup_mutex;
PlatformLookup& installed_lookup() {
  static PlatformLookup lookup;  // guarded by lookup_mutex
  return lookup;
}

}  // namespace

void set_platform_lookup(PlatformLookup lookup) {
  std::lock_guard lock(lookup_mutex);
  installed_lookup() = std::move(lookup);
}

std::string builtin_platform_for_host(std::string_view host) {
  const auto profiles = site_profiles();
  for (const SiteProfile& site : *profiles) {
    for (const std::string& domain : site.hosts) {
      if (host_matches_pattern(host, domain) || host_matches_pattern(host, "*." + domain)) return site.id;
    }
  }
  return "";
}

std::string pacing_platform_for_url(std::string_view url) {
  const std::string host = ensure_url_scheme(url);
  if (host.empty()) return std::string(kOtherPlatform);
  PlatformLookup lookup;
  {
    std::lock_guard lock(lookup_mutex);
    lookup = installed_lookup();
  }
  std::string platform = lookup ? lookup(host) : builtin_platform_for_host(host);
  return platform.empty() ? std::string(kOtherPlatform) : platform;
}

}  // namespace norva::runtime
