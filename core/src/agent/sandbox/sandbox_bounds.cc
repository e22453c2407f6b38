#include "agent/sandbox/sandbox_bounds.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/sandbox/after_calls.h"
#include "util/log.h"
#include "util/text.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;

auto bounds_log() { return log::logger("norva_core::agent::shell"); }

// A control file the group has; nothing is created when it lacks it (a
// controller its parent does not enable for it).
bool set_control(const stdfs::path& folder, const char* file, const std::string& value) {
  std::error_code ec;
  if (!stdfs::exists(folder / file, ec)) return false;
  std::ofstream out(folder / file);
  out << value << std::flush;
  return static_cast<bool>(out);
}

// Every process's status: some 10 ms of CPU on a desktop of 400 processes.
std::uint64_t census_of_user_tasks(uid_t uid) {
  std::uint64_t tasks = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream status(it->path() / "status");
    std::optional<uid_t> real;
    std::uint64_t threads = 1;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Uid:")) real = static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
      if (line.starts_with("Threads:")) threads = std::strtoull(line.c_str() + 8, nullptr, 10);
    }
    if (real == uid) tasks += threads;
  }
  return tasks;
}

std::mutex g_bounds_mutex;
std::optional<SandboxBoundValues> g_bounds_for_testing;  // guarded by g_bounds_mutex

}  // namespace

SandboxBoundValues sandbox_bound_values() {
  std::lock_guard lock(g_bounds_mutex);
  return g_bounds_for_testing.value_or(SandboxBoundValues{});
}

void set_sandbox_bounds_for_testing(std::optional<SandboxBoundValues> bounds) {
  std::lock_guard lock(g_bounds_mutex);
  g_bounds_for_testing = bounds;
}

std::uint64_t user_task_count(uid_t uid) {
  // The user's slice counts every task of the user's sessions and manager
  // (cgroup v2, or v1's pids hierarchy).
  for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/pids"}) {
    std::ifstream slice(fmt::format("{}/user.slice/user-{}.slice/pids.current", root, uid));
    std::uint64_t current = 0;
    if (slice >> current) return current;
  }
  // Read fresh: a count kept from a moment ago lets fewer processes start
  // than the bound allows, once the user's processes have grown since.
  return census_of_user_tasks(uid);
}

ScopeHost probe_scope_host() {
  ScopeHost host;
  host.uid = ::getuid();
  std::error_code ec;
  host.cgroup_v2 = stdfs::exists("/sys/fs/cgroup/cgroup.controllers", ec);
  if (host.uid == 0) {
    host.manager = stdfs::is_directory("/run/systemd/system", ec);
  } else {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const stdfs::path folder = runtime != nullptr && *runtime == '/' ? stdfs::path(runtime)
                                                                     : stdfs::path(fmt::format("/run/user/{}", host.uid));
    host.manager = stdfs::exists(folder / "systemd" / "private", ec) || stdfs::exists(folder / "bus", ec);
  }
  for (const char* candidate : {"/usr/bin/systemd-run", "/bin/systemd-run"}) {
    if (::access(candidate, X_OK) == 0) {
      host.systemd_run = candidate;
      break;
    }
  }
  return host;
}

std::vector<std::string> sandbox_scope_command(const ScopeHost& host, const SandboxBoundValues& bounds) {
  if (!host.cgroup_v2 || !host.manager || !host.systemd_run) return {};
  std::vector<std::string> command = {*host.systemd_run};
  if (host.uid != 0) command.emplace_back("--user");
  // The scope holds the process that asked for it (bwrap, by exec) and all
  // it starts, and goes when they are gone, failed or not.
  command.insert(command.end(), {"--scope", "--quiet", "--collect", "-p",
                                 fmt::format("MemoryMax={}", bounds.memory_bytes), "-p",
                                 fmt::format("TasksMax={}", bounds.processes), "--"});
  return command;
}

namespace {

// The folders of this process's own control groups, one for each hierarchy:
// where its commands' groups are made.
std::vector<stdfs::path> own_group_folders() {
  std::vector<stdfs::path> out;
  std::ifstream own("/proc/self/cgroup");
  for (std::string line; std::getline(own, line);) {
    const std::vector<std::string> fields = text::split(line, ":");
    if (fields.size() < 3) continue;
    const stdfs::path own_path = stdfs::path(line.substr(fields[0].size() + fields[1].size() + 2)).relative_path();
    if (fields[0] == "0" && fields[1].empty()) {
      out.push_back("/sys/fs/cgroup" / own_path);
      continue;
    }
    for (const std::string& controller : text::split(fields[1], ",")) {
      if (controller == "pids" || controller == "memory") out.push_back("/sys/fs/cgroup" / stdfs::path(controller) / own_path);
    }
  }
  return out;
}

}  // namespace

void sweep_sandbox_groups() {
  for (const stdfs::path& folder : own_group_folders()) {
    std::error_code ec;
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // "norva-shell-<pid>-<n>": a group of a norva that is gone is empty
      // by now (its processes died with their sandbox).
      const std::string name = it->path().filename().string();
      if (!name.starts_with("norva-shell-")) continue;
      const long pid = std::strtol(name.c_str() + 12, nullptr, 10);
      if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
      if (::rmdir(it->path().c_str()) != 0) {
        bounds_log()->warn("could not remove control group {}: {}", it->path().string(),
                           std::generic_category().message(errno));
      }
    }
  }
}

SandboxGroups::SandboxGroups() {
  static std::atomic<unsigned> counter{0};
  const std::string name = fmt::format("norva-shell-{}-{}", ::getpid(), counter.fetch_add(1));
  const SandboxBoundValues bounds = sandbox_bound_values();
  const std::string max_processes = std::to_string(bounds.processes);
  const std::string max_memory = std::to_string(bounds.memory_bytes);
  std::error_code ec;
  std::ifstream own("/proc/self/cgroup");
  for (std::string line; std::getline(own, line);) {
    // "<id>:<controllers>:<path>", one line a hierarchy; "0::<path>" is v2.
    const std::vector<std::string> fields = text::split(line, ":");
    if (fields.size() < 3) continue;
    const std::vector<std::string> controllers = text::split(fields[1], ",");
    const auto has = [&](std::string_view c) {
      return std::find(controllers.begin(), controllers.end(), c) != controllers.end();
    };
    const stdfs::path own_path = stdfs::path(line.substr(fields[0].size() + fields[1].size() + 2)).relative_path();
    if (has("pids") && !processes_) {
      processes_ = join("/sys/fs/cgroup/pids" / own_path / name, {{"pids.max", max_processes}});
    }
    if (has("memory") && !memory_) {
      memory_ = join("/sys/fs/cgroup/memory" / own_path / name, {{"memory.limit_in_bytes", max_memory}});
      if (memory_) memory_events_ = "/sys/fs/cgroup/memory" / own_path / name / "memory.oom_control";
    }
    if (fields[0] == "0" && fields[1].empty() && stdfs::exists("/sys/fs/cgroup/cgroup.controllers", ec)) {
      // One group for both, with what norva's group enables for its children.
      const stdfs::path folder = "/sys/fs/cgroup" / own_path / name;
      if (::mkdir(folder.c_str(), 0755) != 0) continue;
      folders_.push_back(folder);
      const bool pids = !processes_ && set_control(folder, "pids.max", max_processes);
      const bool memory = !memory_ && set_control(folder, "memory.max", max_memory);
      if ((pids || memory) && open_procs(folder)) {
        processes_ = processes_ || pids;
        memory_ = memory_ || memory;
        if (memory) memory_events_ = folder / "memory.events";
      }
    }
  }
}

namespace {

// Removes the control groups in `folders` (innermost first), waiting while
// they are busy: a thousand processes of a fork bomb take a moment to be
// released, and so does the sandbox's init while the kernel takes down its
// mounts.
void remove_groups(const std::vector<stdfs::path>& folders, const std::stop_token& stop) {
  for (const stdfs::path& folder : folders) {
    int attempt = 0;
    while (::rmdir(folder.c_str()) != 0) {
      if (stop.stop_requested()) return;  // at exit: the next start sweeps it
      if (errno != EBUSY || ++attempt == 500) {
        bounds_log()->warn("could not remove control group {}: {}", folder.string(),
                           std::generic_category().message(errno));
        break;
      }
      ::usleep(20000);
    }
  }
}

}  // namespace

SandboxGroups::~SandboxGroups() {
  for (const int fd : procs_fds_) ::close(fd);
  std::vector<stdfs::path> busy;
  for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder) {
    if (!busy.empty() || ::rmdir(folder->c_str()) != 0) busy.push_back(*folder);
  }
  if (busy.empty()) return;
  // The call's answer does not wait for a group that is still emptying:
  // nothing of the command runs any more by then (the call waited for its
  // sandbox to end), only the kernel's release of it.
  after_the_answer([busy = std::move(busy)](std::stop_token stop) { remove_groups(busy, stop); });
}

std::uint64_t SandboxGroups::oom_kills() const {
  if (!memory_events_) return 0;
  std::ifstream events(*memory_events_);
  for (std::string line; std::getline(events, line);) {
    if (line.starts_with("oom_kill ")) return std::strtoull(line.c_str() + 9, nullptr, 10);
  }
  return 0;
}

bool SandboxGroups::open_procs(const stdfs::path& folder) {
  const int fd = ::open((folder / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) procs_fds_.push_back(fd);
  return fd >= 0;
}

bool SandboxGroups::join(const stdfs::path& folder,
                         std::initializer_list<std::pair<const char*, std::string>> files) {
  if (::mkdir(folder.c_str(), 0755) != 0) return false;
  folders_.push_back(folder);
  for (const auto& [file, value] : files) {
    if (!set_control(folder, file, value)) return false;
  }
  return open_procs(folder);
}

bool set_sandbox_process_bound(pid_t child) {
  const SandboxBoundValues bounds = sandbox_bound_values();
  // In a user namespace of its own, on a kernel that counts each apart.
  const auto counted_apart = [child] {
    struct stat own {}, theirs {};
    if (::stat("/proc/self/ns/user", &own) != 0 || ::stat(fmt::format("/proc/{}/ns/user", child).c_str(), &theirs) != 0 ||
        own.st_ino == theirs.st_ino) {
      return false;
    }
    struct utsname name {};
    unsigned major = 0, minor = 0;
    return ::uname(&name) == 0 && std::sscanf(name.release, "%u.%u", &major, &minor) == 2 &&
           (major > 5 || (major == 5 && minor >= 14));
  };
  std::uint64_t wanted = counted_apart() ? bounds.processes : user_task_count(::getuid()) + bounds.processes;
  struct rlimit current {};
  if (::getrlimit(RLIMIT_NPROC, &current) == 0 && current.rlim_max != RLIM_INFINITY) {
    wanted = std::min<std::uint64_t>(wanted, current.rlim_max);
  }
  const struct rlimit limit {wanted, wanted};
  return ::prlimit(child, RLIMIT_NPROC, &limit, nullptr) == 0;
}

std::vector<std::pair<int, std::uint64_t>> sandbox_limits(bool memory_bounded) {
  const SandboxBoundValues bounds = sandbox_bound_values();
  std::vector<std::pair<int, std::uint64_t>> out;
  auto add = [&](int resource, std::uint64_t wanted) {
    struct rlimit current {};
    if (::getrlimit(static_cast<__rlimit_resource_t>(resource), &current) == 0 && current.rlim_max != RLIM_INFINITY) {
      wanted = std::min<std::uint64_t>(wanted, current.rlim_max);
    }
    out.emplace_back(resource, wanted);
  };
  // The whole address space, shared mappings too (RLIMIT_DATA leaves them
  // out): python3, node and a compiler reserve far less than the bound.
  if (!memory_bounded) add(RLIMIT_AS, bounds.memory_bytes);
  return out;
}

}  // namespace norva::agent
