#include "runtime/tool_policy.h"

namespace norva::runtime {
namespace {

// The same four tools on both counts: the heavy listing tools of the two sites
// that throttle scraping.
bool heavy_listing_tool(std::string_view site_id, std::string_view tool_name) {
  if (site_id == "xhs") return tool_name == "search" || tool_name == "get_notes" || tool_name == "author_scan";
  if (site_id == "dy") return tool_name == "search";
  return false;
}

}  // namespace

bool rate_limited_tool(std::string_view site_id, std::string_view tool_name) {
  return heavy_listing_tool(site_id, tool_name);
}

bool supports_local_override(std::string_view site_id, std::string_view tool_name) {
  return heavy_listing_tool(site_id, tool_name);
}

}  // namespace norva::runtime
