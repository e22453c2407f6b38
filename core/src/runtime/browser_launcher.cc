#include "runtime/browser_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/process_hardening.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/secrets.h"
#include "util/sync.h"
#include "util/text.h"

namespace norva::runtime {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kLauncherLogTarget = "norva_core::runtime::launcher";
constexpr std::chrono::milliseconds kPortPoll{100};

bool is_executable_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<stdfs::path> on_path(const std::vector<std::string>& names) {
  std::vector<stdfs::path> found;
  const char* path_env = std::getenv("PATH");
  if (path_env == nullptr) return found;
  for (const std::string& name : names) {
    for (const std::string& dir : text::split(path_env, ":")) {
      if (dir.empty()) continue;
      found.push_back(stdfs::path(dir) / name);
    }
  }
  return found;
}

bool display_available() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

void write_fully(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads exactly `size` bytes; false at end of file or on error.
bool read_fully(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Starts argv detached: the browser becomes a grandchild in a new session, is
// adopted by init, and never turns into a zombie of ours. Returns its pid.
pid_t spawn_detached(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // Everything the children need is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int pid_pipe[2];    // grandchild pid, from the middle child
  int error_pipe[2];  // errno of a failed exec; closed unread on success
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) throw Error(std::strerror(errno));
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
    const int saved = errno;
    ::close(pid_pipe[0]);
    ::close(pid_pipe[1]);
    throw Error(std::strerror(saved));
  }
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int saved = errno;
    for (int fd : {pid_pipe[0], pid_pipe[1], error_pipe[0], error_pipe[1]}) ::close(fd);
    throw Error(std::strerror(saved));
  }
  if (middle == 0) {
    ::setsid();
    const pid_t browser = ::fork();
    if (browser == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
      }
      // Nothing of ours leaks into the browser but the exec-error pipe, which is close-on-exec.
      platform::close_descriptors_from(3, error_pipe[1]);
      ::signal(SIGPIPE, SIG_DFL);
      ::execve(argv[0], argv.data(), envp.data());
      const int err = errno;
      write_fully(error_pipe[1], &err, sizeof err);
      ::_exit(127);
    }
    write_fully(pid_pipe[1], &browser, sizeof browser);
    ::_exit(browser < 0 ? 1 : 0);
  }
  ::close(pid_pipe[1]);
  ::close(error_pipe[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t browser = -1;
  const bool got_pid = read_fully(pid_pipe[0], &browser, sizeof browser);
  ::close(pid_pipe[0]);
  int exec_errno = 0;
  const bool exec_failed = read_fully(error_pipe[0], &exec_errno, sizeof exec_errno);
  ::close(error_pipe[0]);
  if (!got_pid || browser <= 0) throw Error("could not start the browser process");
  if (exec_failed) throw Error(fmt::format("cannot run {}: {}", args[0], std::strerror(exec_errno)));
  return browser;
}

// The browser runs in the process group of the session it was started in;
// stopping a launch we gave up on ends everything it started.
void terminate_launch(pid_t pid) {
  const pid_t group = ::getpgid(pid);
  if (group > 1 && group != ::getpgrp()) ::kill(-group, SIGTERM);
  ::kill(pid, SIGTERM);
}

bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == EPERM;
  // A zombie still answers kill(0); /proc tells the state.
  const std::string stat = fs::read_file_if_exists(fmt::format("/proc/{}/stat", pid)).value_or("");
  const auto close_paren = stat.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= stat.size() || stat[close_paren + 2] != 'Z';
}

// Who holds a profile, as Chromium records it: the SingletonLock symlink
// points at "<hostname>-<pid>" of the browser that owns the profile.
struct ProfileLock {
  std::string host;
  pid_t pid = -1;
};

std::optional<ProfileLock> read_profile_lock(const stdfs::path& user_data_dir) {
  std::error_code ec;
  const stdfs::path target = stdfs::read_symlink(user_data_dir / "SingletonLock", ec);
  if (ec) return std::nullopt;
  const std::string text = target.string();
  const auto dash = text.rfind('-');
  if (dash == std::string::npos || dash == 0) return ProfileLock{text, -1};
  pid_t pid = -1;
  const auto [end, parse_error] = std::from_chars(text.data() + dash + 1, text.data() + text.size(), pid);
  if (parse_error != std::errc() || end != text.data() + text.size() || pid <= 0) return ProfileLock{text, -1};
  return ProfileLock{text.substr(0, dash), pid};
}

std::string this_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return std::string();
  return name;
}

// Chromium's own judgement: a lock is stale when it was taken on this host
// by a process that is gone (a browser killed without its clean-up).
bool is_stale(const ProfileLock& lock) {
  return lock.pid > 0 && !lock.host.empty() && lock.host == this_host_name() && !process_alive(lock.pid);
}

// A killed browser leaves its lock behind; the next browser on the profile
// would take the lock for a running one and hand its arguments over to it.
void clear_stale_profile_lock(const stdfs::path& user_data_dir) {
  const auto lock = read_profile_lock(user_data_dir);
  if (!lock || !is_stale(*lock)) return;
  std::error_code ignored;
  for (const char* name : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) {
    stdfs::remove(user_data_dir / name, ignored);
  }
  log::logger(kLauncherLogTarget)
      ->info("removed the lock a browser that is gone left on its profile user_data_dir={} pid={}",
             user_data_dir.string(), lock->pid);
}

// Why a browser that handed over to the profile's owner could not start.
std::string profile_lock_cause(const stdfs::path& user_data_dir) {
  const auto lock = read_profile_lock(user_data_dir);
  if (lock && lock->pid > 0 && !lock->host.empty() && lock->host != this_host_name()) {
    return fmt::format("browser profile {} is locked by a browser on another computer ({}); close it there and retry",
                       user_data_dir.string(), lock->host);
  }
  return fmt::format("browser profile {} is already in use by another browser; close it and retry",
                     user_data_dir.string());
}

}  // namespace

std::string ActivePort::ws_url() const { return fmt::format("ws://127.0.0.1:{}{}", port, path); }

std::optional<ActivePort> read_active_port(const stdfs::path& user_data_dir) {
  const stdfs::path file = user_data_dir / "DevToolsActivePort";
  std::optional<std::string> content;
  try {
    content = fs::read_file_if_exists(file, 64 * 1024);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!content) return std::nullopt;
  const std::vector<std::string> lines = text::split(*content, "\n");
  if (lines.size() < 2) return std::nullopt;
  std::string_view port_text = text::trim_ascii(lines[0]);
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  int port = -1;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return std::nullopt;
  }
  const std::string_view path = text::trim_ascii(lines[1]);
  if (path.empty()) return std::nullopt;
  return ActivePort{port, std::string(path), file};
}

std::vector<stdfs::path> browser_executable_candidates() {
  std::vector<stdfs::path> candidates;
  if (const char* configured = std::getenv("NORVA_CHROME_EXECUTABLE");
      configured != nullptr && !text::trim_ascii(configured).empty()) {
    candidates.emplace_back(std::string(text::trim_ascii(configured)));
  }
  for (const char* path : {"/opt/google/chrome/chrome", "/usr/bin/google-chrome", "/usr/bin/google-chrome-stable",
                           "/opt/microsoft/msedge/msedge", "/usr/bin/microsoft-edge",
                           "/usr/bin/microsoft-edge-stable", "/opt/brave.com/brave/brave", "/usr/bin/brave-browser",
                           "/usr/bin/chromium", "/usr/bin/chromium-browser", "/snap/bin/chromium"}) {
    candidates.emplace_back(path);
  }
  for (const stdfs::path& p : on_path({"google-chrome", "microsoft-edge", "brave-browser", "chromium"})) {
    candidates.push_back(p);
  }
  return candidates;
}

stdfs::path find_browser_executable() {
  // An explicitly named browser is the only one tried: silently starting
  // another one would hide the misconfiguration.
  if (const char* configured = std::getenv("NORVA_CHROME_EXECUTABLE");
      configured != nullptr && !text::trim_ascii(configured).empty()) {
    const stdfs::path path(std::string(text::trim_ascii(configured)));
    if (is_executable_file(path)) return path;
    throw Error(fmt::format("chrome not found: NORVA_CHROME_EXECUTABLE={} is not an executable file", path.string()));
  }
  for (const stdfs::path& candidate : browser_executable_candidates()) {
    if (is_executable_file(candidate)) return candidate;
  }
  throw Error(
      "chrome not found: install Chrome, Edge, Brave or Chromium, or set NORVA_CHROME_EXECUTABLE");
}

std::optional<ExecutableStamp> browser_executable_stamp() {
  stdfs::path path;
  try {
    path = find_browser_executable();
  } catch (const Error&) {
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ExecutableStamp{std::move(path), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                         static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

LaunchedBrowser launch_browser(const LaunchOptions& options, std::stop_token stop) {
  const auto log = log::logger(kLauncherLogTarget);
  auto fail = [](const std::string& cause) { return Error(cause).add_context("isolated profile browser launch failed"); };

  std::error_code ec;
  stdfs::create_directories(options.user_data_dir, ec);
  if (ec) throw fail(fmt::format("failed to create {}: {}", options.user_data_dir.string(), ec.message()));
  // A stale announcement from an earlier run must not be mistaken for this one.
  stdfs::remove(options.user_data_dir / "DevToolsActivePort", ec);
  clear_stale_profile_lock(options.user_data_dir);

  std::vector<std::string> args = {
      options.executable.string(),
      "--remote-debugging-port=0",
      "--remote-debugging-address=127.0.0.1",
      "--user-data-dir=" + options.user_data_dir.string(),
      "--no-first-run",
      "--no-default-browser-check",
  };
  // Chromium refuses to run as root with its sandbox on.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  // Without any display a windowed browser cannot start at all.
  if (!display_available()) args.emplace_back("--headless=new");
  for (const std::string& extra : options.extra_args) args.push_back(extra);
  args.emplace_back("about:blank");

  pid_t pid;
  try {
    pid = spawn_detached(args, platform::environment_without_secrets());
  } catch (const Error& e) {
    throw fail(e.what());
  }
  // Its memory, command line and profile (cookies, the signed-in sessions)
  // are out of the agent's file tool's reach.
  secrets::protect_process(pid);
  secrets::protect_path(options.user_data_dir, secrets::Protection::BrowserProfile);
  log->info("launched managed browser pid={} executable={} user_data_dir={}", pid, options.executable.string(),
            options.user_data_dir.string());

  for (;;) {
    if (auto port = read_active_port(options.user_data_dir)) return LaunchedBrowser{pid, *port};
    if (!process_alive(pid)) {
      // Chromium hands its arguments to a running instance of the same
      // profile and exits; that instance has no debugging port for us.
      const auto lock = read_profile_lock(options.user_data_dir);
      if (lock && !is_stale(*lock)) throw Error(profile_lock_cause(options.user_data_dir));
      throw fail(fmt::format("the browser {} exited before it opened its debugging port", options.executable.string()));
    }
    if (options.deadline.expired()) {
      terminate_launch(pid);
      throw fail("the browser did not open its debugging port in time");
    }
    if (!sleep_for(kPortPoll, stop)) {
      terminate_launch(pid);
      throw Cancelled("browser launch cancelled");
    }
  }
}

void open_remote_debugging_page() {
  const stdfs::path executable = find_browser_executable();
  try {
    spawn_detached({executable.string(), "chrome://inspect/#remote-debugging"},
                   platform::environment_without_secrets());
  } catch (Error& e) {
    e.add_context("chrome could not open the remote debugging page");
    throw;
  }
}

}  // namespace norva::runtime
