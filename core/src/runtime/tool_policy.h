#pragma once

#include <string_view>

namespace norva::runtime {

// Site tools whose use the site rate-limits: the throttled tools its profile
// names (runtime/site_profile.h).
bool rate_limited_tool(std::string_view site_id, std::string_view tool_name);

// Site tools whose page script may be replaced by a validated local override:
// the same throttled tools.
bool supports_local_override(std::string_view site_id, std::string_view tool_name);

}  // namespace norva::runtime
