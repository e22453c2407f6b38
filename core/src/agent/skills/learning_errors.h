#pragma once

#include <filesystem>

#include "util/error.h"

// The contexts with which the skill learning store reports file-system
// failures. Each keeps the underlying error as its cause and names the file
// concerned, so the chain reads "failed to read skill learnings from <path>:
// <reason>".
namespace norva::agent::skills {

// The operating system's text for an errno value, as an error to wrap.
Error system_error(int err);

Error inspect_error_context(Error cause, const std::filesystem::path& path);
Error read_learnings_error_context(Error cause, const std::filesystem::path& path);
Error parse_learnings_error_context(Error cause, const std::filesystem::path& path);
Error create_error_context(Error cause, const std::filesystem::path& path);
Error open_error_context(Error cause, const std::filesystem::path& path);
Error write_error_context(Error cause, const std::filesystem::path& path);
Error sync_error_context(Error cause, const std::filesystem::path& path);
Error replace_error_context(Error cause, const std::filesystem::path& path);
Error lock_error_context(Error cause, const std::filesystem::path& path);

}  // namespace norva::agent::skills
