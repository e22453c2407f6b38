#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/llm/usage.h"
#include "util/error.h"

// The end of a task's run: its usage and cost as flat telemetry members, and
// its final status in the run's trace.
namespace norva::runner {

// Adds the usage's token counts and, when it has one, its cost to an object
// under flat snake_case names, replacing members of the same name. Anything
// that is not an object, or no usage, comes back unchanged.
nlohmann::json usage_cost_json(nlohmann::json value, const llm::TokenUsage* usage);

// trace.json of the run directory is missing.
class TraceFileMissing : public Error {
 public:
  using Error::Error;
};

// Sets the value of every "norva.status" attribute of the trace's root span
// (the first span without a parent) to `status` and writes trace.json back
// compactly. Throws TraceFileMissing, or Error "trace.json has no spans",
// "trace.json has no root span", "root span has no attributes", or the read,
// parse or write failure; the file is untouched by a failure before the write.
void set_trace_root_status(const std::filesystem::path& run_dir, std::string_view status);

}  // namespace norva::runner
