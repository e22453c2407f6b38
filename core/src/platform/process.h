#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norva::platform {

// The environment variables that hold model-provider API keys. Child
// processes (the shell tool, helpers) never see them unless a caller passes
// an environment of its own.
const std::vector<std::string>& secret_environment_variables();

// The current environment ("NAME=value" entries) minus the secret variables.
std::vector<std::string> environment_without_secrets();

struct ProcessOptions {
  // argv[0] is the program: a path, or a bare name searched on PATH. The
  // arguments reach the program as they are; no shell is involved unless the
  // caller runs "sh -c" itself.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  // "NAME=value" entries; when empty, environment_without_secrets().
  std::optional<std::vector<std::string>> env;
  // Set or replace single variables on top of the environment above.
  std::vector<std::pair<std::string, std::string>> env_overrides;
  // Written to the child's standard input, which is then closed. Without it
  // the child's standard input is /dev/null (run_process) or an open pipe for
  // write_stdin (ChildProcess).
  std::optional<std::string> stdin_data;
  // The child and everything it starts must not outlive this process: it
  // runs under a supervisor (spawn_guarded) that kills its whole process
  // group when this process dies, even by SIGKILL. For the agent's tool
  // commands. The calling thread must outlive the child, as run_process's
  // caller does.
  bool die_with_parent = false;
  // With die_with_parent only: descriptors handed to the program as 3, 4, ...
  // in this order (a status pipe, data a program reads by descriptor number).
  // The caller keeps its own copies and closes them.
  std::vector<int> pass_fds;
  // With die_with_parent only: limits (setrlimit resource, value as soft
  // and hard limit) the program starts with, and the "cgroup.procs" files
  // of control groups (open descriptors) its supervisor joins first, so the
  // program and all it starts stay in those groups.
  std::vector<std::pair<int, std::uint64_t>> resource_limits;
  std::vector<int> join_cgroup_fds;
  // With die_with_parent only: the program's oom_score_adj, written by the
  // process that execs it (no shell of its own in front of it).
  std::optional<int> oom_score_adj;
  // ChildProcess only: standard error is read line by line beside standard
  // output (read_output_line) instead of being kept as a tail in the
  // background, for a caller that must see both streams as they come.
  bool stderr_lines = false;
};

struct ExitStatus {
  int exit_code = -1;         // -1 when ended by a signal
  std::optional<int> signal;  // the signal that ended it
};

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  std::optional<int> signal;
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
  bool cancelled = false;
  // Some output was dropped because a stream passed max_output_bytes.
  bool truncated = false;
  // Why stdin_data could not be written whole (the child closed its input
  // first): the system's text. The run itself goes on: for most children an
  // input left unread is no error, for one that must get it (a secret) it is.
  std::optional<std::string> stdin_error;
};

inline constexpr std::size_t kDefaultMaxOutputBytes = std::size_t{16} << 20;
// Between SIGTERM and SIGKILL when a process group is stopped.
inline constexpr std::chrono::milliseconds kKillGrace{2000};
// How long run_process keeps reading a child's output after the child itself
// has exited.
inline constexpr std::chrono::milliseconds kDrainAfterExit{200};

// Every child starts with descriptors 0 to 2 only: nothing else this process
// has open (browser sockets, server connections, model connections) leaks
// into it.
//
// Runs a child in a process group of its own and collects its output. Both
// pipes are read as data arrives, so a child filling one of them can't block;
// at most max_output_bytes of each stream is kept, the rest is read and
// dropped. At the timeout or when `stop` is requested the whole process group
// (grandchildren included) gets SIGTERM, then SIGKILL after kKillGrace, and
// the child is reaped; the result says timed_out or cancelled. Returns once
// the child has exited and both streams are closed, or kDrainAfterExit after
// the exit when something the child left running in the background (and
// which is left running) still holds a stream open; the timeout and `stop`
// apply only until the child exits. Throws Error
// "failed to start <program>: <reason>" when the child can't be started.
ProcessResult run_process(const ProcessOptions& options, std::chrono::milliseconds timeout,
                          std::stop_token stop, std::size_t max_output_bytes = kDefaultMaxOutputBytes);

// Starts a program and returns as soon as it runs, without waiting for it:
// a process group of its own, standard streams on /dev/null, reaped in the
// background whenever it ends. For openers that may stay running (a browser
// started by xdg-open). Returns its pid. Throws Error
// "failed to start <program>: <reason>" when it can't be started.
// `on_exit`, when given, is called with its exit status on the thread that
// reaps it, once it has ended (which may be after this process's objects are
// gone: it must hold nothing it does not own).
pid_t start_detached(const ProcessOptions& options, std::function<void(const ExitStatus&)> on_exit = {});

// A long-lived child in a process group of its own, talked to over its
// standard input and output. Standard error is collected in the background
// (its last kStderrKeepBytes are kept), or, with `stderr_lines`, read as lines
// beside standard output. The destructor kills the group and reaps the child.
class ChildProcess {
 public:
  enum class Stream { Stdout, Stderr };
  struct OutputLine {
    Stream stream = Stream::Stdout;
    std::string text;  // without its "\n" (and "\r")
  };

  static constexpr std::size_t kStderrKeepBytes = 64 * 1024;
  static constexpr std::size_t kMaxLineBytes = 16u << 20;

  // Throws Error "failed to start <program>: <reason>".
  explicit ChildProcess(const ProcessOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const;

  // The next line of standard output without its "\n" (and "\r"); a last
  // line without a line feed is returned at end of output; nothing once the
  // output has ended. Throws Error "timed out waiting for output of
  // <program>" at the deadline, Cancelled on stop, and Error when a line is
  // longer than kMaxLineBytes.
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

  // With `stderr_lines`: the next line of either stream, in the order they
  // arrive (when both have a line ready, standard output's comes first); a
  // last line without a line feed is returned at the end of its stream;
  // nothing once both streams have ended. Throws like read_line. The lines
  // of standard error also go to stderr_text()'s tail.
  std::optional<OutputLine> read_output_line(std::chrono::steady_clock::time_point deadline,
                                             std::stop_token stop);

  // Throws Error "cannot write to <program>: <reason>" when the child has
  // closed its input or the timeout passes.
  void write_stdin(std::string_view data, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void close_stdin();

  // SIGTERM to the whole group, SIGKILL after kKillGrace, then reaps.
  ExitStatus kill_tree();
  // The exit status once the child has exited, or nothing at the timeout.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
  // What the child has written to standard error so far (the last part).
  std::string stderr_text() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace norva::platform
