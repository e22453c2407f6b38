#pragma once

#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/error.h"

namespace norva {

// Where the browser comes from.
enum class ChromeProfile { kExisting, kManaged, kAuto, kRemote };

// How fast paced page actions follow each other on one site. The order is the
// ordinal the pause ranges are computed from.
enum class BrowserActionSpeed { kInstant = 0, kNormal = 1, kSlow = 2 };

std::string_view to_string(ChromeProfile profile);
std::string_view to_string(BrowserActionSpeed speed);
// Case-insensitive; nullopt for anything else.
std::optional<ChromeProfile> parse_chrome_profile(std::string_view text);
std::optional<BrowserActionSpeed> parse_action_speed(std::string_view text);

// The user configuration in ~/.norva/config.json. Every member is optional;
// keys the program does not know are ignored on load and kept on rewrite.
struct NorvaConfig {
  std::optional<ChromeProfile> chrome_profile;          // chrome.profile
  std::optional<std::string> chrome_profile_dir;        // chrome.profile_dir
  std::optional<std::string> runs_dir;                  // runs.dir
  std::optional<std::string> cloud_base_url;            // cloud.base_url
  std::map<std::string, BrowserActionSpeed> action_speeds;  // browser.action_speeds
  // shell.readable: folders of the person's the agent's tools may read
  // (shown read-only to shell commands and to read_file), as written.
  std::vector<std::string> shell_readable;

  // Reads the file afresh. A missing file gives the empty configuration.
  // Throws Error:
  //   "could not resolve $HOME for ~/.norva/config.json"  no home directory
  //   "failed to read <path>: <cause>"                   unreadable file
  //   "failed to parse <path>: <cause>"                  not JSON
  //   "<path> must contain a JSON object"                 another root
  //   "failed to parse ~/.norva/config.json: <cause>"     a known key of the wrong form
  static NorvaConfig load();
};

// The configuration file: <home>/.norva/config.json. The file follows the
// user's home directory, not NORVA_HOME. Throws the home error of load().
std::filesystem::path config_file_path();

// Validates one dotted key and its value, then stores the normalised value
// under the canonical key and rewrites the file crash-safely. Key and value
// are trimmed; aliases are resolved. Nothing is read or written when the key
// or value is refused. Throws Error with the user-facing texts.
void config_set_value(std::string_view key, std::string_view value);

// The folder a runs.dir setting (under any of its names) names, as
// config_set_value would store it (~ expanded, a relative path made
// absolute); nothing for another key. Throws config_set_value's texts for a
// key it does not know.
std::optional<std::filesystem::path> runs_dir_of_setting(std::string_view key, std::string_view value);

// Removes one key (same keys and aliases as config_set_value). A key that is
// not present is no failure; the file is written back either way when it exists.
void config_unset_value(std::string_view key);

// The data directory: NORVA_HOME when set, else <home>/.norva, else the
// relative ".norva". Creates nothing.
std::filesystem::path norva_home();

// "~" alone is the home directory, "~/rest" is the home joined with rest;
// anything else (and everything when no home is known) is taken as written.
std::filesystem::path expand_tilde(std::string_view path);

// Same number of characters out as in: letters and digits of any script and
// '-' stay, every other character becomes '_'. A byte that is not valid UTF-8
// counts as one character.
std::string sanitize_name(std::string_view text);

// The profile directory of the browser the application manages:
// NORVA_CHROME_PROFILE_DIR when set and not blank, else
// NORVA_HOME/chrome-profile, else <home>/.norva/chrome-profile, else the
// relative .norva/chrome-profile.
std::filesystem::path managed_profile_dir();

// "failed to create <path>" over the cause.
Error failed_to_create_context(const std::filesystem::path& path, const std::error_code& cause);
Error failed_to_create_context(const std::filesystem::path& path, const std::exception& cause);

}  // namespace norva
