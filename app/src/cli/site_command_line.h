#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "sites/site_definitions.h"
#include "util/error.h"

// The command line of the site tools, `norva <site> <command> [flags]
// [arguments]`, read from the command catalogue of the site definitions
// alone: flags, input keys, value names, kinds, requirement marks and help
// texts all come from the catalogue's rows, so nothing here knows a site.
namespace norva::app::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;       // the tool failed; its run folder stays
inline constexpr int kExitUsage = 2;        // the command line cannot be run
inline constexpr int kExitInterrupted = 130;  // stopped by Ctrl-C, as shells count it

// A command line that is answered without running anything: help (exit 0)
// or a usage error (exit 2).
struct CliAnswer {
  int exit_code = kExitOk;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// One catalogue command with the tool input its command line gives.
struct SiteCommandCall {
  const sites::SiteDefinition* site = nullptr;
  const sites::SiteToolSpec* command = nullptr;
  nlohmann::json input = nlohmann::json::object();
  bool compact = false;  // --json: the result on one line
};

// A command line the catalogue refuses. what() is the whole message.
class UsageError : public Error {
 public:
  using Error::Error;
};

// What follows a command on its command line, read into the tool's input.
struct CommandArguments {
  nlohmann::json input = nlohmann::json::object();
  bool compact = false;
  bool help = false;  // --help before any "--": nothing else is checked
};

// Reads the arguments after `norva <site> <command>`. Throws UsageError
// naming the site, the command and the argument.
CommandArguments parse_command_arguments(std::string_view site, const sites::SiteToolSpec& command,
                                         std::span<const std::string> args);

// "usage: norva <site> <command> ..." with every argument of the command in
// catalogue order (optional ones in brackets, repeatable ones with "...").
std::string usage_line(std::string_view site, const sites::SiteToolSpec& command);

// The width help listings are wrapped to when standard output is no terminal.
inline constexpr std::size_t kDefaultHelpWidth = 80;
// The columns of the terminal that standard output is, else kDefaultHelpWidth.
std::size_t help_width();

// The help texts. Their listings (arguments, commands, sites) wrap their
// descriptions at word boundaries within `width` columns under a hanging
// indent; a word longer than the room left stands alone on its line.
//
// The usage line, the description and one row per argument with its value
// name, required mark and help text.
std::string command_help(std::string_view site, const sites::SiteToolSpec& command,
                         std::size_t width = help_width());
// The site's commands with their descriptions.
std::string site_help(const sites::SiteDefinition& site, std::size_t width = help_width());
// `norva --help`: how to start the application and how to run a site command.
std::string program_help(std::size_t width = help_width());

// The whole command line after the program name: help or a usage error as an
// answer, or the call to run. Options the program does not know, sites and
// commands that do not exist, and sites whose commands this build has not
// bound, are answered with exit status 2.
std::variant<CliAnswer, SiteCommandCall> read_site_command_line(std::span<const std::string> args);

// Whether the command line is answered here rather than by a start of the
// desktop application, which takes no argument but --no-window: a site
// command, help, or a usage error (an unknown option such as --version,
// exit status 2).
bool is_site_command_line(std::span<const std::string> args);

}  // namespace norva::app::cli
