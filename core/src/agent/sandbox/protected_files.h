#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/coded.h"

namespace norva::agent {

// What an entry of the tools' deny-list holds.
enum class DeniedKind {
  NorvaState,      // norva's home: tasks, records, the instance record and lock
  RunsRoot,        // every run folder; only the task's conversation is in sight
  CredentialFile,  // a file registered with secrets::protect_path
  Credentials,     // the user's keys and credential stores (~/.ssh, ~/.netrc, ...)
  BrowserProfile,  // a browser's user-data folder, registered or well known
  Unreadable,      // a file of the system other users cannot read (/etc/shadow, host keys)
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
// read when the tools' view is made (and made again when a folder on the way
// changes). Made once for each change of what it is made of (a
// variable, the registry, the configured runs folder), not for each call.
std::shared_ptr<const DeniedPaths> tool_denied_paths();

// What the person can do to let the tools read a folder of theirs, in one
// sentence the model can pass on.
inline constexpr std::string_view kShareHint =
    "The person can share a folder with norva's tools in ~/.norva/config.json under shell.readable "
    "(for example {\"shell\": {\"readable\": [\"~/Documents\"]}}).";

// The reasons read_file gives (agent/sandbox/tool_view.h), as the model
// reads them and as codes of the read_file family, whose `path` is `shown`.
CodedText credential_file_refusal(std::string_view shown);
CodedText credentials_refusal(std::string_view shown);
CodedText norva_state_refusal(std::string_view shown);
CodedText browser_profile_refusal(std::string_view shown);
CodedText process_view_refusal(std::string_view shown);
// With kShareHint after it.
CodedText outside_tools_refusal(std::string_view shown);
// What the system answered for a file it would not find or open
// ("cannot stat <shown>: <reason>") or read ("cannot read ..."): the code
// holds the system's words as `cause` and the error's name as `errno`
// ("EACCES"), which the window words where it knows it.
CodedText cannot_stat_refusal(std::string_view shown, int error);
CodedText cannot_read_refusal(std::string_view shown, int error);
// A folder named where a file is read.
CodedText directory_refusal(std::string_view shown);

}  // namespace norva::agent
