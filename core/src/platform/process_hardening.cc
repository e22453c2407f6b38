#include "platform/process_hardening.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/process.h"
#include "util/fs.h"
#include "util/secrets.h"
#include "util/text.h"

extern char** environ;

namespace norva::platform {
namespace {

// What a supervisor takes as "the thread that started me ended".
constexpr int kParentGoneSignal = SIGUSR2;

struct KeptEnvironment {
  std::mutex mutex;
  bool scrubbed = false;
  std::map<std::string, std::string, std::less<>> values;
};

KeptEnvironment& kept() {
  static KeptEnvironment* instance = new KeptEnvironment();  // read until the very end
  return *instance;
}

bool is_secret_name(std::string_view name) {
  const auto& names = secret_environment_variables();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// "NAME=value" entries of a secret variable get their value bytes zeroed.
void wipe_entry(char* entry) {
  char* equals = std::strchr(entry, '=');
  if (equals == nullptr || !is_secret_name(std::string_view(entry, static_cast<std::size_t>(equals - entry)))) return;
  std::memset(equals + 1, 0, std::strlen(equals + 1));
}

// The bounds of the environment block the kernel shows as /proc/<pid>/environ
// (fields 50 and 51 of /proc/self/stat).
std::optional<std::pair<char*, char*>> original_environment_block() {
  std::optional<std::string> stat;
  try {
    stat = fs::read_file_if_exists("/proc/self/stat", 64 * 1024);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!stat) return std::nullopt;
  const auto paren = stat->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  const std::vector<std::string> fields = text::split(stat->substr(paren + 2), " ");
  // fields[0] is field 3 (the state).
  constexpr std::size_t kEnvStart = 50 - 3;
  if (fields.size() <= kEnvStart + 1) return std::nullopt;
  auto number = [](const std::string& text) -> std::uintptr_t {
    std::uintptr_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  };
  const std::uintptr_t start = number(fields[kEnvStart]);
  const std::uintptr_t end = number(fields[kEnvStart + 1]);
  if (start == 0 || end <= start) return std::nullopt;
  return std::pair{reinterpret_cast<char*>(start), reinterpret_cast<char*>(end)};
}

bool close_range_from(unsigned first, unsigned last) noexcept {
#ifdef SYS_close_range
  return ::syscall(SYS_close_range, first, last, 0) == 0;
#else
  (void)first;
  (void)last;
  return false;
#endif
}

// Closes what /proc/self/fd lists; false when it can't be read.
bool close_listed(int first, int keep) noexcept {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buffer[4096];
  while (true) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      int fd = 0;
      const char* c = entry->d_name;
      if (*c < '0' || *c > '9') continue;
      for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
      if (fd >= first && fd != keep && fd != dir) ::close(fd);
    }
  }
  ::close(dir);
  return true;
}

void write_errno(int fd, int err) noexcept {
  while (::write(fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void exit_as(int status) noexcept {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(127);
}

// The supervisor, right after the fork. Only async-signal-safe calls.
[[noreturn]] void run_supervisor(const GuardedSpawn& spawn, pid_t parent, int error_fd) noexcept {
  ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  // What it waits for, and the exit signals a stop of the group sends: the
  // supervisor stays until its program has ended, whatever the group gets.
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int sig : {SIGCHLD, kParentGoneSignal, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&blocked, sig);
  ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
  ::prctl(PR_SET_PDEATHSIG, kParentGoneSignal);
  if (::getppid() != parent) ::_exit(137);  // norva is already gone

  if (spawn.stdin_fd >= 0) {
    ::dup2(spawn.stdin_fd, STDIN_FILENO);
  } else {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != STDIN_FILENO) {
      ::dup2(null_fd, STDIN_FILENO);
      ::close(null_fd);
    }
  }
  ::dup2(spawn.stdout_fd, STDOUT_FILENO);
  ::dup2(spawn.stderr_fd, STDERR_FILENO);
  if (spawn.cwd != nullptr && ::chdir(spawn.cwd) != 0) {
    write_errno(error_fd, errno);
    ::_exit(127);
  }
  for (int i = 0; i < spawn.join_cgroup_count; ++i) {
    // "0" is the writer itself. Before the descriptors are renumbered,
    // which may reuse these numbers.
    const int joined = static_cast<int>(::write(spawn.join_cgroup_fds[i], "0", 1));
    if (joined != 1) {
      write_errno(error_fd, joined < 0 ? errno : EIO);
      ::_exit(127);
    }
  }
  // The passed descriptors become 3, 4, ... (inherited by the program; the
  // error pipe stays close-on-exec). Each is first copied above those
  // numbers, so that none is overwritten before it has been moved.
  const int passed = spawn.pass_fd_count;
  const int first_free = 3 + passed;
  if (passed > 0) {
    const int moved_error_fd = ::fcntl(error_fd, F_DUPFD_CLOEXEC, first_free);
    if (moved_error_fd < 0) {
      write_errno(error_fd, errno);
      ::_exit(127);
    }
    error_fd = moved_error_fd;
    for (int i = 0; i < passed; ++i) spawn.pass_fds[i] = ::fcntl(spawn.pass_fds[i], F_DUPFD_CLOEXEC, first_free);
    for (int i = 0; i < passed; ++i) {
      if (spawn.pass_fds[i] < 0 || ::dup2(spawn.pass_fds[i], 3 + i) < 0) {
        write_errno(error_fd, spawn.pass_fds[i] < 0 ? EBADF : errno);
        ::_exit(127);
      }
    }
  }
  close_descriptors_from(first_free, error_fd);

  // vfork: the program's process borrows this one's memory until its exec
  // instead of copying norva's page tables a second time (the supervisor is
  // already a copy); this process waits meanwhile, and the child makes only
  // system calls before it execs or exits.
  const pid_t program = ::vfork();
  if (program < 0) {
    write_errno(error_fd, errno);
    ::_exit(127);
  }
  if (program == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int i = 0; i < spawn.limit_count; ++i) {
      const struct rlimit limit {static_cast<rlim_t>(spawn.limit_values[i]), static_cast<rlim_t>(spawn.limit_values[i])};
      if (::setrlimit(static_cast<__rlimit_resource_t>(spawn.limit_resources[i]), &limit) != 0) {
        write_errno(error_fd, errno);
        ::_exit(127);
      }
    }
    if (spawn.oom_score_adj != nullptr) {
      // Dumpable only for the open, whose permission check is all that
      // needs it: this process still holds a copy of norva's memory.
      ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      const int adj = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
      const int open_error = errno;
      ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
      errno = open_error;
      std::size_t length = 0;
      while (spawn.oom_score_adj[length] != '\0') ++length;
      if (adj < 0 || ::write(adj, spawn.oom_score_adj, length) != static_cast<ssize_t>(length)) {
        write_errno(error_fd, adj < 0 ? errno : EIO);
        ::_exit(127);
      }
      ::close(adj);
    }
    ::execve(spawn.path, spawn.argv, spawn.envp);
    write_errno(error_fd, errno);
    ::_exit(127);
  }
  ::close(error_fd);
  for (int fd = 3; fd < first_free; ++fd) ::close(fd);
  // The streams belong to the program: they end when it (and whatever it
  // left running) closes them.
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd, fd);
    if (null_fd > 2) ::close(null_fd);
  }

  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGCHLD);
  sigaddset(&waited, kParentGoneSignal);
  while (true) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&waited, &info);
    if (sig == kParentGoneSignal) {
      if (::getppid() != parent) {
        ::kill(0, SIGKILL);  // the whole group, this process included
        ::_exit(137);
      }
      continue;
    }
    int status = 0;
    const pid_t done = ::waitpid(program, &status, WNOHANG);
    if (done == program) exit_as(status);
    if (done < 0 && errno == ECHILD) ::_exit(127);
  }
}

}  // namespace

void scrub_secret_environment() {
  KeptEnvironment& k = kept();
  std::lock_guard lock(k.mutex);
  for (const std::string& name : secret_environment_variables()) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) continue;
    k.values[name] = value;
    secrets::remember(value);
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) wipe_entry(*e);
  if (const auto block = original_environment_block()) {
    for (char* p = block->first; p < block->second;) {
      const std::size_t len = ::strnlen(p, static_cast<std::size_t>(block->second - p));
      if (p + len < block->second) wipe_entry(p);
      p += len + 1;
    }
  }
  for (const std::string& name : secret_environment_variables()) ::unsetenv(name.c_str());
  k.scrubbed = true;
}

std::optional<std::string> secret_environment_value(std::string_view name) {
  {
    KeptEnvironment& k = kept();
    std::lock_guard lock(k.mutex);
    if (k.scrubbed && is_secret_name(name)) {
      const auto it = k.values.find(name);
      if (it == k.values.end()) return std::nullopt;
      return it->second;
    }
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void restore_secret_environment() {
  KeptEnvironment& k = kept();
  std::lock_guard lock(k.mutex);
  for (const auto& [name, value] : k.values) ::setenv(name.c_str(), value.c_str(), 1);
}

void disable_runtime_telemetry() {
  const char* value = std::getenv(kOnnxRuntimeTelemetryVariable);
  if (value != nullptr && std::string_view(value) == "1") return;
  ::setenv(kOnnxRuntimeTelemetryVariable, "1", 1);
}

bool make_process_undumpable() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

bool process_is_dumpable() { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1; }

void close_descriptors_from(int first, int keep) noexcept {
  if (first < 0) first = 0;
  if (keep < first) {
    if (close_range_from(static_cast<unsigned>(first), ~0U)) return;
  } else {
    const bool below = keep == first || close_range_from(static_cast<unsigned>(first), static_cast<unsigned>(keep - 1));
    if (below && close_range_from(static_cast<unsigned>(keep + 1), ~0U)) return;
  }
  if (close_listed(first, keep)) return;
  struct rlimit limit {};
  rlim_t top = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) top = limit.rlim_cur;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < top; ++fd) {
    if (static_cast<int>(fd) != keep) ::close(static_cast<int>(fd));
  }
}

void mark_descriptors_close_on_exec(int first) noexcept {
#ifdef SYS_close_range
  constexpr unsigned kCloseRangeCloexec = 1u << 2;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, kCloseRangeCloexec) == 0) return;
#endif
  struct rlimit limit {};
  rlim_t top = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) top = limit.rlim_cur;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < top; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

std::optional<std::string> find_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& dir : text::split(dirs, ":")) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

int spawn_guarded(const GuardedSpawn& spawn, pid_t& pid) {
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  const pid_t supervisor = ::fork();
  if (supervisor < 0) {
    const int err = errno;
    ::close(error_pipe[0]);
    ::close(error_pipe[1]);
    return err;
  }
  if (supervisor == 0) {
    ::close(error_pipe[0]);
    run_supervisor(spawn, parent, error_pipe[1]);
  }
  ::close(error_pipe[1]);
  ::setpgid(supervisor, supervisor);  // also here, so the group exists before anyone signals it
  int child_errno = 0;
  std::size_t got = 0;
  while (got < sizeof child_errno) {
    const ssize_t n = ::read(error_pipe[0], reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(error_pipe[0]);
  if (got == sizeof child_errno && child_errno != 0) {
    int status = 0;
    while (::waitpid(supervisor, &status, 0) < 0 && errno == EINTR) {
    }
    return child_errno;
  }
  pid = supervisor;
  return 0;
}

}  // namespace norva::platform
