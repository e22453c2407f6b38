#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norva::agent {

// The bounds of one command, set before bwrap starts: processes and memory
// of all its processes together where a control group can be had (one norva
// makes beside its own, as root or with delegated groups, or a transient
// systemd scope), else processes by RLIMIT_NPROC above what the user runs
// already and memory per process by RLIMIT_AS (its whole address space,
// shared mappings too). What no process holds is bounded apart: /tmp and /dev/shm are capped
// tmpfs mounts, System V segments can't be made (agent/sandbox/
// sandbox_filter.h), and the sandbox's processes are the first the kernel
// ends when memory runs out (oom_score_adj kSandboxOomScoreAdj), whatever
// the form. What a run's commands take of the disk is watched while they
// run (agent/sandbox/write_bound.h).
inline constexpr std::uint64_t kSandboxMaxProcesses = 1024;
inline constexpr std::uint64_t kSandboxMaxMemoryBytes = std::uint64_t{4} << 30;
inline constexpr std::uint64_t kSandboxMaxWritableBytes = std::uint64_t{2} << 30;
// The files and folders a run's commands may make (agent/sandbox/
// write_bound.h): a cloned repository with its installed packages fits; a
// million empty files do not.
inline constexpr std::uint64_t kSandboxMaxEntries = 250'000;
inline constexpr int kSandboxOomScoreAdj = 1000;
// Free space a command may not take, so that the machine stays usable (or
// 1% of the disk, when that is more).
inline constexpr std::uint64_t kSandboxDiskReserveBytes = std::uint64_t{1} << 30;

struct SandboxBoundValues {
  std::uint64_t processes = kSandboxMaxProcesses;
  std::uint64_t memory_bytes = kSandboxMaxMemoryBytes;
  // What a run's commands may take of the disk (and publish), and the files
  // and folders they may make (agent/sandbox/write_bound.h).
  std::uint64_t writable_bytes = kSandboxMaxWritableBytes;
  std::uint64_t entries = kSandboxMaxEntries;
  // The least free space kept on the disk of the task's folders.
  std::uint64_t disk_reserve_bytes = kSandboxDiskReserveBytes;
};

// The bounds in force: the defaults above, or a test's lower ones.
SandboxBoundValues sandbox_bound_values();
void set_sandbox_bounds_for_testing(std::optional<SandboxBoundValues> bounds);

// How many tasks (threads included) the processes of `uid` run now, read at
// the call: the user's systemd slice's pids.current where there is one, else
// a count of /proc.
std::uint64_t user_task_count(uid_t uid);

// What the machine offers for a transient systemd scope.
struct ScopeHost {
  bool cgroup_v2 = false;
  // The manager a scope is asked of: the user's (its private socket or the
  // session bus under XDG_RUNTIME_DIR), or, as root, the system's.
  bool manager = false;
  std::optional<std::string> systemd_run;  // an absolute path
  uid_t uid = 0;
};
ScopeHost probe_scope_host();

// The command the sandbox runs under to be in a transient scope bounding
// all its processes' memory and tasks, or nothing where the host can't
// make one.
std::vector<std::string> sandbox_scope_command(const ScopeHost& host, const SandboxBoundValues& bounds);

// Control groups of one command, made where norva may make them (as root,
// with a writable cgroup hierarchy, beside norva's own group): a pids group,
// since the kernel exempts root from RLIMIT_NPROC, and a memory group, which
// bounds what all the command's processes use together and, unlike
// RLIMIT_AS, leaves room for programs that reserve much more than they use
// (a sanitizer's shadow). Removed when dropped, once the sandbox's
// processes are gone.
class SandboxGroups {
 public:
  SandboxGroups();
  SandboxGroups(const SandboxGroups&) = delete;
  SandboxGroups& operator=(const SandboxGroups&) = delete;
  ~SandboxGroups();
  // Their "cgroup.procs" files, open for writing.
  const std::vector<int>& procs_fds() const { return procs_fds_; }
  bool bounds_processes() const { return processes_; }
  bool bounds_memory() const { return memory_; }
  // How many processes the kernel's OOM killer ended in the memory group so
  // far (its memory.events, or memory.oom_control on cgroup v1); 0 without
  // a memory group.
  std::uint64_t oom_kills() const;

 private:
  bool open_procs(const std::filesystem::path& folder);
  bool join(const std::filesystem::path& folder, std::initializer_list<std::pair<const char*, std::string>> files);

  std::vector<std::filesystem::path> folders_;
  std::optional<std::filesystem::path> memory_events_;
  std::vector<int> procs_fds_;
  bool processes_ = false;
  bool memory_ = false;
};

// Removes the control groups that norvas that are gone left beside this
// process's own (a command's groups still busy when its norva quit): called
// at start.
void sweep_sandbox_groups();

// The limits (setrlimit resource, value) a command starts with, each no
// higher than the hard limit norva has: RLIMIT_AS at the memory bound unless
// a group bounds memory (a file may grow as far as the run's bound on what
// it takes of the disk allows, agent/sandbox/write_bound.h). The
// processes, where no group bounds them, are bounded on the sandbox's first
// process instead (set_sandbox_process_bound).
std::vector<std::pair<int, std::uint64_t>> sandbox_limits(bool memory_bounded);

// Sets RLIMIT_NPROC on the sandbox's first process `child` (bwrap's, made
// in a user namespace of its own, before the command starts), which all the
// command's processes inherit: the process bound alone, since the kernel
// (Linux 5.14 on) counts RLIMIT_NPROC in each user namespace apart and the
// bound set inside counts only the sandbox's processes, with no count of
// the user's tasks; where `child` shares norva's user namespace (a setuid
// bwrap) or the kernel is older, the user's tasks plus the bound. False,
// with errno, when it could not be set.
bool set_sandbox_process_bound(pid_t child);

}  // namespace norva::agent
