#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/process_hardening.h"
#include "util/deadline.h"
#include "util/error.h"

extern char** environ;

namespace norva::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::generic_category().message(err); }

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// A write that can't kill the process with SIGPIPE when the child has closed
// its end: the signal is blocked on this thread for the call, and a SIGPIPE
// the write raised is consumed before unblocking. Returns -1 with errno set.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
  return n;
}

// An eventfd that a stop_callback signals, so poll() can wait on "stop was
// requested" beside the pipes.
class StopWake {
 public:
  explicit StopWake(std::stop_token stop)
      : fd_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}, callback_(std::move(stop), Notify{fd_.fd}) {}
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;
  int fd() const { return fd_.fd; }

 private:
  struct OwnedFd {
    int fd;
    ~OwnedFd() {
      if (fd >= 0) ::close(fd);
    }
  };
  struct Notify {
    int fd;
    void operator()() const {
      std::uint64_t one = 1;
      if (fd >= 0) (void)!::write(fd, &one, sizeof one);
    }
  };
  OwnedFd fd_;
  // Declared after fd_, so it is unregistered before the descriptor closes.
  std::stop_callback<Notify> callback_;
};

}  // namespace

// Not in the anonymous namespace: ChildProcess::State holds one, and a type
// with external linkage must not have a member of an internal-linkage type
// (GCC warns once this file shares a unity unit with others).
namespace child_process {

// The child's pid and, where the kernel has it, a pidfd that becomes readable
// when the child exits. Exit is observed without reaping (waitid WNOWAIT), so
// the pid, which is also the process-group id, stays reserved while the group
// is being signalled.
class ChildHandle {
 public:
  explicit ChildHandle(pid_t pid) : pid_(pid) {
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd_ >= 0) ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
  }
  ~ChildHandle() { close_fd(pidfd_); }
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  bool reaped() const { return status_.has_value(); }

  bool exited() {
    if (status_) return true;
    siginfo_t info{};
    while (true) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
      if (errno != EINTR) return true;  // not our child any more: nothing to wait for
    }
  }

  bool wait_exited_until(Clock::time_point deadline) {
    while (!exited()) {
      if (Clock::now() >= deadline) return false;
      if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        ::poll(&p, 1, ms_until(deadline));
      } else {
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(5), deadline - Clock::now()));
      }
    }
    return true;
  }

  ExitStatus reap() {
    if (status_) return *status_;
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &raw, 0);
    } while (r < 0 && errno == EINTR);
    ExitStatus status;
    if (r == pid_) {
      if (WIFEXITED(raw)) {
        status.exit_code = WEXITSTATUS(raw);
      } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
      }
    }
    status_ = status;
    return status;
  }

  ExitStatus kill_group() {
    if (status_) return *status_;
    ::kill(-pid_, SIGTERM);
    wait_exited_until(Clock::now() + kKillGrace);
    // Also for members that outlived the leader or ignored SIGTERM; the
    // unreaped leader keeps the group id from being reused meanwhile.
    ::kill(-pid_, SIGKILL);
    return reap();
  }

 private:
  pid_t pid_;
  int pidfd_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace child_process

using child_process::ChildHandle;

namespace {

enum class StdinMode { DevNull, Pipe };

struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::vector<std::string> env = options.env ? *options.env : environment_without_secrets();
  for (const auto& [name, value] : options.env_overrides) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

struct CStrings {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  explicit CStrings(std::vector<std::string> strings) : storage(std::move(strings)) {
    for (std::string& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};

// After a start: closes the child's ends of the pipes and gives the parent's.
Spawned parent_ends(pid_t pid, int (&in_pipe)[2], int (&out_pipe)[2], int (&err_pipe)[2]) {
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  return Spawned{pid, in_pipe[1], out_pipe[0], err_pipe[0]};
}

// Takes the pipes (closing every end) and gives the parent's ends back.
Spawned spawn_guarded_child(const ProcessOptions& options, StdinMode stdin_mode, int (&in_pipe)[2],
                            int (&out_pipe)[2], int (&err_pipe)[2]) {
  const std::string& program = options.argv.front();
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  const std::optional<std::string> path = find_program(program);
  if (!path) {
    close_all();
    throw Error(fmt::format("failed to start {}: {}", program, errno_text(ENOENT)));
  }
  const CStrings argv(options.argv);
  const CStrings envp(build_environment(options));
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();
  GuardedSpawn spawn;
  spawn.path = path->c_str();
  spawn.argv = argv.pointers.data();
  spawn.envp = envp.pointers.data();
  spawn.cwd = options.cwd ? cwd.c_str() : nullptr;
  spawn.stdin_fd = stdin_mode == StdinMode::Pipe ? in_pipe[0] : -1;
  spawn.stdout_fd = out_pipe[1];
  spawn.stderr_fd = err_pipe[1];
  std::vector<int> passed = options.pass_fds;  // renumbered by the child in its copy
  spawn.pass_fds = passed.data();
  spawn.pass_fd_count = static_cast<int>(passed.size());
  std::vector<int> limit_resources;
  std::vector<unsigned long long> limit_values;
  for (const auto& [resource, value] : options.resource_limits) {
    limit_resources.push_back(resource);
    limit_values.push_back(value);
  }
  spawn.limit_resources = limit_resources.data();
  spawn.limit_values = limit_values.data();
  spawn.limit_count = static_cast<int>(limit_resources.size());
  spawn.join_cgroup_fds = options.join_cgroup_fds.data();
  spawn.join_cgroup_count = static_cast<int>(options.join_cgroup_fds.size());
  const std::string oom_score_adj = options.oom_score_adj ? std::to_string(*options.oom_score_adj) : std::string();
  if (options.oom_score_adj) spawn.oom_score_adj = oom_score_adj.c_str();
  pid_t pid = -1;
  if (const int err = spawn_guarded(spawn, pid); err != 0) {
    close_all();
    throw Error(fmt::format("failed to start {}: {}", program, errno_text(err)));
  }
  return parent_ends(pid, in_pipe, out_pipe, err_pipe);
}

// Starts the options' program (searched on this process's PATH) with their
// arguments and environment, in a group of its own (pgid = pid), so the child
// and everything it starts can be signalled together; with default signal
// handling and an empty mask, so what this process ignores or blocks
// (SIGPIPE) doesn't leak into it. Gives posix_spawnp's result.
int spawn_in_own_group(const ProcessOptions& options, const posix_spawn_file_actions_t& actions,
                       posix_spawnattr_t& attr, pid_t& pid) {
  sigset_t all_signals;
  sigset_t no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &all_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const CStrings argv(options.argv);
  const CStrings envp(build_environment(options));
  return ::posix_spawnp(&pid, options.argv.front().c_str(), &actions, &attr, argv.pointers.data(),
                        envp.pointers.data());
}

Spawned spawn_child(const ProcessOptions& options, StdinMode stdin_mode) {
  const std::string program = options.argv.empty() ? std::string() : options.argv.front();
  auto fail = [&](int err) -> Error { return Error(fmt::format("failed to start {}: {}", program, errno_text(err))); };
  if (options.argv.empty() || program.empty()) throw Error("failed to start: no program given");
  if (!options.pass_fds.empty() && !options.die_with_parent) {
    throw Error(fmt::format("failed to start {}: descriptors are passed only to a supervised child", program));
  }
  if ((!options.resource_limits.empty() || !options.join_cgroup_fds.empty() || options.oom_score_adj) &&
      !options.die_with_parent) {
    throw Error(fmt::format("failed to start {}: limits and groups are set only for a supervised child", program));
  }

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((stdin_mode == StdinMode::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    close_all();
    throw fail(err);
  }

  if (options.die_with_parent) return spawn_guarded_child(options, stdin_mode, in_pipe, out_pipe, err_pipe);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (stdin_mode == StdinMode::Pipe) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::string cwd = options.cwd ? options.cwd->string() : std::string();
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Last: the pipes' own descriptors and everything else above 2 go.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = -1;
  const int rc = spawn_in_own_group(options, actions, attr, pid);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    throw fail(rc);
  }
  return parent_ends(pid, in_pipe, out_pipe, err_pipe);
}

// Reads what is available; false at end of stream or on error.
bool read_into(int fd, std::string& out, std::size_t max_bytes, bool& truncated) {
  char buffer[64 * 1024];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) return false;
  std::size_t room = max_bytes > out.size() ? max_bytes - out.size() : 0;
  std::size_t take = std::min(room, static_cast<std::size_t>(n));
  out.append(buffer, take);
  if (take < static_cast<std::size_t>(n)) truncated = true;
  return true;
}

}  // namespace

const std::vector<std::string>& secret_environment_variables() {
  static const std::vector<std::string> kNames = {
      "ANTHROPIC_API_KEY",  "OPENAI_API_KEY",         "KIMI_API_KEY",    "MOONSHOT_API_KEY",
      "QWEN_API_KEY",       "DASHSCOPE_API_KEY",      "QWEN_INTL_API_KEY", "DASHSCOPE_INTL_API_KEY",
      "DOUBAO_API_KEY",     "DEEPSEEK_API_KEY",       "OPENROUTER_API_KEY",
  };
  return kNames;
}

std::vector<std::string> environment_without_secrets() {
  std::vector<std::string> out;
  const auto& secrets = secret_environment_variables();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(secrets.begin(), secrets.end(), name) != secrets.end()) continue;
    out.emplace_back(entry);
  }
  return out;
}

ProcessResult run_process(const ProcessOptions& options, std::chrono::milliseconds timeout, std::stop_token stop,
                          std::size_t max_output_bytes) {
  const bool has_input = options.stdin_data.has_value();
  Spawned s = spawn_child(options, has_input ? StdinMode::Pipe : StdinMode::DevNull);
  ChildHandle child(s.pid);
  StopWake wake(stop);
  // Saturates, so a huge timeout means "no timeout" rather than an overflow
  // into the past.
  const auto deadline = Deadline::in(timeout).time_point();
  std::string_view input = has_input ? std::string_view(*options.stdin_data) : std::string_view();
  if (s.stdin_fd >= 0) {
    ::fcntl(s.stdin_fd, F_SETFL, O_NONBLOCK);
    if (input.empty()) close_fd(s.stdin_fd);
  }

  ProcessResult result;
  bool exited = false;
  // Once the child has exited, the pipes are read only until this moment: a
  // background process it started may hold them open for as long as it runs.
  Clock::time_point drain_until = Clock::time_point::max();
  while (s.stdout_fd >= 0 || s.stderr_fd >= 0 || !exited) {
    if (exited) {
      if (Clock::now() >= drain_until) break;
    } else if (stop.stop_requested()) {
      result.cancelled = true;
      break;
    } else if (Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    std::vector<pollfd> fds;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds.push_back({fd, events, 0});
    };
    add(s.stdout_fd, POLLIN);
    add(s.stderr_fd, POLLIN);
    add(s.stdin_fd, POLLOUT);
    if (!exited) {
      add(wake.fd(), POLLIN);
      add(child.pidfd(), POLLIN);
    }
    int wait_ms = ms_until(exited ? drain_until : deadline);
    // Without a pidfd the exit of a child whose pipes are closed is polled.
    if (!exited && child.pidfd() < 0 && s.stdout_fd < 0 && s.stderr_fd < 0) wait_ms = std::min(wait_ms, 5);
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) throw Error(fmt::format("poll failed: {}", errno_text(errno)));
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == s.stdout_fd) {
        if (!read_into(s.stdout_fd, result.stdout_text, max_output_bytes, result.truncated)) close_fd(s.stdout_fd);
      } else if (p.fd == s.stderr_fd) {
        if (!read_into(s.stderr_fd, result.stderr_text, max_output_bytes, result.truncated)) close_fd(s.stderr_fd);
      } else if (p.fd == s.stdin_fd) {
        const ssize_t w = write_without_sigpipe(s.stdin_fd, input.data(), input.size());
        const int write_errno = errno;
        if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
        if (w < 0 && write_errno != EAGAIN && write_errno != EINTR) {
          result.stdin_error = errno_text(write_errno);
          close_fd(s.stdin_fd);
        } else if (input.empty()) {
          close_fd(s.stdin_fd);
        }
      }
    }
    if (!exited && child.exited()) {
      exited = true;
      drain_until = Clock::now() + kDrainAfterExit;
    }
  }

  ExitStatus status = (result.timed_out || result.cancelled) ? child.kill_group() : child.reap();
  result.exit_code = status.exit_code;
  result.signal = status.signal;
  close_fd(s.stdin_fd);
  close_fd(s.stdout_fd);
  close_fd(s.stderr_fd);
  return result;
}

struct ChildProcess::State {
  std::string program;
  std::unique_ptr<ChildHandle> handle;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;  // guarded by stderr_mutex once the reader runs
  int stderr_wake_fd = -1;
  std::string out_buffer;
  bool out_eof = false;
  bool stderr_lines = false;
  std::string err_buffer;  // stderr_lines only
  bool err_eof = false;
  mutable std::mutex stderr_mutex;
  std::string stderr_tail;  // guarded by stderr_mutex: appended by the reader thread
  std::jthread stderr_reader;  // last: stopped and joined before the rest goes

  ~State() {
    if (stderr_reader.joinable()) {
      stderr_reader.request_stop();
      stderr_reader.join();
    }
    close_fd(stdin_fd);
    close_fd(stdout_fd);
    close_fd(stderr_fd);
    close_fd(stderr_wake_fd);
  }


  // Reads what standard error has ready, keeping the tail; false at its end.
  // Runs under stderr_mutex so the reader thread and stderr_text() can both
  // call it.
  bool drain_stderr_locked() {
    if (stderr_fd < 0) return false;
    while (true) {
      std::string chunk;
      bool dropped = false;
      bool open = read_into(stderr_fd, chunk, std::size_t{1} << 20, dropped);
      stderr_tail += chunk;
      if (stderr_tail.size() > kStderrKeepBytes) stderr_tail.erase(0, stderr_tail.size() - kStderrKeepBytes);
      if (!open) {
        close_fd(stderr_fd);
        return false;
      }
      if (chunk.empty()) return true;
    }
  }

  void read_stderr(std::stop_token stop) {
    std::stop_callback wake(stop, [fd = stderr_wake_fd] {
      std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
    while (!stop.stop_requested()) {
      int fd;
      {
        std::lock_guard lock(stderr_mutex);
        fd = stderr_fd;
      }
      if (fd < 0) return;
      pollfd fds[2] = {{fd, POLLIN, 0}, {stderr_wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      std::lock_guard lock(stderr_mutex);
      if (!drain_stderr_locked()) return;
    }
  }
};

ChildProcess::ChildProcess(const ProcessOptions& options) : state_(std::make_unique<State>()) {
  state_->program = options.argv.empty() ? std::string() : options.argv.front();
  Spawned s = spawn_child(options, StdinMode::Pipe);
  state_->handle = std::make_unique<ChildHandle>(s.pid);
  state_->stdin_fd = s.stdin_fd;
  state_->stdout_fd = s.stdout_fd;
  state_->stderr_fd = s.stderr_fd;
  state_->stderr_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ::fcntl(state_->stdout_fd, F_SETFL, O_NONBLOCK);
  ::fcntl(state_->stderr_fd, F_SETFL, O_NONBLOCK);
  state_->stderr_lines = options.stderr_lines;
  if (!options.stderr_lines) {
    State* state = state_.get();
    state_->stderr_reader = std::jthread([state](std::stop_token stop) { state->read_stderr(std::move(stop)); });
  }
  if (options.stdin_data) {
    try {
      write_stdin(*options.stdin_data);
    } catch (const Error&) {
      // The child may legitimately exit before reading everything.
    }
    close_stdin();
  }
}

ChildProcess::~ChildProcess() {
  if (state_ && state_->handle) kill_tree();
}

pid_t ChildProcess::pid() const { return state_->handle->pid(); }

std::optional<std::string> ChildProcess::read_line(Clock::time_point deadline, std::stop_token stop) {
  State& s = *state_;
  StopWake wake(stop);
  while (true) {
    auto newline = s.out_buffer.find('\n');
    if (newline != std::string::npos) {
      std::string line = s.out_buffer.substr(0, newline);
      s.out_buffer.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (s.out_eof) {
      if (s.out_buffer.empty()) return std::nullopt;
      return std::exchange(s.out_buffer, {});
    }
    if (s.out_buffer.size() > kMaxLineBytes) {
      throw Error(fmt::format("output line of {} is longer than {} bytes", s.program, kMaxLineBytes));
    }
    if (stop.stop_requested()) throw Cancelled(fmt::format("cancelled waiting for output of {}", s.program));
    if (Clock::now() >= deadline) throw Error(fmt::format("timed out waiting for output of {}", s.program));
    pollfd fds[2] = {{s.stdout_fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, ms_until(deadline));
    if (n < 0 && errno != EINTR) throw Error(fmt::format("poll failed: {}", errno_text(errno)));
    if (fds[0].revents != 0) {
      bool dropped = false;
      if (!read_into(s.stdout_fd, s.out_buffer, kMaxLineBytes + 1, dropped)) s.out_eof = true;
    }
  }
}

std::optional<ChildProcess::OutputLine> ChildProcess::read_output_line(Clock::time_point deadline,
                                                                      std::stop_token stop) {
  State& s = *state_;
  if (!s.stderr_lines) throw Error(fmt::format("standard error of {} is not read as lines", s.program));
  StopWake wake(stop);
  // A complete line of a buffer, or its rest once its stream has ended.
  auto take_line = [](std::string& buffer, bool eof) -> std::optional<std::string> {
    const auto newline = buffer.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (eof && !buffer.empty()) return std::exchange(buffer, {});
    return std::nullopt;
  };
  while (true) {
    if (auto line = take_line(s.out_buffer, s.out_eof)) return OutputLine{Stream::Stdout, std::move(*line)};
    if (auto line = take_line(s.err_buffer, s.err_eof)) {
      {
        std::lock_guard lock(s.stderr_mutex);
        s.stderr_tail += *line;
        s.stderr_tail += '\n';
        if (s.stderr_tail.size() > kStderrKeepBytes) s.stderr_tail.erase(0, s.stderr_tail.size() - kStderrKeepBytes);
      }
      return OutputLine{Stream::Stderr, std::move(*line)};
    }
    if (s.out_eof && s.err_eof) return std::nullopt;
    if (s.out_buffer.size() > kMaxLineBytes || s.err_buffer.size() > kMaxLineBytes) {
      throw Error(fmt::format("output line of {} is longer than {} bytes", s.program, kMaxLineBytes));
    }
    if (stop.stop_requested()) throw Cancelled(fmt::format("cancelled waiting for output of {}", s.program));
    if (Clock::now() >= deadline) throw Error(fmt::format("timed out waiting for output of {}", s.program));
    std::vector<pollfd> fds;
    if (!s.out_eof) fds.push_back({s.stdout_fd, POLLIN, 0});
    if (!s.err_eof) fds.push_back({s.stderr_fd, POLLIN, 0});
    fds.push_back({wake.fd(), POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), ms_until(deadline));
    if (n < 0 && errno != EINTR) throw Error(fmt::format("poll failed: {}", errno_text(errno)));
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      bool dropped = false;
      if (p.fd == s.stdout_fd && !s.out_eof) {
        if (!read_into(s.stdout_fd, s.out_buffer, kMaxLineBytes + 1, dropped)) s.out_eof = true;
      } else if (p.fd == s.stderr_fd && !s.err_eof) {
        if (!read_into(s.stderr_fd, s.err_buffer, kMaxLineBytes + 1, dropped)) s.err_eof = true;
      }
    }
  }
}

void ChildProcess::write_stdin(std::string_view data, std::chrono::milliseconds timeout) {
  State& s = *state_;
  auto fail = [&](const std::string& reason) {
    return Error(fmt::format("cannot write to {}: {}", s.program, reason));
  };
  if (s.stdin_fd < 0) throw fail("input is closed");
  ::fcntl(s.stdin_fd, F_SETFL, O_NONBLOCK);
  const auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    ssize_t n = write_without_sigpipe(s.stdin_fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw fail(errno_text(errno));
    if (Clock::now() >= deadline) throw fail("timed out");
    pollfd p{s.stdin_fd, POLLOUT, 0};
    ::poll(&p, 1, ms_until(deadline));
  }
}

void ChildProcess::close_stdin() { close_fd(state_->stdin_fd); }

ExitStatus ChildProcess::kill_tree() { return state_->handle->kill_group(); }

std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
  ChildHandle& h = *state_->handle;
  if (!h.wait_exited_until(Clock::now() + timeout)) return std::nullopt;
  return h.reap();
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard lock(state_->stderr_mutex);
  // Whatever is already in the pipe counts, so that after wait() the text
  // holds everything the child wrote; lines read by read_output_line are
  // theirs to take.
  if (!state_->stderr_lines) state_->drain_stderr_locked();
  return state_->stderr_tail;
}

pid_t start_detached(const ProcessOptions& options, std::function<void(const ExitStatus&)> on_exit) {
  const std::string program = options.argv.empty() ? std::string() : options.argv.front();
  if (options.argv.empty() || program.empty()) throw Error("failed to start: no program given");

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Nothing of ours is shared with it: its streams go to /dev/null.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Like every child, it inherits no descriptor of ours above 2; and it has
  // a group of its own, so a signal meant for this process's group never
  // reaches it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = spawn_in_own_group(options, actions, attr, pid);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw Error(fmt::format("failed to start {}: {}", program, errno_text(rc)));

  // Nobody waits for it; it is reaped whenever it ends, so it never stays a
  // zombie of this process.
  try {
    std::thread([pid, on_exit = std::move(on_exit)] {
      int raw = 0;
      pid_t reaped = -1;
      while ((reaped = ::waitpid(pid, &raw, 0)) < 0 && errno == EINTR) {
      }
      if (!on_exit || reaped != pid) return;
      ExitStatus status;
      if (WIFEXITED(raw)) {
        status.exit_code = WEXITSTATUS(raw);
      } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
      }
      on_exit(status);
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread it is left to be reaped when this process ends.
  }
  return pid;
}

}  // namespace norva::platform
