#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/sandbox/sandbox_bounds.h"
#include "platform/process.h"
#include "util/descriptor.h"

// The bubblewrap sandbox every `shell` command runs in: no network, no Unix
// socket but a socketpair (agent/sandbox/sandbox_filter.h), no capabilities,
// its own pid, ipc and uts namespaces, the mounts of agent/sandbox/
// tool_view.h (the view read_file reads through too: the system by an
// allow-list read-only, the conversation's folder writable with norva's own
// records in it bound read-only again, a private /tmp, /var/tmp and a capped
// /dev/shm, a private bounded home, the person's tools and chosen folders
// read-only, the deny-list and the stores found masked), an allow-listed
// environment, bounds on processes and memory (agent/sandbox/
// sandbox_bounds.h), and a watch on what the run's commands take of the disk
// (agent/sandbox/write_bound.h).
namespace norva::agent {

enum class ShellSandboxMode { On, Off };

// Reads NORVA_SHELL_SANDBOX ("off" turns the sandbox off; anything else, or
// nothing, keeps it) and keeps the mode for the process, warning in the log
// when it is off. The application calls it at start, before any tool runs;
// without that call the first shell command reads the variable. A command
// can't change it: it runs in a process of its own.
ShellSandboxMode configure_shell_sandbox();
ShellSandboxMode shell_sandbox_mode();

// The folders a sandboxed command may write in besides its private /tmp: the
// folder of the conversation the run directory belongs to (its parent, when
// that holds the conversation's record), else the run directory itself;
// nothing when the run directory is empty or missing. Canonical paths.
std::vector<std::filesystem::path> sandbox_writable_dirs(const std::filesystem::path& run_dir);

// The bwrap program: the test's choice when set, else /usr/bin/bwrap, else
// the first `bwrap` in an absolute folder of PATH, found once (at
// configure_shell_sandbox); nothing when there is none.
std::optional<std::string> bubblewrap_program();
// A path that does not exist stands for a machine without bubblewrap;
// nothing restores the search.
void set_bubblewrap_program_for_testing(std::optional<std::filesystem::path> program);

struct ToolView;

// A sandbox of `view`, set up as a command's is (the same mounts,
// namespaces and rights) and waiting, with nothing run in it but a shell
// that waits: while it lives, /proc/<pid()>/root is the root a command of
// it sees, which read_file opens its files beneath (agent/sandbox/
// tool_view.h), so that the kernel answers as it would a command. Ended
// after the answer once dropped.
class SandboxSight {
 public:
  // Throws Error as run_sandboxed does when the sandbox cannot be had.
  explicit SandboxSight(const ToolView& view);
  ~SandboxSight();
  SandboxSight(const SandboxSight&) = delete;
  SandboxSight& operator=(const SandboxSight&) = delete;

  pid_t pid() const { return pid_; }
  // Whether its shell has ended (the sandbox with it).
  bool ended() const;

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  pid_t pid_ = 0;
};

// What a sandbox was mounted from and over, as the machine had it then.
struct MountedPaths;

// The root a command of `view` sees, for read_file: a descriptor (O_PATH)
// of the root of a sandbox of the view. The sandbox is kept for the next
// read while its bubblewrap line is the same, it runs, and every path it was
// mounted from or over is still the one it was: a file renamed over a
// masked one is a new file, and the kernel takes the old one's mask away in
// a sandbox that outlives it. Throws as SandboxSight does.
class SandboxRoot {
 public:
  int fd() const { return fd_.get(); }
  // Whether every path the sandbox was mounted from or over is still the
  // one it was; asked once a file is open, so that what was opened was seen
  // through the view as it was made.
  bool holds() const;

 private:
  friend SandboxRoot sandbox_root(const ToolView& view);
  fs::UniqueFd fd_;
  std::shared_ptr<const MountedPaths> paths_;
};

SandboxRoot sandbox_root(const ToolView& view);
// Ends the kept sandboxes, after the answer: at a run's end, so that
// nothing a finished task read stays mounted (a removable drive stays free
// to go).
void end_kept_sandbox_roots();

// Runs `sh -c <command>` in a sandbox of `view` (agent/sandbox/tool_view.h),
// working in its folder, and collects its output as platform::run_process
// does (under the supervisor, killed with norva). Throws Error "shell commands run in a bubblewrap sandbox, which
// <reason>" when bwrap is missing or the sandbox could not be set up, so
// that the command never ran, followed by "; install the package bubblewrap
// (scripts/install-deps.sh does) or allow user namespaces" when bwrap is
// missing or the kernel refused its namespaces; Error "failed to start ..."
// as run_process does. `before_command`, when given, runs on a thread of its
// own while bwrap sets the sandbox up, and the command starts only once it
// has returned. A sandbox ended by a signal once its child was made (the
// kernel short of memory) returns what the command wrote, with "[the command
// was ended by signal N while it ran; memory may have run short]" (the
// memory hint for SIGKILL only) on its error output and exit code 128+N.
platform::ProcessResult run_sandboxed(const std::string& command, const ToolView& view,
                                      std::chrono::milliseconds timeout, std::stop_token stop,
                                      std::size_t max_output_bytes, const std::function<void()>& before_command = {});

// The bubblewrap line (the program first) a call of `view` running
// `command` would run, with its status on descriptor 3 and, with
// `with_filter`, its system-call filter read from descriptor 4: what the
// benchmarks run bare beside the call.
std::vector<std::string> sandbox_line_for_bench(const ToolView& view, const std::string& command, bool with_filter);

}  // namespace norva::agent
