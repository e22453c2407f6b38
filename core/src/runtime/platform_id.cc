#include "runtime/platform_id.h"

#include <array>
#include <mutex>
#include <utility>


namespace norva::runtime {
namespace {

struct SitePatterns {
  std::string_view platform;
  std::array<std::string_view, 4> patterns;  // unused slots are empty
};

// The domains of the bundled site packages, bare and with "*.", in id order.
constexpr std::array<SitePatterns, 6> kBuiltinSites = {{
    {"dy", {"douyin.com", "*.douyin.com", "iesdouyin.com", "*.iesdouyin.com"}},
    {"instagram", {"instagram.com", "*.instagram.com", "", ""}},
    {"linkedin", {"linkedin.com", "*.linkedin.com", "", ""}},
    {"tiktok", {"tiktok.com", "*.tiktok.com", "", ""}},
    {"x", {"x.com", "*.x.com", "twitter.com", "*.twitter.com"}},
    {"xhs", {"xiaohongshu.com", "*.xiaohongshu.com", "xhslink.com", "*.xhslink.com"}},
}};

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
  for (const SitePatterns& site : kBuiltinSites) {
    for (std::string_view pattern : site.patterns) {
      if (!pattern.empty() && host_matches_pattern(host, pattern)) return std::string(site.platform);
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
