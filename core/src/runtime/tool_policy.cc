#include "runtime/tool_policy.h"

#include <algorithm>

#include "runtime/site_profile.h"

namespace norva::runtime {
namespace {

// The same tools on both counts: the heavy listing tools a site bound as
// throttled.
bool throttled_tool(std::string_view site_id, std::string_view tool_name) {
  const auto profiles = site_profiles();
  const SiteProfile* profile = find_site_profile(*profiles, site_id);
  if (profile == nullptr) return false;
  return std::find(profile->throttled_tools.begin(), profile->throttled_tools.end(), tool_name) !=
         profile->throttled_tools.end();
}

}  // namespace

bool rate_limited_tool(std::string_view site_id, std::string_view tool_name) {
  return throttled_tool(site_id, tool_name);
}

bool supports_local_override(std::string_view site_id, std::string_view tool_name) {
  return throttled_tool(site_id, tool_name);
}

}  // namespace norva::runtime
