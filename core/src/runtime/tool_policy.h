#pragma once

#include <string_view>

namespace norva::runtime {

// Site tools whose use the site rate-limits: xhs get_notes, author_scan and
// search, and dy search.
bool rate_limited_tool(std::string_view site_id, std::string_view tool_name);

// Site tools whose page script may be replaced by a validated local override:
// xhs search, get_notes and author_scan, and dy search.
bool supports_local_override(std::string_view site_id, std::string_view tool_name);

}  // namespace norva::runtime
