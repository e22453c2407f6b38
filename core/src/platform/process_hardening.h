#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What keeps norva's own secrets inside its process: the key variables it
// was started with, its memory, and the descriptors its children could
// inherit.
namespace norva::platform {

// Reads the secret environment variables (secret_environment_variables()),
// keeps their values in memory (and remembers them as secrets to redact),
// removes them from the environment and overwrites their values in the
// process's original environment block, so /proc/<pid>/environ no longer
// shows them. Call first thing in main, before any thread starts.
void scrub_secret_environment();

// A secret variable's value: the kept one once the environment was scrubbed,
// else the environment's own. None when unset.
std::optional<std::string> secret_environment_value(std::string_view name);

// Puts the kept variables back into the environment, for an exec of norva
// itself (which scrubs them again). Not thread-safe, like setenv.
void restore_secret_environment();

// The ONNX Runtime builds norva loads (OCR's, and the speech runtime's)
// may carry a telemetry client that looks up and posts to a collector of its
// vendor's and keeps a device store under ~/.cache/Microsoft. Sets
// ORT_DISABLE_TELEMETRY=1 in this process's environment, which its children
// inherit, so no runtime it or they load ever starts that client. Call first
// thing in main, before any thread starts and before any runtime is loaded;
// once it is set, a later call only reads the environment.
inline constexpr const char* kOnnxRuntimeTelemetryVariable = "ORT_DISABLE_TELEMETRY";
void disable_runtime_telemetry();

// prctl(PR_SET_DUMPABLE, 0): no core dumps, and a process of the same user
// can't read this one's memory or environment through /proc or ptrace.
// False when the kernel refused.
bool make_process_undumpable();
bool process_is_dumpable();

// Closes every descriptor numbered `first` or above, except `keep` (pass -1
// to keep none): close_range where the kernel has it, else a walk of
// /proc/self/fd, else every number up to the descriptor limit. Only
// async-signal-safe calls, for a child between fork and exec.
void close_descriptors_from(int first, int keep = -1) noexcept;

// Marks every descriptor numbered `first` or above close-on-exec, for an
// exec of norva itself.
void mark_descriptors_close_on_exec(int first) noexcept;

// The arguments of spawn_guarded; all prepared before the fork.
struct GuardedSpawn {
  const char* path = nullptr;  // the program, already searched on PATH
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // or nullptr
  int stdin_fd = -1;          // -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Handed to the program as 3, 4, ...; `pass_fd_count` entries. The forked
  // child renumbers them in its own copy of the array.
  int* pass_fds = nullptr;
  int pass_fd_count = 0;
  // Set for the program just before the exec: `limit_count` entries.
  const int* limit_resources = nullptr;
  const unsigned long long* limit_values = nullptr;
  int limit_count = 0;
  // "cgroup.procs" of groups the supervisor joins: `join_cgroup_count`.
  const int* join_cgroup_fds = nullptr;
  int join_cgroup_count = 0;
  // Written to the program's /proc/self/oom_score_adj just before the exec,
  // or nullptr. A fork of norva is not dumpable, so its /proc files are not
  // its own to open: it is made dumpable for the open alone (the exec makes
  // the program dumpable again anyway).
  const char* oom_score_adj = nullptr;
};

// Starts a program that must not outlive this process. The returned pid is a
// small supervisor, a fork of this process that never execs: it leads a new
// process group, gets SIGUSR2 when the thread that started it ends
// (PR_SET_PDEATHSIG), and then, when this process is gone, kills its whole
// group with SIGKILL. It starts the program in that group with default
// signal handling, an empty signal mask and descriptors 0 to 2 only (with the
// passed ones as 3, 4, ...), and exits as the program does (same exit code,
// or the same signal). Both processes close every other descriptor above 2
// they inherited. A group to join or a limit the kernel refuses fails the
// start. Returns 0 and sets `pid`, or an errno value (fork failed,
// the working folder or the program could not be used).
int spawn_guarded(const GuardedSpawn& spawn, pid_t& pid);

// The program as execve takes it: a name with a '/' unchanged, else the
// first executable file of that name in PATH's folders. None when there is
// no such file.
std::optional<std::string> find_program(const std::string& program);

}  // namespace norva::platform
