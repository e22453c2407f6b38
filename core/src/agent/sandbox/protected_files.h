#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norva::agent {

// What an entry of the tools' deny-list holds.
enum class DeniedKind {
  NorvaState,      // norva's home: tasks, records, the instance record and lock
  RunsRoot,        // every run folder; hidden from commands, readable by read_file
  CredentialFile,  // a file registered with secrets::protect_path
  Credentials,     // the user's keys and credential stores (~/.ssh, ~/.netrc, ...)
  BrowserProfile,  // a browser's user-data folder, registered or well known
};

struct DeniedPath {
  std::filesystem::path path;      // absolute, as configured (links not resolved)
  DeniedKind kind = DeniedKind::NorvaState;
  std::filesystem::path resolved;  // where it led when the list was made (links followed as far as it exists)
};

struct DeniedPaths {
  std::vector<DeniedPath> entries;
  // The entries' kinds by where they led (`resolved`).
  std::unordered_multimap<std::string, DeniedKind> by_resolved;
  // Which list this is: a new number for every list made.
  std::uint64_t generation = 0;
};

// The one list of what the agent's tools may not reach, made from the
// environment, the configuration, secrets::protected_paths() and the stores
// the search found: the shell sandbox masks every entry, read_file refuses
// every entry but the runs root. Entries that do not exist are listed too.
// The stores found by their shape and names under the home
// (agent/sandbox/credential_stores.h) come last. Made once for each change
// of what it is made of (a variable, the registry, the configured runs
// folder, what the search found), not for each call.
std::shared_ptr<const DeniedPaths> tool_denied_paths();

// Why the file tool may not read the file open as `fd` (shown to the model as
// `shown`), or nothing. The check is on what was opened, after every link was
// followed: norva's credential files (by identity, so a hard or symbolic
// link to one is refused too), the entries of tool_denied_paths() but the
// runs root, and the views in /proc of every process that show what it
// holds (environ, cmdline, mem, maps, auxv and the like), with any name that
// goes through a process's fd, fdinfo or map_files folder, and every entry of
// another process's /proc folder (status, stat, io, limits, mountinfo, ...). `shown` is the
// absolute path the tool was asked for, as the model wrote it resolved.
std::optional<std::string> protected_file_refusal(int fd, std::string_view shown);

// The reasons, as the model reads them.
std::string credential_file_refusal(std::string_view shown);
std::string credentials_refusal(std::string_view shown);
std::string norva_state_refusal(std::string_view shown);
std::string browser_profile_refusal(std::string_view shown);
std::string process_view_refusal(std::string_view shown);
std::string other_process_refusal(std::string_view shown);

}  // namespace norva::agent
