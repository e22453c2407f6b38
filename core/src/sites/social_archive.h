#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/tools/tool_context.h"

// Keeps the run's record of what the video and social site tools collected:
// the raw result of listing and detail tools as a numbered JSON artifact, each
// post of the result folded into the run's note archive, and comment results
// attached to the post they belong to. Nothing here changes the tool's output
// and no failure reaches the tool.
namespace norva::sites {

void archive_social_tool_result(const agent::ToolContext& context, std::string_view site, std::string_view tool,
                                const nlohmann::json& result, const std::optional<std::string>& page_url);

// The site's post id in a post page's URL path ("" when there is none, or the
// site bound no way to find one).
std::string comment_post_id(std::string_view site, std::string_view path);

// The path piece after the first `marker`, up to the next "/"; "" without the
// marker.
std::string path_piece_after(std::string_view path, std::string_view marker);

}  // namespace norva::sites
