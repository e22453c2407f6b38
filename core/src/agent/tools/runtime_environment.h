#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norva::agent {

// The first directory of PATH (relative entries taken from the current
// folder) holding a regular file of that name, canonical when possible.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// The shell the `shell` tool runs: `sh` found on PATH, else the bare name.
// Found once per process.
const std::filesystem::path& shell_location();

// The "Runtime environment:" section of the system prompt: the operating
// system, architecture, kernel and shell the `shell` tool uses, and how to
// write commands for it.
std::string runtime_environment_prompt();

}  // namespace norva::agent
