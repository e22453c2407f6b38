#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/tools/tool_context.h"

// The timing files of the note tools under the call's "stats" folder.
namespace norva::sites::xhs {

// Writes the value pretty-printed (two-space indent) as <output dir>/stats/
// <file name>, replacing an older file. Timings are diagnostics: every
// failure (folder, serialisation, write) is dropped.
void xhs_note_stats(const agent::ToolContext& context, std::string_view file_name, const nlohmann::json& value);
inline void write_stats_json(const agent::ToolContext& context, std::string_view file_name,
                             const nlohmann::json& value) {
  xhs_note_stats(context, file_name, value);
}

}  // namespace norva::sites::xhs
