#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace norva::agent {

// Why the file tool may not read the file open as `fd` (shown to the model as
// `shown`), or nothing. The check is on what was opened, after every link was
// followed: norva's credential files (by identity, so a hard or symbolic
// link to one is refused too), anything inside a browser profile folder norva
// manages, and the environ, mem and cmdline views in /proc of norva, of the
// browser and window it started, and of their descendants.
std::optional<std::string> protected_file_refusal(int fd, std::string_view shown);

// The reasons, as the model reads them.
std::string credential_file_refusal(std::string_view shown);
std::string browser_profile_refusal(std::string_view shown);
std::string process_view_refusal(std::string_view shown);

// Whether `pid` is norva, a process norva protects (util/secrets.h), or a
// descendant of one of them.
bool is_protected_process(pid_t pid);

}  // namespace norva::agent
