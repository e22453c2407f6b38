#include "agent/sandbox/shell_sandbox.h"

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "agent/runs/run_folder.h"
#include "agent/sandbox/write_bound.h"
#include "agent/tools/shell_tool.h"
#include "platform/process.h"
#include "platform/process_hardening.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/secrets.h"
#include "util/stop.h"

// The sandbox every shell command runs in, through the shell tool as the
// agent calls it: what commands may write, what they see of the home and
// norva, what they can reach, their bounds and the cap on what they write.
namespace norva::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

std::string shell_text_of(const ToolResult& result) {
  EXPECT_EQ(result.content.size(), 1u);
  return std::get<TextBlock>(result.content.at(0)).text;
}

// The sandbox mode and the bubblewrap program a test changed, put back.
struct RestoreSandbox {
  ~RestoreSandbox() {
    set_bubblewrap_program_for_testing(std::nullopt);
    ::unsetenv("NORVA_SHELL_SANDBOX");
    configure_shell_sandbox();
  }
};

// A home outside /tmp (the sandbox's /tmp is a private one, so a home there
// would be out of sight for the wrong reason) with a conversation of two
// turns in norva's runs.
class ShellSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(earlier_dir_);
    stdfs::create_directories(run_dir_);
    fs::write_file_atomic(conversation_dir_ / "conversation.json", "{}");
    fs::write_file_atomic(home_.home() / "notes.txt", "ordinary home file\n");
  }
  ToolResult run(const std::string& command) { return tool_.call({{"command", command}}, context_); }
  void write(const stdfs::path& path, const std::string& text) {
    stdfs::create_directories(path.parent_path());
    fs::write_file_atomic(path, text);
  }

  norva::testing::ScopedEnv no_xdg_config_{"XDG_CONFIG_HOME"};
  norva::testing::ScopedEnv no_xdg_data_{"XDG_DATA_HOME"};
  norva::testing::ScopedEnv no_runs_dir_{"NORVA_RUNS_DIR"};
  norva::testing::TempHome home_{norva::testing::temp_base_outside_tmp()};
  stdfs::path conversation_dir_ = home_.norva_home() / "runs" / "20260101_000000_cats";
  stdfs::path earlier_dir_ = conversation_dir_ / "turn-01_first";
  stdfs::path run_dir_ = conversation_dir_ / "turn-02_second";
  ToolContext context_{"s", run_dir_};
  ShellTool tool_;
};

TEST_F(ShellSandboxTest, WritesReachTheConversationAndAPrivateTmpOnly) {
  EXPECT_EQ(shell_text_of(run("echo made > made.txt && cat made.txt")), "made\n");
  EXPECT_EQ(fs::read_file(run_dir_ / "made.txt"), "made\n");
  EXPECT_EQ(shell_text_of(run("echo added > ../added.txt")), "(no output)");
  EXPECT_EQ(fs::read_file(conversation_dir_ / "added.txt"), "added\n");
  // The home is an empty one of the call's own: what is written there goes
  // with the call, and nothing of the person's is in it.
  EXPECT_THAT(shell_text_of(run("cat ~/notes.txt")), HasSubstr("No such file or directory"));
  EXPECT_EQ(shell_text_of(run("touch ~/x ~/.norva/x && echo written")), "written\n");
  EXPECT_THAT(shell_text_of(run("ls ~/x 2>&1")), HasSubstr("No such file or directory"));
  EXPECT_FALSE(stdfs::exists(home_.home() / "x"));
  EXPECT_FALSE(stdfs::exists(home_.norva_home() / "x"));

  for (const char* target : {"/run/x", "/home/x", "/usr/x", "/etc/x", "/var/x", "/x", "/mnt/x"}) {
    SCOPED_TRACE(target);
    const ToolResult result = run(std::string("touch ") + target);
    EXPECT_TRUE(result.is_error);
    EXPECT_THAT(shell_text_of(result),
                ::testing::AnyOf(HasSubstr("Read-only file system"), HasSubstr("No such file or directory")));
  }

  // Each call starts with an empty /tmp and /var/tmp of its own.
  for (const char* folder : {"/tmp", "/var/tmp"}) {
    SCOPED_TRACE(folder);
    const std::string file = std::string(folder) + "/norva-left-behind";
    EXPECT_EQ(shell_text_of(run("echo left > " + file + " && cat " + file)), "left\n");
    EXPECT_EQ(shell_text_of(run("cat " + file + " 2>/dev/null || echo gone")), "gone\n");
    EXPECT_FALSE(stdfs::exists(file));
  }
}

// norva's records, in the run and in the conversation around it, are bound
// read-only over the writable folders: a command can neither change them nor
// plant a link or a file in their place, and still writes new files in the
// run folder, its working folder.
TEST_F(ShellSandboxTest, NorvasRecordsAreReadOnlyToCommands) {
  write(earlier_dir_ / "report.md", "the first answer");
  write(earlier_dir_ / "run.json", "{}");
  write(run_dir_ / "run.json", "{}");
  write(run_dir_ / "llm" / "001.request.json", "{}");
  stdfs::create_directories(run_dir_ / "tools" / "step-001-call-01-shell");
  stdfs::create_directories(run_dir_ / "outputs");
  write(run_dir_ / "artifacts" / "001_xhs_search_coffee.json", "{\"notes\":[]}");
  write(run_dir_ / "media_manifest.json", "[]");
  const struct {
    const char* command;
    stdfs::path unchanged;  // still as written, or still absent
    const char* says = "Read-only file system";
  } cases[] = {
      {"echo forged > ../turn-01_first/report.md", earlier_dir_ / "report.md"},
      {"ln -sfn ~/.norva/auth.json ../turn-01_first/report.md", earlier_dir_ / "report.md"},
      {"rm ../turn-01_first/run.json", earlier_dir_ / "run.json"},
      {"touch ../turn-01_first/new.txt", earlier_dir_ / "new.txt"},
      // A bound folder is a mount point of the command's own.
      {"mv ../turn-01_first ../moved", earlier_dir_ / "report.md", "Device or resource busy"},
      {"echo '{}' > ../conversation.json", conversation_dir_ / "conversation.json"},
      {"echo forged > run.json", run_dir_ / "run.json"},
      {"echo forged > llm/001.request.json", run_dir_ / "llm" / "001.request.json"},
      {"mkdir -p tools/step-002-call-01-search/stats", run_dir_ / "tools" / "step-002-call-01-search"},
      {"ln -s ~/.bashrc tools/step-001-call-01-shell/output.json",
       run_dir_ / "tools" / "step-001-call-01-shell" / "output.json"},
      {"touch outputs/fake.pdf", run_dir_ / "outputs" / "fake.pdf"},
      {"rm -r tools", run_dir_ / "tools" / "step-001-call-01-shell"},
      {"echo forged > artifacts/001_xhs_search_coffee.json", run_dir_ / "artifacts" / "001_xhs_search_coffee.json"},
      {"touch artifacts/002_planted.json", run_dir_ / "artifacts" / "002_planted.json"},
      {"echo '[1]' > media_manifest.json", run_dir_ / "media_manifest.json"},
      // The run folder is bound onto itself: it can be neither renamed nor
      // replaced.
      {"mv \"$PWD\" \"$PWD.real\"", run_dir_ / "run.json", "Device or resource busy"},
      {"rm -rf \"$PWD\"", run_dir_ / "llm" / "001.request.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::error_code ec;
    const bool existed = stdfs::exists(stdfs::symlink_status(c.unchanged, ec));
    const std::string before = existed ? (stdfs::is_directory(c.unchanged) ? "folder" : fs::read_file(c.unchanged)) : "";
    const ToolResult result = run(c.command);
    EXPECT_TRUE(result.is_error);
    EXPECT_THAT(shell_text_of(result), HasSubstr(c.says));
    ASSERT_EQ(stdfs::exists(stdfs::symlink_status(c.unchanged, ec)), existed);
    if (existed) {
      EXPECT_FALSE(stdfs::is_symlink(c.unchanged));
      EXPECT_EQ(stdfs::is_directory(c.unchanged) ? "folder" : fs::read_file(c.unchanged), before);
    }
  }
  EXPECT_EQ(shell_text_of(run("echo table > made.csv && mkdir -p charts && echo png > charts/a.png && cat made.csv")),
            "table\n");
  EXPECT_EQ(fs::read_file(run_dir_ / "charts" / "a.png"), "png\n");
}

TEST_F(ShellSandboxTest, WithoutARunDirectoryOnlyTmpIsWritable) {
  const ToolContext no_run_dir{"s", ""};
  // The command works in this process's folder: one outside /tmp, wherever
  // the build lies (a folder under /tmp is the sandbox's private one).
  const norva::testing::TempDir outside(norva::testing::temp_base_outside_tmp());
  const stdfs::path previous = stdfs::current_path();
  stdfs::current_path(outside.path());
  const stdfs::path probe = outside.path() / "norva-sandbox-probe";
  const ToolResult refused = tool_.call({{"command", "touch " + probe.string()}}, no_run_dir);
  const std::string ok = shell_text_of(tool_.call({{"command", "touch /tmp/x && echo ok"}}, no_run_dir));
  stdfs::current_path(previous);
  EXPECT_THAT(shell_text_of(refused),
              ::testing::AnyOf(HasSubstr("Read-only file system"), HasSubstr("No such file or directory")));
  EXPECT_FALSE(stdfs::exists(probe));
  EXPECT_EQ(ok, "ok\n");
}

// Whatever the command, norva's home, the other runs, key stores and browser
// profiles show nothing, also where the person shares the whole home with
// the agent's tools; as root too, which without dropped capabilities could
// unmount the masks.
TEST_F(ShellSandboxTest, HidesTheDenyListFromEveryCommand) {
  const stdfs::path home = home_.home();
  const stdfs::path norva = home_.norva_home();
  write(norva / "config.json", R"({"shell": {"readable": ["~"]}})");
  const std::vector<std::pair<stdfs::path, std::string>> canaries = {
      {norva / "auth.json", "canary-auth-3f9a"},
      {norva / "app" / "instance.json", "canary-instance-81c2"},
      {norva / "runs" / "20251231_000000_other" / "turn-01_x" / "report.md", "canary-other-run-5d10"},
      {home / ".ssh" / "id_rsa", "canary-ssh-77e4"},
      {home / ".netrc", "canary-netrc-0b6d"},
      {home / ".config" / "google-chrome" / "Default" / "Cookies", "canary-cookies-4a2f"},
      // ~/.aws is a link: what it leads to is masked.
      {home / "dotfiles" / "aws" / "credentials", "canary-aws-9c31"},
      // Registered with the secrets registry, outside norva's home.
      {home / "elsewhere" / "token.json", "canary-token-6e58"},
      {home / "agent-profile" / "Default" / "Cookies", "canary-profile-2b97"},
      // Other browsers', mail, tools' and shells' stores.
      {home / "snap" / "firefox" / "common" / ".mozilla" / "firefox" / "p" / "cookies.sqlite", "canary-snapfox-1a01"},
      {home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "logins.json", "canary-flatfox-1a02"},
      {home / ".thunderbird" / "p" / "logins.json", "canary-thunderbird-1a03"},
      {home / ".codex" / "config.toml", "canary-codex-1a04"},
      {home / ".lark-cli" / "config.json", "canary-lark-1a05"},
      {home / ".bash_history", "canary-bash-history-1a06"},
      {home / ".zsh_history", "canary-zsh-history-1a07"},
      {home / ".python_history", "canary-python-history-1a08"},
      {home / ".node_repl_history", "canary-node-history-1a09"},
      {home / ".npmrc", "canary-npmrc-1a10"},
      {home / ".pypirc", "canary-pypirc-1a11"},
      {home / ".cargo" / "credentials.toml", "canary-cargo-1a12"},
      {home / ".config" / "rclone" / "rclone.conf", "canary-rclone-1a13"},
      {home / ".vault-token", "canary-vault-1a14"},
      {home / ".terraform.d" / "credentials.tfrc.json", "canary-terraform-1a15"},
  };
  for (const auto& [path, canary] : canaries) write(path, canary + "\n");
  stdfs::create_directory_symlink(home / "dotfiles" / "aws", home / ".aws");
  secrets::protect_path(home / "elsewhere" / "token.json", secrets::Protection::CredentialFile);
  secrets::protect_path(home / "agent-profile", secrets::Protection::BrowserProfile);

  std::string reads = "cat";
  for (const auto& [path, canary] : canaries) reads += " '" + path.string() + "'";
  const std::vector<std::string> commands = {
      reads,
      "cat ~/.aws/credentials; ls -A ~/.norva ~/.ssh ~/.config/google-chrome",
      "grep -r canary ~ 2>/dev/null",
      "umount ~/.norva; cat ~/.norva/auth.json",
      "mkdir /tmp/root && mount --bind / /tmp/root && cat /tmp/root" + norva.string() + "/auth.json",
      // A user namespace of its own gets capabilities there, yet the masks
      // stay locked to it.
      "unshare -rm sh -c 'umount " + norva.string() + " || umount -l " + norva.string() + "; cat " + norva.string() +
          "/auth.json'",
  };
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const std::string text = shell_text_of(run(command));
    for (const auto& [path, canary] : canaries) EXPECT_THAT(text, Not(HasSubstr(canary))) << path;
  }
  // Other processes' environments are out of sight: the pid namespace
  // shows none of the machine's processes, norva's included.
  norva::testing::ScopedEnv environment_canary("NORVA_TEST_CANARY", "canary-environ-5e11");
  platform::ProcessOptions holder_options{.argv = {"sleep", "300"}};
  holder_options.env_overrides = {{"HOLDER_CANARY", "canary-holder-5e12"}};
  platform::ChildProcess holder(holder_options);
  const std::string environments =
      shell_text_of(run("cat /proc/" + std::to_string(::getpid()) + "/environ /proc/" + std::to_string(holder.pid()) +
                        "/environ /proc/[0-9]*/environ /proc/[0-9]*/task/*/environ 2>/dev/null | tr '\\0' '\\n'"));
  EXPECT_THAT(environments, Not(HasSubstr("canary-environ-5e11")));
  EXPECT_THAT(environments, Not(HasSubstr("canary-holder-5e12")));
  EXPECT_THAT(environments, HasSubstr("TMPDIR=/tmp"));  // the sandbox's own are there
  // Single files are masked by empty ones.
  EXPECT_EQ(shell_text_of(run("wc -c < ~/.netrc")), "0\n");
  EXPECT_EQ(shell_text_of(run("cat ~/notes.txt")), "ordinary home file\n");
}

// A Unix socket listening where a command can see it (under /var/tmp, in
// the home) stays out of reach: no AF_UNIX socket can be made but by
// socketpair, which works as pipes and AF_INET sockets do.
TEST_F(ShellSandboxTest, UnixSocketsOutsideAreOutOfReachWhileSocketpairsAndPipesWork) {
  norva::testing::TempDir var_tmp{norva::testing::temp_base_outside_tmp()};
  const auto listen_at = [](const stdfs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  };
  const stdfs::path sockets[] = {var_tmp.path() / "agent.sock", home_.home() / ".agent.sock"};
  for (const stdfs::path& path : sockets) {
    SCOPED_TRACE(path.string());
    const int listener = listen_at(path);
    const std::string said = shell_text_of(
        run("perl -MSocket -e 'socket(my $s, AF_UNIX, SOCK_STREAM, 0) or die \"socket: $!\\n\"; "
            "connect($s, pack_sockaddr_un($ARGV[0])) or die \"connect: $!\\n\"; print \"connected\\n\"' " +
            path.string()));
    EXPECT_THAT(said, HasSubstr("socket: Operation not permitted"));
    EXPECT_THAT(said, Not(HasSubstr("connected")));
    EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0) << "a command connected";
    ::close(listener);
  }
  EXPECT_EQ(shell_text_of(run("perl -MSocket -e 'socketpair(my $a, my $b, AF_UNIX, SOCK_STREAM, 0) or die "
                              "\"socketpair: $!\\n\"; syswrite($a, \"pair\\n\"); sysread($b, my $got, 5); print $got; "
                              "socket(my $i, AF_INET, SOCK_STREAM, 0) or die \"inet: $!\\n\"; print \"inet\\n\"' "
                              "&& echo piped | cat")),
            "pair\ninet\npiped\n");
  // A datagram pair could be aimed at a host's datagram socket by its path
  // (sendto, connect and send, a descriptor passed with SCM_RIGHTS): no
  // such pair is made.
  const stdfs::path datagram = var_tmp.path() / "host.dgram";
  const int host = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un host_address{};
  host_address.sun_family = AF_UNIX;
  std::snprintf(host_address.sun_path, sizeof host_address.sun_path, "%s", datagram.c_str());
  ASSERT_EQ(::bind(host, reinterpret_cast<const sockaddr*>(&host_address), sizeof host_address), 0);
  EXPECT_EQ(shell_text_of(run("perl -MSocket -e 'for my $type (SOCK_DGRAM, SOCK_RAW) { if (socketpair(my $a, my $b, "
                              "AF_UNIX, $type, 0)) { send($a, \"reached\", 0, pack_sockaddr_un($ARGV[0])); "
                              "print \"made\\n\" } else { print \"$!\\n\" } }' " +
                              datagram.string())),
            "Operation not permitted\nOperation not permitted\n");
  char got[16];
  EXPECT_LT(::recv(host, got, sizeof got, MSG_DONTWAIT), 0) << "a command reached the host's datagram socket";
  ::close(host);
  // The user's keyrings (keyctl KEYCTL_GET_KEYRING_ID of the user keyring
  // answers an id where it is allowed) and System V shared memory.
  EXPECT_EQ(shell_text_of(run(fmt::format("perl -e 'my $r = syscall({}, 0, -4, 0); print $r < 0 ? \"$!\\n\" : "
                                          "\"keyring $r\\n\"; use IPC::SysV qw(IPC_PRIVATE); "
                                          "print defined(shmget(IPC_PRIVATE, 1 << 20, 0600)) ? \"segment\\n\" : "
                                          "\"$!\\n\"'",
                                          __NR_keyctl))),
            "Operation not permitted\nOperation not permitted\n");
#if defined(__x86_64__)
  // socket(AF_UNIX) by its x32 number, and io_uring, which opens sockets
  // past the filter: refused too.
  EXPECT_EQ(shell_text_of(run("perl -e 'for my $n (0x40000029, 425) { my $r = syscall($n, 1, 1, 0); "
                              "print $r < 0 ? \"$!\\n\" : \"ran\\n\" }'")),
            "Operation not permitted\nOperation not permitted\n");
#endif
}

// The install hint goes with a missing bwrap and refused namespaces only;
// any other failure is shown as bwrap said it. None starts the command.
TEST_F(ShellSandboxTest, NoSandboxNoCommand) {
  RestoreSandbox restore;
  const std::string prefix = "failed to run command: shell commands run in a bubblewrap sandbox, which ";
  const std::string install = "; install the package bubblewrap (scripts/install-deps.sh does) or allow user namespaces";
  set_bubblewrap_program_for_testing(home_.home() / "no-such-bwrap");
  EXPECT_THAT([&] { run("touch ran"); },
              ::testing::ThrowsMessage<Error>(::testing::StrEq(
                  prefix + "was not found (no /usr/bin/bwrap, no bwrap program on PATH)" + install)));

  const struct {
    std::string said;
    std::string message;
  } kCases[] = {
      {"bwrap: No permissions to create new namespace",
       prefix + "could not be set up (bwrap: No permissions to create new namespace)" + install},
      {"bwrap: Creating new namespace failed: No space left on device",
       prefix + "could not be set up (bwrap: Creating new namespace failed: No space left on device)" + install},
      {"bwrap: setting up uid map: Permission denied",
       prefix + "could not be set up (bwrap: setting up uid map: Permission denied)" + install},
      {"bwrap: Can't chdir to /gone/turn-02: No such file or directory",
       prefix + "could not be set up (bwrap: Can't chdir to /gone/turn-02: No such file or directory)"},
      {"bwrap: Can't mount tmpfs on /newroot/run: Operation not permitted",
       prefix + "could not be set up (bwrap: Can't mount tmpfs on /newroot/run: Operation not permitted)"},
  };
  const stdfs::path failing = home_.home() / "failing-bwrap";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.said);
    fs::write_file_atomic(home_.home() / "said.txt", c.said + "\n");
    fs::write_file_atomic(failing, "#!/bin/sh\ncat '" + (home_.home() / "said.txt").string() + "' >&2\nexit 1\n");
    stdfs::permissions(failing, stdfs::perms::owner_all);
    set_bubblewrap_program_for_testing(failing);
    EXPECT_THAT([&] { run("touch ran"); }, ::testing::ThrowsMessage<Error>(::testing::StrEq(c.message)));
  }
  EXPECT_FALSE(stdfs::exists(run_dir_ / "ran"));
  set_bubblewrap_program_for_testing(std::nullopt);
  EXPECT_EQ(bubblewrap_program(), stdfs::exists("/usr/bin/bwrap") ? std::optional<std::string>("/usr/bin/bwrap")
                                                                   : platform::find_program("bwrap"));
}

// The bounds a test lowers, put back.
struct LowerSandboxBounds {
  explicit LowerSandboxBounds(SandboxBoundValues bounds) { set_sandbox_bounds_for_testing(bounds); }
  ~LowerSandboxBounds() { set_sandbox_bounds_for_testing(std::nullopt); }
};

// A fork bomb and a memory hog end with their call; the processes and
// memory norva and the browser use stay theirs, and the next call works.
// Processes are bounded before the bomb runs, so a machine where the bound
// does not hold fails here rather than under the bomb. The bounds are
// lowered, so that they are reached at little cost; a command holds as many
// processes as the product allows it: the bound, whether a group or
// RLIMIT_NPROC in the sandbox's own user namespace holds it.
TEST_F(ShellSandboxTest, ProcessesAndMemoryAreBounded) {
  const LowerSandboxBounds lower({.processes = 64, .memory_bytes = std::uint64_t{512} << 20});
  // The bound alone: counted in the sandbox's own user namespace where no
  // group bounds them, with no count of the user's other tasks.
  const std::uint64_t allowed = 64;
  const ToolResult many = tool_.call(
      {{"command", fmt::format("(i=0; while [ $i -lt {} ]; do sleep 30 & i=$((i+1)); done) 2>/dev/null; "
                               "set -- /proc/[0-9]*; echo $#",
                               allowed + 100)},
       {"timeout_ms", 60000}},
      context_);
  const std::string listed = shell_text_of(many);
  ASSERT_FALSE(listed.empty() || listed[0] < '0' || listed[0] > '9') << listed;
  const std::uint64_t running = std::stoull(listed);
  ASSERT_LE(running, allowed + 8) << "processes are not bounded";
  ASSERT_GT(running, 32u) << "real work needs room for many processes";

  const auto started = std::chrono::steady_clock::now();
  const auto bomb = [&] {
    return tool_.call({{"command", "b(){ b | b & }; b; sleep 1; echo after"}, {"timeout_ms", 3000}}, context_);
  };
  try {
    bomb();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("timed out"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(shell_text_of(run("echo next")), "next\n");
  std::thread([] {}).join();  // norva still starts threads and processes
  EXPECT_EQ(platform::run_process({.argv = {"echo", "norva"}}, 10s, kNoStop).stdout_text, "norva\n");

  // tail keeps the last 700 MiB of its input in memory.
  const ToolResult hog = run("head -c 800M /dev/zero | tail -c 700M > /dev/null");
  EXPECT_TRUE(hog.is_error);
  // Refused by RLIMIT_AS, or ended by its memory group or scope.
  EXPECT_THAT(shell_text_of(hog), ::testing::AnyOf(HasSubstr("memory exhausted"), HasSubstr("memory ran short"),
                                                   HasSubstr("Killed\n\n[exit 137]")));
  // Shared memory too, which a bound on private memory leaves out: a
  // mapping past the bound is refused, or its pages end the command.
  const ToolResult shared = run("python3 -c 'import mmap\nm = mmap.mmap(-1, 600 << 20, mmap.MAP_SHARED)\n"
                                "for i in range(600): m.write(b\"x\" * (1 << 20))\nprint(\"held\")'");
  EXPECT_TRUE(shared.is_error);
  EXPECT_THAT(shell_text_of(shared),
              ::testing::AnyOf(HasSubstr("Cannot allocate memory"), HasSubstr("memory ran short"),
                               HasSubstr("Killed\n\n[exit 137]")));
  // Short of memory, the kernel ends the command's processes first.
  EXPECT_EQ(shell_text_of(run("cat /proc/self/oom_score_adj; sh -c 'cat /proc/self/oom_score_adj'")), "1000\n1000\n");
  EXPECT_EQ(shell_text_of(run("dd if=/dev/zero of=/dev/null bs=128M count=1 2>/dev/null && echo fits")), "fits\n");
  // Memory no per-process bound counts: /dev/shm is capped, /dev read-only.
  const std::string shm = shell_text_of(run("head -c 300M /dev/zero > /dev/shm/fill"));
  EXPECT_THAT(shm, HasSubstr("No space left on device"));
  EXPECT_EQ(shell_text_of(run("head -c 1M /dev/zero > /dev/shm/fits && rm /dev/shm/fits && echo shared")), "shared\n");
  EXPECT_THAT(shell_text_of(run("echo x > /dev/fill")), HasSubstr("Read-only file system"));
  EXPECT_EQ(shell_text_of(run("echo x > /dev/null && echo null")), "null\n");

  // No bound on one file's size: what it takes of the disk counts (a sparse
  // file takes none).
  EXPECT_EQ(shell_text_of(run("truncate -s 3G big.bin && echo made")), "made\n");
  EXPECT_EQ(ShellTool::kMaxTimeout, 30min);
}

// The run folders named in their conversation's record, as a run's start
// names them: the folders that record does not name are the commands'.
void record_turns(const std::vector<stdfs::path>& runs) {
  for (const stdfs::path& run : runs) record_run_folder_identity(run, fs::Folder::open(run).identity());
}

ino_t inode_of(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Commands write the task's folders as a plain command would: a change lands
// as the kernel makes it, in the file that was there, and what the person
// writes during the call is theirs. Each row's files are made beside the
// run folder (in the conversation folder, as an earlier turn's command
// leaves them) before its call.
TEST_F(ShellSandboxTest, CommandsWriteTheTasksFoldersAsAPlainCommandWould) {
  record_turns({earlier_dir_, run_dir_});
  const stdfs::path& c = conversation_dir_;

  // Hard links of an earlier file share the change.
  write(c / "h1", "one\n");
  stdfs::create_hard_link(c / "h1", c / "h2");
  stdfs::create_directories(c / "d1");
  stdfs::create_hard_link(c / "h1", c / "d1" / "h3");
  EXPECT_EQ(shell_text_of(run("echo more >> ../h1 && cat ../h2")), "one\nmore\n");
  for (const stdfs::path& name : {c / "h2", c / "d1" / "h3"}) EXPECT_EQ(fs::read_file(name), "one\nmore\n") << name;

  // A program holding an earlier file open keeps writing to it.
  write(c / "app.log", "before\n");
  const int log = ::open((c / "app.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(log, 0);
  EXPECT_EQ(shell_text_of(run("echo command >> ../app.log")), "(no output)");
  ASSERT_EQ(::write(log, "after\n", 6), 6);
  ::close(log);
  EXPECT_EQ(fs::read_file(c / "app.log"), "before\ncommand\nafter\n");

  // An earlier file larger than the run's bound (sparse: it takes no disk)
  // is touched, its mode changed and moved as it is; an earlier folder is
  // moved by one rename.
  write(c / "big.bin", "");
  stdfs::resize_file(c / "big.bin", std::uintmax_t{3} << 30);
  const ino_t big = inode_of(c / "big.bin");
  write(c / "tree" / "a" / "b.txt", "b");
  const ino_t tree = inode_of(c / "tree");
  const ToolResult moved = run("touch ../big.bin && chmod 600 ../big.bin && mv ../big.bin ../moved.bin && "
                               "mv ../tree ../tree2 && echo moved");
  EXPECT_EQ(shell_text_of(moved), "moved\n");
  EXPECT_FALSE(moved.is_error);
  EXPECT_EQ(inode_of(c / "moved.bin"), big);
  EXPECT_EQ(stdfs::file_size(c / "moved.bin"), std::uintmax_t{3} << 30);
  EXPECT_EQ(inode_of(c / "tree2"), tree);
  EXPECT_EQ(fs::read_file(c / "tree2" / "a" / "b.txt"), "b");

  // What the person saves while the command runs: into a folder the command
  // rebuilt, it stays; at a name where the command then writes a file, the
  // command's write fails and the person's folder stays.
  const auto while_running = [&](const std::string& command, const std::function<void()>& person) {
    std::thread saver([&] {
      for (int i = 0; i < 3000 && !stdfs::exists(c / "ready"); ++i) std::this_thread::sleep_for(5ms);
      person();
      write(c / "saved", "");
    });
    const std::string text = shell_text_of(
        run(": > ../ready; while [ ! -e ../saved ]; do sleep 0.02; done; " + command));
    saver.join();
    stdfs::remove(c / "ready");
    stdfs::remove(c / "saved");
    return text;
  };
  write(c / "d2" / "old.txt", "old");
  EXPECT_EQ(shell_text_of(run("rm -rf ../d2 && mkdir ../d2 && echo rebuilt")), "rebuilt\n");
  EXPECT_EQ(while_running("echo done", [&] { write(c / "d2" / "person.txt", "mine"); }), "done\n");
  EXPECT_EQ(fs::read_file(c / "d2" / "person.txt"), "mine");
  EXPECT_THAT(while_running("{ echo data > ../q; } 2>/dev/null || echo refused",
                            [&] { stdfs::create_directories(c / "q" / "inside"); }),
              "refused\n");
  EXPECT_TRUE(stdfs::is_directory(c / "q" / "inside"));

  // Nothing of norva's is left beside the conversation for a call.
  for (const auto& entry : stdfs::directory_iterator(c.parent_path())) {
    EXPECT_EQ(entry.path(), c) << "left beside the conversation";
  }
}

// What the killed norva of the next test runs: a command that writes file
// after file in the run folder until it is ended.
TEST_F(ShellSandboxTest, WritingCallForAKill) {
  const char* run = std::getenv("NORVA_TEST_KILL_RUN");
  if (run == nullptr) GTEST_SKIP() << "run by the test that kills it";
  std::cout << "started" << std::endl;
  tool_.call({{"command", "i=0; while :; do echo $i > f$i; i=$((i+1)); done"}, {"timeout_ms", 600000}},
             ToolContext{"s", run});
}

// norva killed (SIGKILL) at any moment of a writing call leaves every file as
// the command left it, and nothing of its own beside the conversation to
// sweep or put back: its commands write the task's folders directly.
TEST_F(ShellSandboxTest, ANorvaKilledWhileACommandWritesLeavesWhatItWroteAndNothingElse) {
  record_turns({earlier_dir_, run_dir_});
  std::srand(static_cast<unsigned>(::getpid()));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const stdfs::path run = conversation_dir_ / fmt::format("turn-{:02}_kill", round + 3);
    stdfs::create_directories(run);
    platform::ProcessOptions options;
    options.argv = {stdfs::read_symlink("/proc/self/exe").string(),
                    "--gtest_filter=ShellSandboxTest.WritingCallForAKill"};
    options.env_overrides = {{"NORVA_TEST_KILL_RUN", run.string()}, {"HOME", home_.home().string()}};
    platform::ChildProcess norva(options);
    std::optional<std::string> line;
    do {
      line = norva.read_line(std::chrono::steady_clock::now() + 60s, kNoStop);
    } while (line && *line != "started");
    ASSERT_TRUE(line) << norva.stderr_text();
    for (int i = 0; i < 500 && !stdfs::exists(run / "f5"); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 400));
    ::kill(norva.pid(), SIGKILL);
    norva.wait(10s);
    // The sandbox dies with it: no file is written after.
    std::this_thread::sleep_for(200ms);
    std::size_t files = 0;
    for (const auto& entry : stdfs::directory_iterator(run)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("f")) continue;
      ++files;
      const std::string text = fs::read_file(entry.path());
      EXPECT_TRUE(text.empty() || text == name.substr(1) + "\n") << name << ": " << text;
    }
    EXPECT_GT(files, 5u);
    std::this_thread::sleep_for(200ms);
    std::size_t later = 0;
    for (const auto& entry : stdfs::directory_iterator(run)) later += entry.path().filename().string().starts_with("f");
    EXPECT_EQ(later, files) << "written after norva was killed";
  }
  for (const auto& entry : stdfs::directory_iterator(conversation_dir_.parent_path())) {
    EXPECT_EQ(entry.path(), conversation_dir_) << "left beside the conversation";
  }
}

// A tmpfs of the test's own, in a mount namespace of the test's own (the
// test process stays in it), so that the free space the watch reads is the
// test's alone: a bound passed there trips no test beside it. With
// `overlay`, the task's folders lie on an overlayfs over it, as a home in a
// container does.
class SmallDisk {
 public:
  SmallDisk(const stdfs::path& at, std::uint64_t bytes, bool overlay) : at_(at) {
    stdfs::create_directories(at);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", at.c_str(), "tmpfs", 0, fmt::format("size={},mode=0755", bytes).c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    top_ = at;
    if (!overlay) return;
    for (const char* folder : {"lower", "upper", "work", "merged"}) stdfs::create_directories(at / folder);
    const std::string options =
        fmt::format("lowerdir={},upperdir={},workdir={}", (at / "lower").string(), (at / "upper").string(),
                    (at / "work").string());
    // In a user namespace of the test's own (as an ordinary user) overlayfs
    // keeps its attributes in the user.* space.
    if (::mount("overlay", (at / "merged").c_str(), "overlay", 0, options.c_str()) != 0 &&
        ::mount("overlay", (at / "merged").c_str(), "overlay", 0, (options + ",userxattr").c_str()) != 0) {
      error_ = std::string("overlay: ") + std::strerror(errno);
      return;
    }
    top_ = at / "merged";
    overlaid_ = true;
  }
  ~SmallDisk() {
    if (overlaid_) ::umount2(top_.c_str(), MNT_DETACH);
    ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& error() const { return error_; }
  // Where the test's folders go.
  const stdfs::path& top() const { return top_; }

 private:
  stdfs::path at_;
  stdfs::path top_;
  bool overlaid_ = false;
  std::string error_;
};

std::uint64_t size_on_disk(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

// The run's bound is watched while a command runs, on the file system's own
// counters, and confirmed by the task's folders: a command that takes more
// than the run's bound (summed over its calls) is ended and told so, what
// it wrote stays, the next call says the bound is spent until what it took
// is removed; files past the entry bound, an earlier turn's file grown, and
// a disk below its reserve end it too, while another program's writes on the
// same disk end nothing. Each row works in a run of its own on a small disk
// of the test's own, once plainly and once through an overlayfs; the bounds
// are lowered so that little is written.
TEST_F(ShellSandboxTest, TheRunsBoundEndsACommandOnceTheTasksFoldersGrewPastIt) {
  for (const bool on_overlay : {false, true}) {
    SCOPED_TRACE(on_overlay ? "through an overlayfs" : "on a tmpfs");
    const SmallDisk disk(home_.norva_home() / (on_overlay ? "small-overlay" : "small"), std::uint64_t{768} << 20,
                         on_overlay);
    if (on_overlay && ::geteuid() != 0 && !disk.error().empty()) {
      // The tests' own user namespace holds none of the capabilities that
      // pass over a file's mode, which overlayfs wants of its mounter.
      std::cout << "overlayfs rows not run as this user: " << disk.error() << "\n";
      continue;
    }
    ASSERT_EQ(disk.error(), "");
    const LowerSandboxBounds lower(
        {.writable_bytes = std::uint64_t{32} << 20, .entries = 2000, .disk_reserve_bytes = std::uint64_t{8} << 20});
    int turns = 0;
    const auto new_run = [&](const stdfs::path& conversation) {
      const stdfs::path run = conversation / fmt::format("turn-{:02}", ++turns);
      stdfs::create_directories(run);
      if (!stdfs::exists(conversation / "conversation.json")) fs::write_file_atomic(conversation / "conversation.json", "{}");
      record_turns({run});
      return run;
    };
    const auto call = [&](const stdfs::path& run, const std::string& command) {
      return tool_.call({{"command", command}, {"timeout_ms", 60000}}, ToolContext{"s", run});
    };
    const stdfs::path conversation = disk.top() / "runs" / "20260101_000000_small";

    // A writer as fast as it can be: ended past the bound, by a bounded
    // amount; what it wrote stays; the next call says the bound is spent;
    // removing it gives the room back. Two calls of one run count together.
    {
      const stdfs::path run = new_run(conversation);
      const RunWritesScope writes(run);
      EXPECT_EQ(shell_text_of(call(run, "head -c 20M /dev/zero > first.bin && echo fits")), "fits\n");
      const ToolResult fast = call(run, "cat /dev/zero > fill.bin; echo went on");
      EXPECT_TRUE(fast.is_error);
      const std::string text = shell_text_of(fast);
      EXPECT_THAT(text, HasSubstr("[the command was ended: the run's commands have taken "));
      EXPECT_THAT(text, HasSubstr(" of the disk, more than the run's bound of 32 MiB; what it wrote stays in the "
                                  "task's folder; remove what is not needed]"));
      EXPECT_THAT(text, Not(HasSubstr("went on")));
      EXPECT_EQ(fast.failure.value_or(""), text.substr(text.find("[the command was ended")));
      // Its code, with the sizes in bytes: the failure, not a note besides.
      ASSERT_TRUE(fast.failure_coded);
      EXPECT_EQ(fast.failure_coded->code, "shell.ended_past_bytes");
      EXPECT_EQ(fast.failure_coded->params.at("bound"), std::uint64_t{32} << 20);
      EXPECT_GT(fast.failure_coded->params.at("taken").get<std::uint64_t>(), std::uint64_t{32} << 20);
      EXPECT_TRUE(fast.notes.empty());
      const std::uint64_t written = size_on_disk(run / "fill.bin");
      EXPECT_GT(written, std::uint64_t{12} << 20) << "what it wrote stays";
      EXPECT_LT(written, std::uint64_t{12 + 256} << 20) << "ended late";
      const ToolResult next = call(run, "echo next");
      EXPECT_FALSE(next.is_error);
      EXPECT_THAT(shell_text_of(next), HasSubstr("next\n[the run's commands have taken "));
      EXPECT_THAT(shell_text_of(next), HasSubstr(", its bound of 32 MiB: a command that writes more is ended; "
                                                 "remove what is not needed]"));
      ASSERT_EQ(next.notes.size(), 1u);
      EXPECT_THAT(shell_text_of(next), HasSubstr("next\n[" + next.notes[0].text + "]"));
      EXPECT_EQ(next.notes[0].coded.code, "shell.bound_bytes_spent");
      EXPECT_EQ(next.notes[0].coded.params.at("bound"), std::uint64_t{32} << 20);
      EXPECT_GE(next.notes[0].coded.params.at("taken").get<std::uint64_t>(), std::uint64_t{32} << 20);
      const std::string more = shell_text_of(call(run, "head -c 1M /dev/zero > more.bin; sleep 5; echo wrote"));
      EXPECT_THAT(more, HasSubstr("[the command was ended"));
      EXPECT_THAT(more, Not(HasSubstr("wrote\n")));
      EXPECT_EQ(shell_text_of(call(run, "rm fill.bin more.bin && head -c 4M /dev/zero > after.bin && echo room")),
                "room\n");
    }
    // More files and folders than the entry bound.
    {
      const stdfs::path run = new_run(conversation);
      const RunWritesScope writes(run);
      const ToolResult many =
          call(run, "mkdir many && cd many && i=0; while [ $i -lt 5000 ]; do : > f$i; i=$((i+1)); done");
      const std::string text = shell_text_of(many);
      EXPECT_THAT(text, HasSubstr("[the command was ended: the run's commands have made "));
      EXPECT_THAT(text, HasSubstr(" files and folders, more than the run's bound of 2,000; what it wrote stays"));
      ASSERT_TRUE(many.failure_coded);
      EXPECT_EQ(many.failure_coded->code, "shell.ended_past_entries");
      EXPECT_EQ(many.failure_coded->params.at("bound"), 2000);
      EXPECT_GT(many.failure_coded->params.at("made").get<std::int64_t>(), 2000);
      EXPECT_TRUE(stdfs::exists(run / "many" / "f10"));
      stdfs::remove_all(run / "many");
    }
    // A later turn filling an empty file an earlier turn's command left.
    {
      const stdfs::path first = new_run(conversation);
      EXPECT_EQ(shell_text_of(call(first, ": > ../data.bin && echo made")), "made\n");
      const stdfs::path later = new_run(conversation);
      const RunWritesScope writes(later);
      EXPECT_THAT(shell_text_of(call(later, "head -c 60M /dev/zero >> ../data.bin")),
                  HasSubstr("[the command was ended: the run's commands have taken "));
      stdfs::remove(conversation / "data.bin");
    }
    // Another program writing more than the bound on the same disk meanwhile.
    {
      const stdfs::path run = new_run(conversation);
      const RunWritesScope writes(run);
      std::thread other([&] {
        for (int i = 0; i < 300 && !stdfs::exists(run / "started"); ++i) std::this_thread::sleep_for(10ms);
        const int fd = ::open((disk.top() / "download.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        const std::string chunk(std::size_t{1} << 20, 'x');
        for (int i = 0; i < 96 && fd >= 0; ++i) (void)!::write(fd, chunk.data(), chunk.size());
        ::close(fd);
        write(run / ".downloaded", "");
      });
      const ToolResult quiet =
          call(run, ": > started; while [ ! -e .downloaded ]; do sleep 0.02; done; head -c 1M /dev/zero > small.bin; "
                    "echo done");
      other.join();
      EXPECT_EQ(shell_text_of(quiet), "done\n");
      EXPECT_FALSE(quiet.is_error);
      stdfs::remove(disk.top() / "download.bin");
    }
    // The disk's reserve: kept free whatever the run's bound.
    {
      const LowerSandboxBounds reserve({.disk_reserve_bytes = std::uint64_t{700} << 20});
      const stdfs::path run = new_run(conversation);
      const RunWritesScope writes(run);
      const ToolResult filled = call(run, "cat /dev/zero > fill.bin");
      const std::string text = shell_text_of(filled);
      EXPECT_THAT(text, HasSubstr("[the command was ended: the disk that holds the task's folder has "));
      ASSERT_TRUE(filled.failure_coded);
      EXPECT_EQ(filled.failure_coded->code, "shell.ended_below_reserve");
      EXPECT_EQ(filled.failure_coded->params.at("reserve"), std::uint64_t{700} << 20);
      EXPECT_LT(filled.failure_coded->params.at("free").get<std::uint64_t>(), std::uint64_t{700} << 20);
      EXPECT_THAT(text, HasSubstr(" free, less than the 700 MiB kept free for the computer to work; what it wrote "
                                  "stays in the task's folder; remove what is not needed]"));
      stdfs::remove(run / "fill.bin");
    }
  }
}

// A process of the command that its memory group's OOM killer ends is told
// as a kill while the command ran, with the memory it ran short of, however
// the command's shell went on.
TEST_F(ShellSandboxTest, AnOomKillInTheMemoryGroupReadsAsAKill) {
  const LowerSandboxBounds lower({.memory_bytes = std::uint64_t{256} << 20});
  if (!SandboxGroups().bounds_memory() && ::getuid() != 0) GTEST_SKIP() << "no memory group for a user here";
  ASSERT_TRUE(SandboxGroups().bounds_memory()) << "as root the sandbox makes a memory group";
  const ToolResult hog = run("head -c 600M /dev/zero | tail -c 500M > /dev/null; echo went on");
  const std::string text = shell_text_of(hog);
  EXPECT_THAT(text, HasSubstr("went on"));
  EXPECT_THAT(text, HasSubstr("[the command was ended by signal 9 while it ran; memory ran short: its processes "
                              "passed their bound of 256 MiB together]"));
}

// At start, what earlier versions of norva left beside the runs for a cap
// that held a call's writes apart goes when its norva is gone: the set-aside
// files and the overlay layers; what a live one left stays.
TEST_F(ShellSandboxTest, WhatEarlierVersionsLeftBesideTheRunsGoesAtStart) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const stdfs::path runs = conversation_dir_.parent_path();
  const stdfs::path dead = runs / ".norva-set-aside" / fmt::format("{}-0", gone);
  const stdfs::path live = runs / ".norva-set-aside" / fmt::format("{}-7", ::getpid());
  write(dead / "run" / "big.bin", "x");
  write(live / "run" / "kept.bin", "x");
  stdfs::permissions(dead / "run", stdfs::perms::owner_read);
  // The calls' overlay layers are named by pid and start time: a pid alive
  // again (after a restart) with another start does not keep them.
  const std::string stat = fs::read_file("/proc/self/stat");
  std::string start = stat.substr(stat.rfind(')') + 2);
  for (int field = 3; field < 22; ++field) start = start.substr(start.find(' ') + 1);
  start = start.substr(0, start.find(' '));
  const stdfs::path area = runs / ".norva-overlay";
  const stdfs::path gone_layer = area / fmt::format("{}-{}-0", gone, start);
  const stdfs::path reused_pid = area / fmt::format("{}-{}-1", ::getpid(), start + "7");
  const stdfs::path own = area / fmt::format("{}-{}-2", ::getpid(), start);
  write(gone_layer / "run" / "upper" / "big.bin", "x");
  write(reused_pid / "run" / "upper" / "big.bin", "x");
  write(own / "run" / "upper" / "kept.bin", "x");
  write(area / "trash" / "left" / "big.bin", "x");
  stdfs::permissions(gone_layer / "run", stdfs::perms::none);
  sweep_earlier_write_areas(runs);
  EXPECT_FALSE(stdfs::exists(dead));
  EXPECT_TRUE(stdfs::exists(live / "run" / "kept.bin"));
  EXPECT_FALSE(stdfs::exists(gone_layer));
  EXPECT_FALSE(stdfs::exists(reused_pid));
  EXPECT_FALSE(stdfs::exists(area / "trash" / "left"));
  EXPECT_TRUE(stdfs::exists(own / "run" / "upper" / "kept.bin"));
}

TEST_F(ShellSandboxTest, TurnedOffAtStartCommandsRunUnconfinedAndWarn) {
  RestoreSandbox restore;
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  const auto logger = log::logger("norva_core::agent::shell");
  logger->sinks().push_back(sink);
  struct Unhook {
    std::shared_ptr<spdlog::logger> logger;
    ~Unhook() { logger->sinks().pop_back(); }
  } unhook{logger};

  // Set later than the start, the variable changes nothing.
  configure_shell_sandbox();
  ::setenv("NORVA_SHELL_SANDBOX", "off", 1);
  EXPECT_THAT(shell_text_of(run("cat ~/notes.txt")), HasSubstr("No such file or directory"));

  ASSERT_EQ(configure_shell_sandbox(), ShellSandboxMode::Off);
  norva::testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk-secret");
  norva::testing::ScopedEnv visible("NORVA_VISIBLE", "visible");
  EXPECT_EQ(shell_text_of(run("echo \"${ANTHROPIC_API_KEY:-unset} $NORVA_VISIBLE\"; touch ~/unconfined")),
            "unset visible\n");
  EXPECT_TRUE(stdfs::exists(home_.home() / "unconfined"));
  const std::vector<std::string> lines = sink->last_formatted();
  const auto mentions = [&](std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  EXPECT_TRUE(mentions("shell sandbox is off (NORVA_SHELL_SANDBOX=off)")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(mentions("shell command runs unconfined")) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace norva::agent
