#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace norva::agent {

// The bounds of one command, set before bwrap starts: processes (by
// RLIMIT_NPROC above what the user runs already, and by a pids control
// group where norva may make one), memory (all its processes together by a
// memory control group where norva may make one, else each process's data
// by RLIMIT_DATA), and the size of each file it writes (RLIMIT_FSIZE). The
// shell tool holds the writable folders to kSandboxMaxWritableBytes in all.
inline constexpr std::uint64_t kSandboxMaxProcesses = 1024;
inline constexpr std::uint64_t kSandboxMaxMemoryBytes = std::uint64_t{4} << 30;
inline constexpr std::uint64_t kSandboxMaxWritableBytes = std::uint64_t{2} << 30;

// How many tasks (threads included) the processes of `uid` run now.
std::uint64_t tasks_of_real_user(uid_t uid);

// Control groups of one command, made where norva may make them (as root,
// with a writable cgroup hierarchy, beside norva's own group): a pids group
// (kSandboxMaxProcesses), since the kernel exempts root from RLIMIT_NPROC,
// and a memory group (kSandboxMaxMemoryBytes), which bounds what all the
// command's processes use together and, unlike RLIMIT_DATA, leaves room for
// programs that reserve much more than they use (a sanitizer's shadow).
// Removed when dropped, once the sandbox's processes are gone.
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

 private:
  bool open_procs(const std::filesystem::path& folder);
  bool join(const std::filesystem::path& folder, std::initializer_list<std::pair<const char*, std::string>> files);

  std::vector<std::filesystem::path> folders_;
  std::vector<int> procs_fds_;
  bool processes_ = false;
  bool memory_ = false;
};

// The limits (setrlimit resource, value) a command starts with, each no
// higher than the hard limit norva has: RLIMIT_NPROC at the user's tasks
// plus kSandboxMaxProcesses (the kernel counts all tasks of the real user,
// outside the sandbox too), RLIMIT_FSIZE at kSandboxMaxWritableBytes, and
// RLIMIT_DATA at kSandboxMaxMemoryBytes unless a memory group bounds it.
std::vector<std::pair<int, std::uint64_t>> sandbox_limits(bool memory_bounded);

}  // namespace norva::agent
