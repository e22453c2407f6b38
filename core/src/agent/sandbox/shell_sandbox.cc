#include "agent/sandbox/shell_sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/runs/utf8_text.h"
#include "agent/runs/run_folder.h"
#include "agent/sandbox/after_calls.h"
#include "agent/sandbox/sandbox_filter.h"
#include "agent/sandbox/tool_view.h"
#include "platform/home.h"
#include "platform/process_hardening.h"
#include "util/descriptor.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/stop.h"
#include "util/text.h"

extern char** environ;

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;

// The most of bwrap's own complaint a refusal quotes.
constexpr std::size_t kMaxSandboxReasonChars = 600;

auto sandbox_log() { return log::logger("norva_core::agent::shell"); }

// 0 until read, then 1 + the mode.
std::atomic<int> g_sandbox_mode{0};

std::mutex g_program_mutex;
std::optional<stdfs::path> g_program_for_testing;  // guarded by g_program_mutex

// What bwrap's status documents (one JSON object a line) report: the
// sandbox's child made ("child-pid", written once its namespaces are there,
// before the command starts) and the command's exit ("exit-code", written
// only once the command ran).
struct SandboxStatus {
  bool started = false;
  bool exited = false;
  pid_t child = 0;
};

SandboxStatus sandbox_status(int status_fd, std::string text) {
  char buffer[4096];
  while (text.size() < 64 * 1024) {
    const ssize_t n = ::read(status_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  SandboxStatus status;
  for (const std::string& line : text::split(text, "\n")) {
    const nlohmann::json document = nlohmann::json::parse(line, nullptr, false);
    if (!document.is_object()) continue;
    status.started = status.started || document.contains("child-pid");
    if (const auto it = document.find("child-pid"); it != document.end() && it->is_number_integer()) {
      status.child = it->get<pid_t>();
    }
    status.exited = status.exited || document.contains("exit-code");
  }
  return status;
}

// The sandbox's first process, from bwrap's status as it comes (appended to
// `text`), read until bwrap reported it or the sandbox `ended`; 0 then.
pid_t read_child_pid(int status_fd, std::string& text, const std::atomic<bool>& ended) {
  while (!ended.load()) {
    pollfd ready{status_fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 20);
    if (polled < 0 && errno != EINTR) return 0;
    if (polled <= 0 || (ready.revents & POLLIN) == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(status_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    text.append(buffer, static_cast<std::size_t>(n));
    for (const std::string& line : text::split(text.substr(0, text.rfind('\n') + 1), "\n")) {
      const nlohmann::json document = nlohmann::json::parse(line, nullptr, false);
      if (!document.is_object()) continue;
      if (const auto it = document.find("child-pid"); it != document.end() && it->is_number_integer()) {
        return it->get<pid_t>();
      }
    }
    if (text.size() > 64 * 1024) return 0;
  }
  return 0;
}

// Waits, a moment at most, until no process of the sandbox can write any
// more: its first process (the init of its pid namespace) is gone or a
// zombie, or it is exiting with no child left. Every other process of the
// namespace descends from that init (orphans are handed to it), so an init
// that exits with no child leaves none behind; waiting for it to become a
// zombie would wait out the kernel's teardown of the sandbox's mounts as
// well, tens of milliseconds a call. A time-out ends bwrap, and its child
// follows it a moment later.
void wait_until_sandbox_gone(pid_t child) {
  if (child <= 0) return;
  constexpr unsigned long kProcessExiting = 0x4;  // PF_EXITING
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string stat;
    try {
      stat = fs::read_file(fmt::format("/proc/{}/stat", child));
    } catch (const std::exception&) {
      return;
    }
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X') {
      return;
    }
    // After ") ": state, ppid, pgrp, session, tty, tpgid, flags.
    const std::vector<std::string> fields = text::split(stat.substr(close + 2), " ");
    unsigned long flags = 0;
    if (fields.size() > 6) flags = std::strtoul(fields[6].c_str(), nullptr, 10);
    if ((flags & kProcessExiting) != 0) {
      // Unreadable (gone meanwhile, or not ours to read): the next look at
      // its state decides.
      try {
        if (text::trim_ascii(fs::read_file(fmt::format("/proc/{}/task/{}/children", child, child))).empty()) return;
      } catch (const std::exception&) {
      }
    }
    ::usleep(2000);
  }
}

std::string memory_text(std::uint64_t bytes) {
  if (bytes % (std::uint64_t{1} << 30) == 0) return fmt::format("{} GiB", bytes >> 30);
  return fmt::format("{} MiB", bytes >> 20);
}

// The install hint goes only with what it mends: no bwrap, or namespaces
// the kernel refuses. Any other failure (a working folder that is gone, a
// mount that failed) is shown as bwrap said it.
Error sandbox_unavailable(std::string_view reason, bool hint = true) {
  if (!hint) return Error(fmt::format("shell commands run in a bubblewrap sandbox, which {}", reason));
  return Error(fmt::format("shell commands run in a bubblewrap sandbox, which {}; install the package bubblewrap "
                           "(scripts/install-deps.sh does) or allow user namespaces",
                           reason));
}

bool namespaces_refused(std::string_view said) {
  const std::string lower = text::to_lower_ascii(said);
  return lower.find("namespace") != std::string::npos || lower.find("uid map") != std::string::npos ||
         lower.find("gid map") != std::string::npos;
}

// What bwrap said when it gave up, or how it ended.
std::string sandbox_failure_reason(const platform::ProcessResult& result) {
  std::string said(utf8::trim(utf8::to_valid_lossy(result.stderr_text)));
  if (said.empty()) {
    return result.signal ? fmt::format("ended by signal {} before the command ran", *result.signal)
                         : fmt::format("exited with code {} before the command ran", result.exit_code);
  }
  if (utf8::char_count(said) > kMaxSandboxReasonChars) {
    said = std::string(utf8::take_chars(said, kMaxSandboxReasonChars)) + "\u2026";
  }
  return "could not be set up (" + said + ")";
}

// The arguments after the program name: bwrap's options, then "--", "sh",
// "-c" and the command. bwrap writes its status to descriptor `status_fd`,
// reads the system-call filter (agent/sandbox/sandbox_filter.h) from
// `filter_fd` and, with a `block_fd` (else -1), starts the command only once
// that descriptor has data.
std::vector<std::string> sandbox_invocation(const std::string& command, const ToolView& view, int status_fd,
                                            int filter_fd, int block_fd) {
  std::vector<std::string> a;
  auto add = [&](std::initializer_list<std::string> items) { a.insert(a.end(), items); };
  // Its status tells a sandbox that never started from the command's own
  // failure, and a sandbox ended while the command ran from one that could
  // not start.
  add({"--json-status-fd", std::to_string(status_fd)});
  if (block_fd >= 0) add({"--block-fd", std::to_string(block_fd)});
  // No network but the namespace's own loopback: norva's server, the
  // browser's DevTools port and every other address are out of reach. The
  // pid namespace hides norva's processes (and the environment and command
  // lines in their /proc) and ends whatever the command left running.
  add({"--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-net"});
  // Killed with norva's supervisor; no terminal to push input into; and no
  // capabilities, also when norva runs as root (which could otherwise
  // unmount the masks).
  add({"--die-with-parent", "--new-session", "--cap-drop", "ALL"});
  // No Unix socket but a socketpair: a path socket the masks leave in sight
  // (a browser's singleton under its TMPDIR, an agent in the home) would
  // hand a command what the namespaces keep from it.
  add({"--seccomp", std::to_string(filter_fd)});
  // What a command sees (agent/sandbox/tool_view.h): the view's mounts in
  // their order.
  for (const ToolMount& m : view.mounts) {
    const std::string destination = m.destination.string();
    switch (m.kind) {
      case MountKind::ReadOnly: add({"--ro-bind", m.source.string(), destination}); break;
      case MountKind::Writable: add({"--bind", m.source.string(), destination}); break;
      case MountKind::Private:
        if (m.size_bytes > 0) add({"--size", std::to_string(m.size_bytes)});
        if (m.perms >= 0) add({"--perms", fmt::format("{:04o}", m.perms)});
        add({"--tmpfs", destination});
        break;
      case MountKind::Folder: add({"--dir", destination}); break;
      case MountKind::Symlink: add({"--symlink", m.source.string(), destination}); break;
      case MountKind::MaskFile: add({"--ro-bind", m.source.string(), destination}); break;
      case MountKind::MaskFolder:
        if (m.source.empty()) {
          add({"--tmpfs", destination});
        } else {
          add({"--ro-bind", m.source.string(), destination});
        }
        break;
      case MountKind::Proc: add({"--proc", destination}); break;
      case MountKind::Dev: add({"--dev", destination}); break;
      case MountKind::RemountRo: add({"--remount-ro", destination}); break;
    }
  }
  add({"--chdir", view.workdir.string(), "--", "sh", "-c", command});
  return a;
}

// The person's name and email as their git configuration gives them
// (~/.gitconfig over $XDG_CONFIG_HOME/git/config), and nothing else of it:
// the rest can hold credential helpers and tokens in URLs.
struct GitIdentity {
  std::string name;
  std::string email;
};

GitIdentity git_identity() {
  GitIdentity out;
  const std::optional<stdfs::path> home = platform::home_dir();
  if (!home) return out;
  std::vector<stdfs::path> files;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  files.push_back((config != nullptr && stdfs::path(config).is_absolute() ? stdfs::path(config) : *home / ".config") /
                  "git" / "config");
  files.push_back(*home / ".gitconfig");
  for (const stdfs::path& file : files) {
    std::ifstream in(file);
    std::string line;
    bool in_user = false;
    for (int lines = 0; lines < 5000 && std::getline(in, line); ++lines) {
      const std::string trimmed(text::trim_ascii(line));
      if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') continue;
      if (trimmed[0] == '[') {
        in_user = text::equals_ignore_case(text::trim_ascii(trimmed.substr(1, trimmed.find(']') - 1)), "user");
        continue;
      }
      const std::size_t equals = trimmed.find('=');
      if (!in_user || equals == std::string::npos) continue;
      const std::string key = text::to_lower_ascii(text::trim_ascii(trimmed.substr(0, equals)));
      std::string value(text::trim_ascii(trimmed.substr(equals + 1)));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (value.find_first_of("\n\r") != std::string::npos || value.size() > 200) continue;
      if (key == "name") out.name = value;
      if (key == "email") out.email = value;
    }
  }
  return out;
}

// The whole environment of a sandboxed command: PATH, HOME, USER, LOGNAME,
// LANG, LANGUAGE, LC_* and TZ as norva has them, TMPDIR=/tmp,
// SHELL=/bin/sh, and the person's git name and email as git's author and
// committer (the home a command sees holds no git configuration).
std::vector<std::string> sandbox_environment() {
  std::vector<std::string> env;
  const GitIdentity git = git_identity();
  if (!git.name.empty()) {
    env.push_back("GIT_AUTHOR_NAME=" + git.name);
    env.push_back("GIT_COMMITTER_NAME=" + git.name);
  }
  if (!git.email.empty()) {
    env.push_back("GIT_AUTHOR_EMAIL=" + git.email);
    env.push_back("GIT_COMMITTER_EMAIL=" + git.email);
  }
  bool has_home = false;
  bool has_path = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool kept = name == "PATH" || name == "HOME" || name == "USER" || name == "LOGNAME" || name == "LANG" ||
                      name == "LANGUAGE" || name == "TZ" || name.starts_with("LC_");
    if (!kept || name.size() == entry.size()) continue;
    has_home = has_home || name == "HOME";
    has_path = has_path || name == "PATH";
    env.emplace_back(entry);
  }
  if (!has_home) {
    if (const auto home = platform::home_dir()) env.push_back("HOME=" + home->string());
  }
  if (!has_path) env.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
  env.emplace_back("TMPDIR=/tmp");
  env.emplace_back("SHELL=/bin/sh");
  return env;
}

// The prefix that runs the sandbox in a transient systemd scope, where one
// can be had: asked for once, with `true`, so that a manager that is there
// but refuses never stands between a command and its run.
std::vector<std::string> usable_scope_command() {
  static const ScopeHost host = probe_scope_host();
  static const bool usable = [] {
    std::vector<std::string> command = sandbox_scope_command(host, sandbox_bound_values());
    if (command.empty()) return false;
    platform::ProcessOptions probe;
    probe.argv = command;
    probe.argv.emplace_back("/bin/true");
    try {
      if (platform::run_process(probe, std::chrono::seconds(10), kNoStop).exit_code == 0) return true;
    } catch (const Error&) {
    }
    sandbox_log()->warn("shell sandbox: {} could not make a transient scope; commands are bounded without one",
                        command.front());
    return false;
  }();
  if (!usable) return {};
  return sandbox_scope_command(host, sandbox_bound_values());
}

}  // namespace

std::vector<std::string> sandbox_line_for_bench(const ToolView& view, const std::string& command, bool with_filter) {
  std::vector<std::string> line = {bubblewrap_program().value_or("/usr/bin/bwrap")};
  std::vector<std::string> args = sandbox_invocation(command, view, 3, 4, -1);
  if (!with_filter) {
    const auto at = std::find(args.begin(), args.end(), "--seccomp");
    if (at != args.end()) args.erase(at, at + 2);
  }
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

SandboxSight::SandboxSight(const ToolView& view) {
  const std::optional<std::string> bwrap = bubblewrap_program();
  if (!bwrap) throw sandbox_unavailable("was not found (no /usr/bin/bwrap, no bwrap program on PATH)");
  constexpr int kStatusFd = 3;
  constexpr int kFilterFd = 4;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw Error(fmt::format("failed to start {}: {}", *bwrap, std::generic_category().message(errno)));
  }
  fs::UniqueFd status_read(ends[0]);
  fs::UniqueFd status_write(ends[1]);
  fs::UniqueFd filter(sandbox_syscall_filter_fd());
  platform::ProcessOptions options;
  options.argv.push_back(*bwrap);
  // A line once the sandbox is set up, then a wait for the end of its input.
  for (std::string& arg : sandbox_invocation("echo; read -r line", view, kStatusFd, kFilterFd, -1)) {
    options.argv.push_back(std::move(arg));
  }
  options.env = sandbox_environment();
  options.die_with_parent = true;
  options.pass_fds = {status_write.get(), filter.get()};
  child_ = std::make_unique<platform::ChildProcess>(options);
  status_write.reset();
  filter.reset();
  std::optional<std::string> ready;
  try {
    ready = child_->read_line(std::chrono::steady_clock::now() + std::chrono::seconds(30), kNoStop);
  } catch (const Error&) {
  }
  if (!ready) {
    platform::ProcessResult failed;
    if (const std::optional<platform::ExitStatus> status = child_->wait(std::chrono::seconds(5))) {
      failed.exit_code = status->exit_code;
      failed.signal = status->signal;
    }
    failed.stderr_text = child_->stderr_text();
    throw sandbox_unavailable(sandbox_failure_reason(failed), namespaces_refused(failed.stderr_text));
  }
  // bwrap names its first process before it sets the sandbox up; by the
  // ready line it has.
  ::fcntl(status_read.get(), F_SETFL, O_NONBLOCK);
  pid_ = sandbox_status(status_read.get(), {}).child;
  if (pid_ <= 0) throw sandbox_unavailable("did not name its first process");
}

SandboxSight::~SandboxSight() {
  if (!child_) return;
  child_->close_stdin();
  // The shell ends at once; bwrap with it once the kernel has taken the
  // sandbox's mounts down, which the answer does not wait for.
  after_the_answer([child = std::shared_ptr<platform::ChildProcess>(std::move(child_))](std::stop_token stop) {
    for (int i = 0; i < 100 && !stop.stop_requested(); ++i) {
      if (child->wait(std::chrono::milliseconds(50))) return;
    }
  });
}

bool SandboxSight::ended() const { return !child_ || child_->wait(std::chrono::milliseconds(0)).has_value(); }

struct MountedPaths {
  struct Identity {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;  // 0: nothing there
    bool operator==(const Identity&) const = default;
  };
  std::vector<Identity> paths;
  bool operator==(const MountedPaths&) const = default;
};

namespace {

// The machine's paths a sandbox of `view` is mounted from and over, with
// what is at each now (not followed: a link is itself).
MountedPaths mounted_paths(const ToolView& view) {
  MountedPaths out;
  const auto note = [&](const stdfs::path& path) {
    struct stat st {};
    MountedPaths::Identity id{path.native()};
    if (::lstat(path.c_str(), &st) == 0) {
      id.dev = st.st_dev;
      id.ino = st.st_ino;
    }
    out.paths.push_back(std::move(id));
  };
  for (const ToolMount& mount : view.mounts) {
    switch (mount.kind) {
      case MountKind::ReadOnly:
      case MountKind::Writable:
        note(mount.source);
        note(mount.destination);
        break;
      case MountKind::Private:
      case MountKind::MaskFile:
      case MountKind::MaskFolder: note(mount.destination); break;
      case MountKind::Folder:
      case MountKind::Symlink:
      case MountKind::Proc:
      case MountKind::Dev:
      case MountKind::RemountRo: break;
    }
  }
  note(view.empty_file);
  note(view.empty_folder);
  return out;
}

struct KeptRoot {
  std::vector<std::string> line;
  std::shared_ptr<const MountedPaths> paths;
  std::unique_ptr<SandboxSight> sight;
  fs::UniqueFd root;
};

std::mutex g_roots_mutex;
// A read's sandbox and the one before it (two runs reading by turns); the
// rest are ended. Never destroyed: at exit the sandboxes end with norva.
std::vector<KeptRoot>& g_roots = *new std::vector<KeptRoot>;  // guarded by g_roots_mutex

constexpr std::size_t kKeptRoots = 2;

}  // namespace

bool SandboxRoot::holds() const {
  for (const MountedPaths::Identity& id : paths_->paths) {
    struct stat st {};
    const bool there = ::lstat(id.path.c_str(), &st) == 0;
    if (there ? (st.st_dev != id.dev || st.st_ino != id.ino) : id.ino != 0) return false;
  }
  return true;
}

SandboxRoot sandbox_root(const ToolView& view) {
  std::vector<std::string> line = sandbox_invocation("echo; read -r line", view, 3, 4, -1);
  // Noted before the sandbox is made: a path changed while it is made is
  // seen by holds() after the open, and by the next read.
  auto paths = std::make_shared<const MountedPaths>(mounted_paths(view));
  std::lock_guard lock(g_roots_mutex);
  const auto kept = std::find_if(g_roots.begin(), g_roots.end(), [&](const KeptRoot& k) { return k.line == line; });
  if (kept != g_roots.end()) {
    if (*kept->paths == *paths && !kept->sight->ended()) {
      SandboxRoot out;
      out.fd_ = fs::UniqueFd(::fcntl(kept->root.get(), F_DUPFD_CLOEXEC, 0));
      out.paths_ = kept->paths;
      if (out.fd_.get() >= 0) {
        std::rotate(g_roots.begin(), kept, kept + 1);  // the latest first
        return out;
      }
    }
    g_roots.erase(kept);  // ended after the answer
  }
  auto sight = std::make_unique<SandboxSight>(view);
  fs::UniqueFd root(::open(fmt::format("/proc/{}/root", sight->pid()).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    throw sandbox_unavailable(fmt::format("could not be opened ({})", std::generic_category().message(errno)));
  }
  SandboxRoot out;
  out.fd_ = fs::UniqueFd(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
  if (out.fd_.get() < 0) throw Error(fmt::format("cannot open the sandbox: {}", std::generic_category().message(errno)));
  out.paths_ = paths;
  g_roots.insert(g_roots.begin(), KeptRoot{std::move(line), std::move(paths), std::move(sight), std::move(root)});
  if (g_roots.size() > kKeptRoots) g_roots.resize(kKeptRoots);
  return out;
}

void end_kept_sandbox_roots() {
  std::vector<KeptRoot> ended;
  {
    std::lock_guard lock(g_roots_mutex);
    ended.swap(g_roots);
  }
}

ShellSandboxMode configure_shell_sandbox() {
  const char* value = std::getenv("NORVA_SHELL_SANDBOX");
  const bool off = value != nullptr && text::equals_ignore_case(text::trim_ascii(value), "off");
  const ShellSandboxMode mode = off ? ShellSandboxMode::Off : ShellSandboxMode::On;
  g_sandbox_mode.store(1 + static_cast<int>(mode));
  if (!off) bubblewrap_program();  // found at start
  if (off) {
    sandbox_log()->warn(
        "shell sandbox is off (NORVA_SHELL_SANDBOX=off): the agent's shell commands run unconfined, with the "
        "network, norva's home and the user's files in reach");
  }
  return mode;
}

ShellSandboxMode shell_sandbox_mode() {
  const int stored = g_sandbox_mode.load();
  if (stored == 0) return configure_shell_sandbox();
  return static_cast<ShellSandboxMode>(stored - 1);
}

std::vector<stdfs::path> sandbox_writable_dirs(const stdfs::path& run_dir) {
  if (run_dir.empty()) return {};
  std::error_code ec;
  const stdfs::path run = stdfs::canonical(run_dir, ec);
  if (ec || !stdfs::is_directory(run, ec)) return {};
  const stdfs::path parent = run.parent_path();
  for (const char* record : {"conversation.json", "session.json"}) {
    if (parent != run && stdfs::is_regular_file(parent / record, ec)) return {parent};
  }
  return {run};
}

std::optional<std::string> bubblewrap_program() {
  {
    std::lock_guard lock(g_program_mutex);
    if (g_program_for_testing) {
      std::error_code ec;
      if (!stdfs::is_regular_file(*g_program_for_testing, ec)) return std::nullopt;
      return g_program_for_testing->string();
    }
  }
  // Found once, by an absolute path: what PATH holds later (or a folder
  // on it a command could write) changes nothing.
  static const std::optional<std::string> found = []() -> std::optional<std::string> {
    auto usable = [](const stdfs::path& candidate) {
      struct stat st {};
      return candidate.is_absolute() && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
             ::access(candidate.c_str(), X_OK) == 0;
    };
    if (usable("/usr/bin/bwrap")) return "/usr/bin/bwrap";
    const char* path = std::getenv("PATH");
    for (const std::string& dir : text::split(path != nullptr ? path : "", ":")) {
      if (!dir.empty() && usable(stdfs::path(dir) / "bwrap")) return (stdfs::path(dir) / "bwrap").string();
    }
    return std::nullopt;
  }();
  return found;
}

void set_bubblewrap_program_for_testing(std::optional<stdfs::path> program) {
  std::lock_guard lock(g_program_mutex);
  g_program_for_testing = std::move(program);
}

platform::ProcessResult run_sandboxed(const std::string& command, const ToolView& view,
                                      std::chrono::milliseconds timeout,
                                      std::stop_token stop, std::size_t max_output_bytes,
                                      const std::function<void()>& before_command) {
  const std::optional<std::string> bwrap = bubblewrap_program();
  if (!bwrap) throw sandbox_unavailable("was not found (no /usr/bin/bwrap, no bwrap program on PATH)");

  const SandboxGroups groups;
  bool processes_bounded = groups.bounds_processes();
  bool memory_bounded = groups.bounds_memory();
  const std::vector<std::string> scope =
      processes_bounded && memory_bounded ? std::vector<std::string>{} : usable_scope_command();
  if (!scope.empty()) processes_bounded = memory_bounded = true;
  // Without a group, a user's command gets its process bound once bwrap made
  // its first process, before the command starts (set_sandbox_process_bound):
  // root is exempt from RLIMIT_NPROC, and a group bounds the processes anyway.
  const bool bound_inside = !processes_bounded && ::getuid() != 0;

  constexpr int kStatusFd = 3;
  constexpr int kFilterFd = 4;
  const bool blocked = before_command || bound_inside;
  const int block_fd = blocked ? kFilterFd + 1 : -1;
  const std::vector<std::string> invocation = sandbox_invocation(command, view, kStatusFd, kFilterFd, block_fd);
  const auto make_pipe = [&](fs::UniqueFd& read_end, fs::UniqueFd& write_end) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      throw Error(fmt::format("failed to start {}: {}", *bwrap, std::generic_category().message(errno)));
    }
    read_end = fs::UniqueFd(ends[0]);
    write_end = fs::UniqueFd(ends[1]);
  };
  fs::UniqueFd status_read, status_write, block_read, block_write;
  make_pipe(status_read, status_write);
  if (blocked) make_pipe(block_read, block_write);
  fs::UniqueFd filter(sandbox_syscall_filter_fd());

  platform::ProcessOptions options;
  options.argv.push_back(*bwrap);
  options.argv.insert(options.argv.end(), invocation.begin(), invocation.end());
  // bwrap passes its own environment on, and shows it as /proc/1/environ:
  // it gets the allow-list alone.
  options.env = sandbox_environment();
  options.die_with_parent = true;
  options.pass_fds.push_back(status_write.get());
  options.pass_fds.push_back(filter.get());
  if (blocked) options.pass_fds.push_back(block_read.get());
  if (!scope.empty()) {
    // The scope bounds both; the process leaves any group it joined for it.
    // systemd-run finds the manager by the session's variables, which the
    // command does not get.
    std::vector<std::string> unset;
    for (const char* name : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
      if (const char* value = std::getenv(name); value != nullptr) {
        options.env->push_back(fmt::format("{}={}", name, value));
        unset.insert(unset.end(), {"--unsetenv", name});
      }
    }
    options.argv.insert(options.argv.begin() + 1, unset.begin(), unset.end());
    options.argv.insert(options.argv.begin(), scope.begin(), scope.end());
  } else {
    options.join_cgroup_fds = groups.procs_fds();
  }
  options.resource_limits = sandbox_limits(memory_bounded);
  // Short of memory the kernel ends the sandbox's processes first.
  options.oom_score_adj = kSandboxOomScoreAdj;
  if (!processes_bounded && ::getuid() == 0) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      sandbox_log()->warn("shell sandbox: no pids control group could be made; as root a command's processes are "
                          "bounded by its time-out only");
    });
  }
  if (!memory_bounded) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      sandbox_log()->warn(
          "shell sandbox: no memory control group or systemd scope could be had; a command's memory is bounded per "
          "process, not for all its processes together: each process's address space, shared mappings included, "
          "to {} MiB (RLIMIT_AS), /tmp and /dev/shm capped, System V shared memory refused, and its processes "
          "are the first the kernel ends when memory runs short (oom_score_adj {})",
          sandbox_bound_values().memory_bytes >> 20, kSandboxOomScoreAdj);
    });
  }

  // What must come before the command runs while bwrap sets the sandbox up;
  // the command starts once it is done (a byte on the block descriptor).
  // norva keeps the read end open too, so the write never meets a closed
  // pipe, and the byte goes even when the work failed.
  std::jthread before;
  std::atomic<bool> ended{false};
  std::string early_status;  // what the thread read of the status before the command started
  if (blocked) {
    before = std::jthread([&] {
      if (bound_inside) {
        const pid_t child = read_child_pid(status_read.get(), early_status, ended);
        if (child > 0 && !set_sandbox_process_bound(child)) {
          sandbox_log()->warn("shell sandbox: the process bound could not be set on the sandbox ({})",
                              std::generic_category().message(errno));
        }
      }
      if (before_command) {
        try {
          before_command();
        } catch (const std::exception& e) {
          sandbox_log()->warn("shell sandbox: the work before a command failed: {}", e.what());
        }
      }
      const char go = 1;
      while (::write(block_write.get(), &go, 1) < 0 && errno == EINTR) {
      }
    });
  }
  const std::uint64_t oom_before = groups.oom_kills();
  platform::ProcessResult result = platform::run_process(options, timeout, std::move(stop), max_output_bytes);
  ended = true;
  if (before.joinable()) before.join();
  status_write.reset();
  ::fcntl(status_read.get(), F_SETFL, O_NONBLOCK);
  const SandboxStatus status = sandbox_status(status_read.get(), std::move(early_status));
  wait_until_sandbox_gone(status.child);
  const auto told = [&](std::string_view note) {
    result.stderr_text += fmt::format("{}{}\n", result.stderr_text.empty() || result.stderr_text.ends_with('\n') ? "" : "\n",
                                      note);
  };
  if (!result.cancelled && groups.oom_kills() > oom_before) {
    // The memory group's OOM killer ended a process of the command: told as
    // the kill it was, whatever exit code the command's shell made of it.
    told(fmt::format("[the command was ended by signal {} while it ran; memory ran short: its processes passed "
                     "their bound of {} together]",
                     SIGKILL, memory_text(sandbox_bound_values().memory_bytes)));
    return result;
  }
  if (result.timed_out || result.cancelled || status.exited) return result;
  if (status.started && result.signal) {
    // The sandbox was ended from outside while the command ran (the kernel
    // short of memory ends the biggest, bwrap with it): told as it was, not
    // as a sandbox that could not start.
    const int signal = *result.signal;
    told(fmt::format("[the command was ended by signal {} while it ran{}]", signal,
                     signal == SIGKILL ? "; memory may have run short" : ""));
    result.exit_code = 128 + signal;
    return result;
  }
  throw sandbox_unavailable(sandbox_failure_reason(result), namespaces_refused(result.stderr_text));
}

}  // namespace norva::agent
