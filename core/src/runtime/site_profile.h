#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/config.h"

// What the runtime knows of the sites, bound by the sites at start-up: pacing
// reads a site's speed class, the tool policy its throttled tools, and the
// platform ids its hosts. The runtime itself names no site.
namespace norva::runtime {

struct SiteProfile {
  std::string id;
  // Its pace unless browser.action_speeds.<id> says otherwise.
  BrowserActionSpeed speed = BrowserActionSpeed::kNormal;
  // The site tools the site rate-limits; their page scripts may be replaced by
  // a validated local override.
  std::vector<std::string> throttled_tools;
  // The site's domains: a host that is one of them or lies below one is the
  // site's.
  std::vector<std::string> hosts;
};

// Replaces the bound profiles; where two claim a host, the first wins.
void bind_site_profiles(std::vector<SiteProfile> profiles);

// The bound profiles, in their binding order; empty until the sites bind them.
std::shared_ptr<const std::vector<SiteProfile>> site_profiles();

// The bound profile of a site id; nullptr for an id no site bound.
const SiteProfile* find_site_profile(const std::vector<SiteProfile>& profiles, std::string_view id);

}  // namespace norva::runtime
