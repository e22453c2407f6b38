#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "util/deadline.h"

namespace norva::runtime {

// The DevTools endpoint a browser announced in its user-data directory.
struct ActivePort {
  int port = 0;
  std::string path;             // "/devtools/browser/<id>"
  std::filesystem::path file;   // the DevToolsActivePort file it came from
  std::string ws_url() const;   // "ws://127.0.0.1:<port><path>"
};

// Reads "<user_data_dir>/DevToolsActivePort": a decimal port (leading '+'
// allowed) on the first line and a non-empty path on the second. Nothing when
// the file is missing or malformed.
std::optional<ActivePort> read_active_port(const std::filesystem::path& user_data_dir);

// Where to look for a Chromium-family browser, in order: NORVA_CHROME_EXECUTABLE
// when set and not blank (then only it), else Chrome, Edge, Brave and Chromium
// in their usual Linux locations and on PATH.
std::vector<std::filesystem::path> browser_executable_candidates();

// The first candidate that is an executable file. Throws Error "chrome not
// found: ..." otherwise.
std::filesystem::path find_browser_executable();

// The browser program find_browser_executable() would start, as stat sees
// it: its path, its identity and its modification time. A program replaced
// (a new file renamed over it) or rewritten in place since gives another
// stamp. Nothing when no program is found.
struct ExecutableStamp {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;

  friend bool operator==(const ExecutableStamp&, const ExecutableStamp&) = default;
};
std::optional<ExecutableStamp> browser_executable_stamp();

struct LaunchOptions {
  std::filesystem::path executable;
  std::filesystem::path user_data_dir;
  // Added after the standard flags (tests run the browser headless).
  std::vector<std::string> extra_args;
  Deadline deadline = Deadline::in(std::chrono::seconds(30));
};

struct LaunchedBrowser {
  pid_t pid = -1;
  ActivePort endpoint;
};

// Starts the browser on its own profile with remote debugging on a free
// loopback port, detached into a session of its own so that it outlives this
// process like a browser the user opened, and waits for its DevToolsActivePort.
// A lock that a browser gone from this host left on the profile is cleared
// first. Throws Error "isolated profile browser launch failed: <cause>", or
// "browser profile <dir> is already in use by another browser" when the
// browser handed over to a running instance on the same profile (or "... is
// locked by a browser on another computer (<host>)"); Cancelled when stopped.
LaunchedBrowser launch_browser(const LaunchOptions& options, std::stop_token stop);

// Opens chrome://inspect/#remote-debugging, where the user turns on remote
// debugging of their own browser: the browser found by
// find_browser_executable() is started on that page (a running instance takes
// it over). Does not wait for the browser. Throws the not-found error, or
// Error "chrome could not open the remote debugging page: <cause>".
void open_remote_debugging_page();

}  // namespace norva::runtime
