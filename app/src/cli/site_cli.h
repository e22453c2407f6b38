#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/tools/tool_progress.h"
#include "cli/site_command_line.h"

// `norva <site> <command> ...`: one command of a site's catalogue run
// through its handler and the site tool runner in the browser of the user's
// configuration, outside the desktop application.
namespace norva::app::cli {

// Process entry of a site command line (see is_site_command_line): sets the
// process up as the application does, binds the site modules, then answers
// help and usage errors or runs the command. The result object goes to
// standard output as JSON (indented, or on one line with --json); a line
// when the command starts, progress lines, a "still running (N s)" line after
// each ten seconds without another, and errors go to standard error. Returns
// the exit status: 0 done, 1 the command failed (its run folder stays), 2 the
// command line cannot be run, 130 stopped by SIGINT or SIGTERM, which stops
// the run through its stop token and closes its page.
int run_site_command_line(std::span<const std::string> args);

// One progress event of a running command as a line for standard error.
std::string progress_line(const SiteCommandCall& call, const agent::ToolProgress& progress);

// Text from pages and tools made fit for one terminal line: line breaks and
// other control characters (which could move the cursor or recolour the
// terminal: C0, DEL and C1 controls) and the bidirectional controls (which
// reorder what it shows) become blanks; broken UTF-8 becomes U+FFFD.
std::string terminal_line(std::string_view text);
// terminal_line for each line of a text; the line feeds stay.
std::string terminal_lines(std::string_view text);
// The value as JSON for a terminal: DEL, the C1 and the bidirectional
// controls are written as \u escapes too (the dump escapes C0 controls), so
// the text reads back as the same value and shows none of them raw.
std::string terminal_json(const nlohmann::json& value, int indent);

}  // namespace norva::app::cli
