#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norva::agent {

// What an entry of the tools' deny-list holds.
enum class DeniedKind {
  NorvaState,      // norva's home: tasks, records, the instance record and lock
  RunsRoot,        // every run folder; only the task's conversation is in sight
  CredentialFile,  // a file registered with secrets::protect_path
  Credentials,     // the user's keys and credential stores (~/.ssh, ~/.netrc, ...)
  BrowserProfile,  // a browser's user-data folder, registered or well known
};

struct DeniedPath {
  std::filesystem::path path;  // absolute, as configured (links not resolved)
  DeniedKind kind = DeniedKind::NorvaState;
};

struct DeniedPaths {
  std::vector<DeniedPath> entries;
};

// The one list of what the agent's tools may not reach wherever it would be
// in their sight (agent/sandbox/visible_set.h), made from the environment,
// the configuration and secrets::protected_paths(): the shell sandbox masks
// every entry that a command would see, read_file refuses every entry.
// Entries that do not exist are listed too; where their links lead is
// read at each use. Made once for each change of what it is made of (a
// variable, the registry, the configured runs folder), not for each call.
std::shared_ptr<const DeniedPaths> tool_denied_paths();

// Why the file tool may not read the file open as `fd` (asked for as
// `shown`, the absolute path the model wrote, resolved lexically), or
// nothing, for a task whose writable folders are `writable`
// (sandbox_writable_dirs). The check is on what was opened, after every
// link was followed: the views in /proc of every process that show what it
// holds (environ, cmdline, mem, maps, auxv and the like), with any name that
// goes through a process's fd, fdinfo or map_files folder, and every entry
// of another process's /proc folder (status, stat, io, limits, mountinfo,
// ...); norva's credential files (by identity, so a hard or symbolic link to
// one is refused too); the entries of tool_denied_paths() and the stores of
// the chosen folders, where they lead now; and everything a shell command
// would not see: a file outside the visible set, or one reached through a
// link that lies outside it.
std::optional<std::string> protected_file_refusal(int fd, std::string_view shown,
                                                  const std::vector<std::filesystem::path>& writable);

// The reasons, as the model reads them.
std::string credential_file_refusal(std::string_view shown);
std::string credentials_refusal(std::string_view shown);
std::string norva_state_refusal(std::string_view shown);
std::string browser_profile_refusal(std::string_view shown);
std::string process_view_refusal(std::string_view shown);
std::string other_process_refusal(std::string_view shown);
std::string outside_tools_refusal(std::string_view shown);

}  // namespace norva::agent
