#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_table.h"

// Signing in to ChatGPT through the Codex command-line client: the command
// finds `codex`, starts `codex login` (which opens the browser) and answers at
// once; the client writes its sign-in file when the user has finished.
namespace norva::commands {

inline constexpr std::string_view kCodexLoginMessage =
    "Browser opened. Finish signing in to ChatGPT, then return to norva.";

// The first regular file named `codex` in: each directory of `path_list`
// (colon-separated; skipped when none), /opt/homebrew/bin, /usr/local/bin,
// then `home`/.cargo/bin (skipped when none). A directory of that name does
// not count.
std::optional<std::filesystem::path> find_codex_program(const std::optional<std::string>& path_list,
                                                        const std::optional<std::string>& home);

// Starts `program` with `args` and returns without waiting for it; whoever
// started it reaps it. Throws Error with the system's text when it cannot be
// started.
using CodexLauncher = std::function<void(const std::filesystem::path& program, const std::vector<std::string>& args)>;

// The real launcher: standard input inherited, standard output drained and
// thrown away by a detached thread that then reaps the child, standard error
// discarded.
void start_and_drain(const std::filesystem::path& program, const std::vector<std::string>& args);

// Replaces the launcher (an empty function restores the real one) and
// returns the previous one.
CodexLauncher set_codex_launcher(CodexLauncher launcher);

// Finds the program through PATH and HOME, starts `codex login` and returns
// {"message": kCodexLoginMessage}. Throws Error with the display text.
nlohmann::json run_codex_login();

// Binds agent_open_codex_login.
void register_codex_login_command(CommandTable& table);

}  // namespace norva::commands
