#pragma once

#include <filesystem>
#include <optional>

#include "agent/llm/usage.h"

namespace norva::llm {

// The "usage" recorded in <run_dir>/run.json; none when the file, the key or
// the record does not read.
std::optional<TokenUsage> read_run_token_usage(const std::filesystem::path& run_dir);

}  // namespace norva::llm
