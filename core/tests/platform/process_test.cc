#include "platform/process.h"

#include <sys/socket.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process_hardening.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/error.h"
#include "util/stop.h"

namespace norva::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

ProcessOptions sh(const std::string& script, std::vector<std::string> args = {}) {
  ProcessOptions o;
  o.argv = {"sh", "-c", script, "sh"};
  for (auto& a : args) o.argv.push_back(std::move(a));
  return o;
}

// True once the pid no longer names a live process (gone, or a zombie
// waiting for a reaper that is not us). Bounded: gives up after 10 s.
bool process_gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    auto close_paren = line.rfind(')');
    if (close_paren != std::string::npos && line.substr(close_paren + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // an unfinished last line
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(RunProcessTest, ExitCodesSignalsAndSeparateStreams) {
  const struct {
    const char* name;
    ProcessOptions options;
    int exit_code;
    std::optional<int> signal;
    const char* out;
    const char* err;
  } kCases[] = {
      {"both streams and a code", sh("echo out; echo err >&2; exit 3"), 3, std::nullopt, "out\n", "err\n"},
      {"silent success", sh("true"), 0, std::nullopt, "", ""},
      {"killed by a signal", sh("kill -KILL $$"), -1, SIGKILL, "", ""},
      {"arguments pass unchanged", sh("printf '%s|' \"$@\"", {"a b", "$HOME", "'\"", ""}), 0, std::nullopt,
       "a b|$HOME|'\"||", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run_process(c.options, 30s, kNoStop);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(r.stderr_text, c.err);
    EXPECT_FALSE(r.timed_out || r.cancelled || r.truncated);
  }
}

// A child under the supervisor that kills it with this process reports, and
// is stopped, like a plain one.
TEST(RunProcessTest, AGuardedChildBehavesLikeAPlainOne) {
  const struct {
    const char* name;
    ProcessOptions options;
    int exit_code;
    std::optional<int> signal;
    const char* out;
  } kCases[] = {
      {"streams and a code", sh("echo out; echo err >&2; exit 3"), 3, std::nullopt, "out\n"},
      {"killed by a signal", sh("kill -KILL $$"), -1, SIGKILL, ""},
      {"environment and input", [] {
         ProcessOptions o = sh("read line; printf '%s:%s' \"$line\" \"$EXTRA\"");
         o.stdin_data = "in\n";
         o.env_overrides = {{"EXTRA", "x"}};
         return o;
       }(), 0, std::nullopt, "in:x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options = c.options;
    options.die_with_parent = true;
    ProcessResult r = run_process(options, 30s, kNoStop);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.stdout_text, c.out);
  }

  ProcessOptions group = sh("sleep 300 & echo $!; sleep 300");
  group.die_with_parent = true;
  ProcessResult timed_out = run_process(group, 300ms, kNoStop);
  EXPECT_TRUE(timed_out.timed_out);
  EXPECT_TRUE(process_gone(std::stoi(timed_out.stdout_text)));

  testing::TempDir dir;
  ProcessOptions pwd;
  pwd.argv = {"pwd"};
  pwd.cwd = dir.path();
  pwd.die_with_parent = true;
  EXPECT_EQ(run_process(pwd, 30s, kNoStop).stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");
  pwd.cwd = dir.path() / "gone";
  EXPECT_THAT([&] { run_process(pwd, 30s, kNoStop); },
              ThrowsMessage<Error>(StrEq("failed to start pwd: No such file or directory")));
  ProcessOptions missing;
  missing.argv = {"no-such-program-anywhere"};
  missing.die_with_parent = true;
  EXPECT_THAT([&] { run_process(missing, 30s, kNoStop); },
              ThrowsMessage<Error>(StrEq("failed to start no-such-program-anywhere: No such file or directory")));
}

TEST(RunProcessTest, ChildrenInheritNoDescriptorAboveTwo) {
  // Descriptors this process holds without close-on-exec, as a library's
  // socket or an inherited file would be.
  const int file = ::open("/dev/null", O_RDONLY);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int high = ::fcntl(file, F_DUPFD, 700);
  ASSERT_GE(high, 700);
  for (const bool guarded : {false, true}) {
    SCOPED_TRACE(guarded ? "guarded" : "plain");
    ProcessOptions list = sh("ls /proc/$$/fd");
    list.die_with_parent = guarded;
    EXPECT_EQ(run_process(list, 30s, kNoStop).stdout_text, "0\n1\n2\n");
  }
  ChildProcess child(sh("ls /proc/$$/fd"));
  std::string listed;
  while (auto line = child.read_line(std::chrono::steady_clock::now() + 10s, kNoStop)) listed += *line + " ";
  EXPECT_EQ(listed, "0 1 2 ");
  for (int fd : {file, pair[0], pair[1], high}) ::close(fd);
}

TEST(RunProcessTest, PassedDescriptorsArriveAsThreeFourInOrder) {
  int first[2];
  int second[2];
  ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
  // Given in the reverse order of their numbers, so a move into place must
  // not overwrite one still to be moved. The shell lists its descriptors with
  // a plain command: in a pipeline it would hold the pipe's two ends itself
  // until both sides had started, and `ls` could see them.
  ProcessOptions options = sh("ls /proc/$$/fd; echo to-3 >&3; echo to-4 >&4");
  options.die_with_parent = true;
  options.pass_fds = {second[1], first[1]};
  EXPECT_EQ(run_process(options, 30s, kNoStop).stdout_text, "0\n1\n2\n3\n4\n");
  ::close(first[1]);
  ::close(second[1]);
  const auto read_all = [](int fd) {
    std::string out;
    char buffer[64];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  };
  EXPECT_EQ(read_all(second[0]), "to-3\n");
  EXPECT_EQ(read_all(first[0]), "to-4\n");

  options.die_with_parent = false;
  EXPECT_THAT([&] { run_process(options, 30s, kNoStop); },
              ThrowsMessage<Error>(StrEq("failed to start sh: descriptors are passed only to a supervised child")));
}

// Limits reach the program, not its supervisor or this process; one the
// kernel refuses fails the start.
TEST(RunProcessTest, AGuardedChildStartsWithTheGivenLimits) {
  ProcessOptions options = sh("ulimit -n; ulimit -f");
  options.die_with_parent = true;
  options.resource_limits = {{RLIMIT_NOFILE, 64}, {RLIMIT_FSIZE, 8 * 512}};
  EXPECT_EQ(run_process(options, 30s, kNoStop).stdout_text, "64\n8\n");
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  EXPECT_NE(own.rlim_cur, 64u);

  // More descriptors than the kernel allows anyone, root too.
  std::uint64_t nr_open = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
  ASSERT_GT(nr_open, 0u);
  options.resource_limits = {{RLIMIT_NOFILE, nr_open + 1}};
  EXPECT_THAT([&] { run_process(options, 30s, kNoStop); },
              ThrowsMessage<Error>(StrEq("failed to start sh: Operation not permitted")));
  options.die_with_parent = false;
  EXPECT_THAT([&] { run_process(options, 30s, kNoStop); },
              ThrowsMessage<Error>(StrEq("failed to start sh: limits and groups are set only for a supervised child")));
}

// norva killed with SIGKILL takes its tool commands with it: the whole
// group, not only the shell it started.
TEST(RunProcessTest, AGuardedChildsGroupDiesWithItsParentProcess) {
  testing::TempDir dir;
  const auto pids = dir.path() / "pids";
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ProcessOptions options = sh("sleep 61 & echo $! > \"$1\"; echo $$ >> \"$1\"; sleep 62", {pids.string()});
    options.die_with_parent = true;
    try {
      run_process(options, 120s, kNoStop);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  std::vector<pid_t> started;
  for (int i = 0; i < 1000 && started.size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
    started.clear();
    for (const auto& line : text_lines(fs::read_file_if_exists(pids).value_or(""))) started.push_back(std::stoi(line));
  }
  ASSERT_EQ(started.size(), 2u);
  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  int status = 0;
  ::waitpid(parent, &status, 0);
  const auto killed = std::chrono::steady_clock::now();
  for (const pid_t pid : started) {
    EXPECT_TRUE(process_gone(pid)) << pid;
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s) << pid;
  }
}

TEST(RunProcessTest, InputAndOutputLargerThanPipesDoNotDeadlock) {
  ProcessOptions cat;
  cat.argv = {"cat"};
  cat.stdin_data = std::string(4 << 20, 'i');
  ProcessResult r = run_process(cat, 60s, kNoStop);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text.size(), 4u << 20);
  EXPECT_EQ(r.stdin_error, std::nullopt);

  // A child that closes its input unread still runs to its end; the input it
  // never took is reported, not dropped in silence.
  ProcessOptions closer = sh("exec 0<&-; echo closed");
  closer.stdin_data = std::string(1 << 20, 'i');
  ProcessResult unread = run_process(closer, 60s, kNoStop);
  EXPECT_EQ(unread.exit_code, 0);
  EXPECT_EQ(unread.stdout_text, "closed\n");
  EXPECT_EQ(unread.stdin_error, "Broken pipe");

  // Floods both streams at once; each is kept to the limit, the rest drained
  // so the child is never blocked or killed by a broken pipe.
  ProcessResult big = run_process(sh("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; echo done >&2"), 60s,
                                  {}, 1000);
  EXPECT_EQ(big.exit_code, 0);
  EXPECT_EQ(big.stdout_text.size(), 1000u);
  EXPECT_EQ(big.stderr_text.size(), 1000u);
  EXPECT_TRUE(big.truncated);
}

TEST(RunProcessTest, TimeoutKillsTheWholeProcessGroup) {
  // The background sleep holds stdout open, so only killing the group ends it.
  ProcessResult r = run_process(sh("sleep 300 & echo $!; sleep 300"), 300ms, kNoStop);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.signal, SIGTERM);
  const pid_t grandchild = std::stoi(r.stdout_text);
  EXPECT_TRUE(process_gone(grandchild)) << "grandchild " << grandchild << " survived";
}

TEST(RunProcessTest, ReturnsWhenTheChildExitsThoughABackgroundProcessHoldsItsPipes) {
  const auto began = std::chrono::steady_clock::now();
  ProcessResult r = run_process(sh("sleep 300 & echo $!; echo late >&2"), 120s, kNoStop);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stderr_text, "late\n");
  const pid_t background = std::stoi(r.stdout_text);
  // Left running, as a shell would leave it.
  EXPECT_EQ(::kill(background, 0), 0);
  ::kill(background, SIGKILL);
}

TEST(RunProcessTest, TermIgnoringChildIsKilledAfterTheGrace) {
  ProcessResult r = run_process(sh("trap '' TERM; echo ready; while :; do sleep 1; done"), 200ms, kNoStop);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.stdout_text, "ready\n");
}

TEST(RunProcessTest, StopCancelsARunningChild) {
  testing::TempDir dir;
  const auto fifo = dir.path() / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::stop_source stop;
  std::jthread stopper([&] {
    // Waits for the child to announce itself, then stops it.
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 10'000);
    ::close(fd);
    stop.request_stop();
  });
  ProcessResult r = run_process(sh("echo x > \"$1\"; sleep 300", {fifo.string()}), 120s, stop.get_token());
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.signal.has_value());

  std::stop_source already;
  already.request_stop();
  EXPECT_TRUE(run_process(sh("sleep 300"), 120s, already.get_token()).cancelled);
}

TEST(RunProcessTest, ChildEnvironmentLacksApiKeys) {
  testing::ScopedEnv openai("OPENAI_API_KEY", "sk-test-secret");
  testing::ScopedEnv dashscope("DASHSCOPE_API_KEY", "ds-secret");
  testing::ScopedEnv kept("NORVA_PROCESS_TEST", "kept");
  ProcessOptions env_cmd;
  env_cmd.argv = {"env"};
  env_cmd.env_overrides = {{"EXTRA", "1"}, {"NORVA_PROCESS_TEST", "replaced"}};
  ProcessResult r = run_process(env_cmd, 30s, kNoStop);
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("secret")));
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("API_KEY")));
  EXPECT_THAT(r.stdout_text, HasSubstr("\nEXTRA=1\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("NORVA_PROCESS_TEST=replaced\n"));
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("NORVA_PROCESS_TEST=kept")));

  env_cmd.argv = {"/usr/bin/env"};
  env_cmd.env = std::vector<std::string>{"ONLY=this"};
  env_cmd.env_overrides.clear();
  EXPECT_EQ(run_process(env_cmd, 30s, kNoStop).stdout_text, "ONLY=this\n");
}

TEST(RunProcessTest, WorkingDirectoryAndStartFailures) {
  testing::TempDir dir;
  ProcessOptions pwd;
  pwd.argv = {"pwd"};
  pwd.cwd = dir.path();
  EXPECT_EQ(run_process(pwd, 30s, kNoStop).stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");

  ProcessOptions missing;
  missing.argv = {"/nonexistent/program"};
  EXPECT_THAT([&] { run_process(missing, 30s, kNoStop); },
              ThrowsMessage<Error>(StrEq("failed to start /nonexistent/program: No such file or directory")));
  pwd.cwd = dir.path() / "gone";
  EXPECT_THAT([&] { run_process(pwd, 30s, kNoStop); }, ThrowsMessage<Error>(HasSubstr("failed to start pwd: ")));
  EXPECT_THROW(run_process(ProcessOptions{}, 30s, kNoStop), Error);
}

TEST(ChildProcessTest, LineProtocolOverStdinAndStdout) {
  ChildProcess child(sh("echo warming >&2; while read -r l; do echo \"got $l\"; done; printf tail"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  child.write_stdin("a\nb\r\n");
  EXPECT_EQ(child.read_line(deadline, kNoStop), "got a");
  EXPECT_EQ(child.read_line(deadline, kNoStop), "got b");  // a CRLF line ending is removed whole
  child.close_stdin();
  EXPECT_EQ(child.read_line(deadline, kNoStop), "tail");
  EXPECT_EQ(child.read_line(deadline, kNoStop), std::nullopt);
  auto status = child.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0);
  EXPECT_EQ(child.stderr_text(), "warming\n");
  EXPECT_THROW(child.write_stdin("late"), Error);
}

TEST(ChildProcessTest, ReadLineEndsAtDeadlineOrStopAndDestructorKillsTheGroup) {
  pid_t grandchild = 0;
  {
    ChildProcess child(sh("sleep 300 & echo $!; sleep 300"));
    auto line = child.read_line(std::chrono::steady_clock::now() + 10s, kNoStop);
    ASSERT_TRUE(line.has_value());
    grandchild = std::stoi(*line);
    EXPECT_THAT([&] { child.read_line(std::chrono::steady_clock::now() + 20ms, kNoStop); },
                ThrowsMessage<Error>(StrEq("timed out waiting for output of sh")));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(child.read_line(std::chrono::steady_clock::now() + 10s, stop.get_token()), Cancelled);
    EXPECT_EQ(child.wait(1ms), std::nullopt);
  }
  EXPECT_TRUE(process_gone(grandchild));
}

// Both streams as lines in the order they come: a line on standard error is
// seen while standard output stays silent, and each stream's unterminated
// last line arrives when that stream ends.
TEST(ChildProcessTest, OutputLinesOfBothStreamsAsTheyCome) {
  ProcessOptions options = sh("echo first >&2; read -r go; echo out; printf 'err tail' >&2; exec 2>&-; printf 'out tail'");
  options.stderr_lines = true;
  ChildProcess child(options);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  using Stream = ChildProcess::Stream;
  auto first = child.read_output_line(deadline, kNoStop);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->stream, Stream::Stderr);
  EXPECT_EQ(first->text, "first");
  EXPECT_THROW(child.read_output_line(std::chrono::steady_clock::now() + 50ms, kNoStop), Error);
  child.write_stdin("go\n");
  std::vector<std::pair<Stream, std::string>> rest;
  while (auto line = child.read_output_line(deadline, kNoStop)) rest.emplace_back(line->stream, line->text);
  EXPECT_THAT(rest, ::testing::UnorderedElementsAre(std::pair{Stream::Stdout, std::string("out")},
                                                    std::pair{Stream::Stderr, std::string("err tail")},
                                                    std::pair{Stream::Stdout, std::string("out tail")}));
  EXPECT_LT(std::find(rest.begin(), rest.end(), std::pair{Stream::Stdout, std::string("out")}),
            std::find(rest.begin(), rest.end(), std::pair{Stream::Stdout, std::string("out tail")}));
  EXPECT_EQ(child.wait(10s)->exit_code, 0);
  EXPECT_EQ(child.stderr_text(), "first\nerr tail\n");
  std::stop_source stop;
  stop.request_stop();
  ChildProcess silent([] {
    ProcessOptions o = sh("exec sleep 300");
    o.stderr_lines = true;
    return o;
  }());
  EXPECT_THROW(silent.read_output_line(std::chrono::steady_clock::now() + 10s, stop.get_token()), Cancelled);
}

TEST(ChildProcessTest, KillTreeReportsTheSignal) {
  ChildProcess child(sh("exec sleep 300"));
  ExitStatus status = child.kill_tree();
  EXPECT_EQ(status.signal, SIGTERM);
  EXPECT_EQ(status.exit_code, -1);
  EXPECT_EQ(child.wait(0ms)->signal, SIGTERM);
}

}  // namespace
}  // namespace norva::platform
