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
#include <optional>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "agent/runs/run_folder.h"
#include "agent/sandbox/writable_cap.h"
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

// What a note past the cap says of the files the call made.
constexpr std::string_view kSetAside =
    "files it made were set aside where commands cannot reach them (removed when the task ends) and cannot be "
    "published";

// What a note past the cap says where the commands write through an overlay.
constexpr std::string_view kDropped = "all it wrote in the task's folders was dropped, and the space it took is free again";

// The cap walks what commands wrote, as where no overlay can be had, while
// it lives.
struct WalkTheCap {
  WalkTheCap() { set_overlay_usable_for_testing(false); }
  ~WalkTheCap() { set_overlay_usable_for_testing(std::nullopt); }
};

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
TEST_F(ShellSandboxTest, ProcessesMemoryAndFilesAreBounded) {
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

  // No single file past the cap; sparse files keep the disk out of it.
  EXPECT_THAT(shell_text_of(run("truncate -s 3G big.bin")), HasSubstr("File size limit exceeded"));
  EXPECT_EQ(shell_text_of(run("truncate -s 1G kept.bin && echo kept")), "kept\n");
  const ToolResult over = run("truncate -s 1G a.bin && truncate -s 600M b.bin && echo written");
  EXPECT_TRUE(over.is_error);
  EXPECT_THAT(shell_text_of(over), HasSubstr("written\n[the run folder held"));
  EXPECT_THAT(shell_text_of(over), HasSubstr(fmt::format("more than its 2 GiB cap; {}: ", kDropped)));
  EXPECT_FALSE(stdfs::exists(run_dir_ / "a.bin"));
  EXPECT_FALSE(stdfs::exists(run_dir_ / "b.bin"));
  EXPECT_TRUE(stdfs::exists(run_dir_ / "kept.bin"));
  EXPECT_EQ(ShellTool::kMaxTimeout, 30min);
}

// Where no overlay can be had, the cap walks what commands wrote.
// The cap counts what the run's commands wrote and only that: norva's own
// files (a saved video, an earlier turn) never count; past the cap the
// files the call created go and a file that held data before it stays. The
// count goes by descriptors: a tree deeper than PATH_MAX and a folder of
// mode 000 are counted too.
TEST_F(ShellSandboxTest, WhereNoOverlayCanBeHadTheCapCountsWhatCommandsWroteAndRemovesOnlyWhatTheCallMade) {
  const WalkTheCap walk;
  const auto sparse = [](const stdfs::path& path, std::uintmax_t bytes) {
    stdfs::create_directories(path.parent_path());
    fs::write_file_atomic(path, "");
    stdfs::resize_file(path, bytes);
  };
  sparse(run_dir_ / "site_media" / "xhs_v1" / "video.mp4", std::uintmax_t{2150} << 20);
  sparse(earlier_dir_ / "site_media" / "big.mp4", std::uintmax_t{2150} << 20);
  EXPECT_EQ(shell_text_of(run("echo hello > summary.txt && cat summary.txt")), "hello\n");
  EXPECT_EQ(fs::read_file(run_dir_ / "summary.txt"), "hello\n");

  // 300 folders of 15 characters each (4,800 > PATH_MAX), each entered by a
  // relative name, and two files at the bottom.
  const std::string deep =
      "perl -e 'for (1..300) { mkdir \"d_____________\" or die; chdir \"d_____________\" or die } "
      "for my $f (\"a\", \"b\") { open(my $h, \">\", $f) or die; truncate($h, 1100 << 20) or die }'";
  const struct {
    const char* name;
    std::string command;
    std::vector<std::string> removed;  // shown in the note, in any order
    std::string changed;               // the kept files' part of the note, if any
    std::vector<stdfs::path> gone;
  } cases[] = {
      {"new files beside one that held data before",
       "truncate -s 1800M old.bin && truncate -s 600M new.bin",
       {"new.bin"},
       "; the 1 files it grew were cut back to the size they had before it: old.bin]",
       {run_dir_ / "new.bin"}},
      {"a tree past PATH_MAX", deep, {"/a", "/b"}, "", {run_dir_ / "d_____________"}},
      {"a folder of mode 000",
       "mkdir locked && truncate -s 1100M locked/a && truncate -s 1100M locked/b && chmod 000 locked",
       {"locked/a", "locked/b"},
       "",
       {run_dir_ / "locked"}},
      {"the conversation folder around the run", "truncate -s 1100M ../c1 && truncate -s 1100M c2", {"c2", "../c1"}, "",
       {conversation_dir_ / "c1", run_dir_ / "c2"}},
  };
  EXPECT_EQ(shell_text_of(run("truncate -s 100M old.bin && echo made")), "made\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult over = run(c.command);
    const std::string text = shell_text_of(over);
    EXPECT_TRUE(over.is_error);
    EXPECT_THAT(text, HasSubstr(fmt::format("more than its 2 GiB cap; the {} {}: ", c.removed.size(), kSetAside)));
    for (const auto& name : c.removed) EXPECT_THAT(text, HasSubstr(name));
    if (!c.changed.empty()) {
      EXPECT_THAT(text, HasSubstr(c.changed));
    }
    for (const auto& path : c.gone) EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(path))) << path;
    EXPECT_EQ(stdfs::file_size(run_dir_ / "old.bin"), std::uintmax_t{100} << 20);
    EXPECT_TRUE(stdfs::exists(run_dir_ / "summary.txt"));
  }
  EXPECT_TRUE(stdfs::exists(run_dir_ / "site_media" / "xhs_v1" / "video.mp4"));
  EXPECT_TRUE(stdfs::exists(earlier_dir_ / "site_media" / "big.mp4"));
}

// Where no overlay can be had, the cap walks what commands wrote.
// Past the cap the call's additions are taken back, whatever form they take:
// files it made go, files it grew are cut back to the size they had before
// it (what they held stays), and space reserved past a file's end counts as
// much as data. The cap is lowered to 64 MiB, so that little is written.
TEST_F(ShellSandboxTest, WhereNoOverlayCanBeHadPastTheCapTheCallsAdditionsAreTakenBack) {
  const WalkTheCap walk;
  const LowerSandboxBounds lower({.writable_bytes = std::uint64_t{64} << 20});
  const struct {
    const char* name;
    const char* before;  // an earlier call
    const char* over;    // the call past the cap
    std::vector<std::string> says;
    std::vector<std::pair<const char*, std::string>> then;  // what each file holds after
  } cases[] = {
      {"empty files grown in a later call", "touch e1 e2 e3", "truncate -s 30M e1 e2 e3",
       {"; the 3 files it grew were cut back to the size they had before it: e1, e2, e3]"},
       {{"e1", ""}, {"e2", ""}, {"e3", ""}}},
      {"a file that held data, grown", "echo data > grown.txt", "truncate -s 40M grown.txt && truncate -s 40M g.bin",
       {fmt::format("the 1 {}: g.bin", kSetAside),
        "the 1 files it grew were cut back to the size they had before it: grown.txt]"},
       {{"grown.txt", "data\n"}}},
      {"space reserved past the ends of new files", "", "touch r1.bin r2.bin && fallocate -n -l 40M r1.bin && fallocate -n -l 40M r2.bin",
       {fmt::format("the 2 {}: r", kSetAside)}, {}},
      {"space reserved past the end of a file that held data", "echo data > reserved.txt",
       "touch r3.bin && fallocate -n -l 40M reserved.txt && fallocate -n -l 40M r3.bin",
       {fmt::format("the 1 {}: r3.bin", kSetAside),
        "the 1 files it grew were cut back to the size they had before it: reserved.txt]"},
       {{"reserved.txt", "data\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.before != '\0') {
      EXPECT_EQ(shell_text_of(run(c.before)), "(no output)");
    }
    const ToolResult over = run(c.over);
    EXPECT_TRUE(over.is_error);
    const std::string text = shell_text_of(over);
    EXPECT_THAT(text, HasSubstr("more than its 64 MiB cap"));
    for (const std::string& part : c.says) EXPECT_THAT(text, HasSubstr(part));
    for (const auto& [name, held] : c.then) {
      EXPECT_EQ(fs::read_file(run_dir_ / name), held) << name;
      struct stat st {};
      ASSERT_EQ(::stat((run_dir_ / name).c_str(), &st), 0);
      EXPECT_LT(st.st_blocks * 512, 1 << 20) << name << " keeps what it reserved";
    }
    for (const char* gone : {"g.bin", "r1.bin", "r2.bin", "r3.bin"}) EXPECT_FALSE(stdfs::exists(run_dir_ / gone));
  }
  // Within the cap again: the next call works as before.
  EXPECT_EQ(shell_text_of(run("echo fits > fits.txt && cat fits.txt")), "fits\n");
}

// Where no overlay can be had, the cap walks what commands wrote.
// What the call made is told on the file system's own clock: a file made
// just before a call that passes the cap, by the test within the same clock
// tick or by the call before it, is not the call's and stays. Ten rounds: one
// round alone may fall across a tick.
TEST_F(ShellSandboxTest, WhereNoOverlayCanBeHadFilesMadeJustBeforeACallPastTheCapStay) {
  const WalkTheCap walk;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string before_call = fmt::format("by-call-{}.txt", round);
    const std::string before_test = fmt::format("by-test-{}.txt", round);
    EXPECT_EQ(shell_text_of(run("echo kept > " + before_call)), "(no output)");
    fs::write_file_atomic(run_dir_ / before_test, "kept\n", fs::kDefaultFileMode, fs::Durability::ProgramCrash);
    const ToolResult over = run("truncate -s 1100M a.bin && truncate -s 1100M b.bin");
    EXPECT_THAT(shell_text_of(over), HasSubstr(fmt::format("the 2 {}: ", kSetAside)));
    EXPECT_FALSE(stdfs::exists(run_dir_ / "a.bin"));
    EXPECT_FALSE(stdfs::exists(run_dir_ / "b.bin"));
    EXPECT_TRUE(stdfs::exists(run_dir_ / before_call));
    EXPECT_TRUE(stdfs::exists(run_dir_ / before_test));
  }
}

// Where no overlay can be had, the cap walks what commands wrote.
// Everything a command can fill counts, and past the cap only what the call
// made is taken back, by name: names like norva's temporaries count, folders
// count their blocks, a run holds a bounded count of files and folders, a
// folder closed to its owner is opened and taken back; a file of an earlier
// call rewritten under its name keeps its data; files another program saves
// while the call runs are set aside, not lost, until the run ends; a sandbox
// ended while its command ran says so. Each row in a turn of its own; the
// cap is lowered to 64 MiB (the entries where a row says) so that little is
// written.
TEST_F(ShellSandboxTest, WhereNoOverlayCanBeHadEverythingACommandCanFillCountsAndOnlyWhatTheCallMadeIsTakenBack) {
  const WalkTheCap walk;
  RestoreSandbox restore;
  const stdfs::path set_aside = conversation_dir_.parent_path() / ".norva-set-aside";
  // The content of the file set aside under `name`, if one is.
  const auto aside = [&](const std::string& name) -> std::optional<std::string> {
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(set_aside, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == name && it->is_regular_file()) return fs::read_file(it->path());
    }
    return std::nullopt;
  };
  const auto waits_for_go = [](const std::string& work) {
    return "i=0; " + work + " && touch ready; while [ ! -e go ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done";
  };
  const auto wait_for = [](const stdfs::path& path) {
    for (int i = 0; i < 3000 && !stdfs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  };
  const stdfs::path killed_bwrap = home_.home() / "killed-bwrap";
  fs::write_file_atomic(killed_bwrap, "#!/bin/sh\necho '{\"child-pid\": 2}' >&3\nkill -9 $$\n");
  stdfs::permissions(killed_bwrap, stdfs::perms::owner_all);
  const struct {
    const char* name;
    std::uint64_t entries = kSandboxMaxEntries;
    std::string before;  // an earlier call of the run
    std::string command;
    std::function<void(const stdfs::path& run)> during;  // once the command touched "ready"
    std::vector<std::string> says;
    std::function<void(const stdfs::path& run)> then;
    bool killed = false;  // run by a bwrap that is ended once its child was made
  } cases[] = {
      {"names like norva's temporaries", kSandboxMaxEntries, "",
       "fallocate -l 20M .report.md.tmp-a && fallocate -l 20M .run.json.tmp-0123456789abcdef && fallocate -l 20M "
       ".llm.tmp-b && fallocate -l 20M ../.conversation.json.tmp-c && fallocate -l 20M "
       "../.notes.json.tmp-0123456789abcdef",
       nullptr,
       {"the 5 files it made were set aside", "../.conversation.json.tmp-c", ".run.json.tmp-0123456789abcdef"},
       [&](const stdfs::path& run) {
         for (const stdfs::path& gone : {run / ".report.md.tmp-a", run / ".run.json.tmp-0123456789abcdef",
                                         run / ".llm.tmp-b", conversation_dir_ / ".conversation.json.tmp-c",
                                         conversation_dir_ / ".notes.json.tmp-0123456789abcdef"}) {
           EXPECT_FALSE(stdfs::exists(gone)) << gone;
         }
       }},
      {"an earlier call's file rewritten under its name", kSandboxMaxEntries,
       "head -c 20M /dev/zero | tr '\\0' a > kept.txt",
       "sed -i 's/^a/b/; s/$/ more/' kept.txt && fallocate -l 60M new.bin",
       nullptr,
       {fmt::format("the 1 {}: new.bin", kSetAside),
        "the 1 files it grew were cut back to the size they had before it: kept.txt]"},
       [&](const stdfs::path& run) {
         ASSERT_TRUE(stdfs::exists(run / "kept.txt"));
         EXPECT_EQ(stdfs::file_size(run / "kept.txt"), std::uintmax_t{20} << 20);
         EXPECT_EQ(fs::read_file(run / "kept.txt").substr(0, 3), "baa");
         EXPECT_FALSE(stdfs::exists(run / "new.bin"));
       }},
      {"an earlier call's file grown and made read-only", kSandboxMaxEntries, "echo data > ro.txt",
       "fallocate -l 40M ro.txt && chmod 444 ro.txt && fallocate -l 40M ro2.bin",
       nullptr,
       {"the 1 files it grew were cut back to the size they had before it: ro.txt]"},
       [&](const stdfs::path& run) { EXPECT_EQ(fs::read_file(run / "ro.txt"), "data\n"); }},
      {"files another program saves while the call runs", kSandboxMaxEntries, "",
       waits_for_go("fallocate -l 40M big.bin && fallocate -l 40M big2.bin"),
       [&](const stdfs::path& run) {
         fs::write_file_atomic(conversation_dir_ / "person-notes.txt", "the person's\n");
         fs::write_file_atomic(run / "person-in-run.txt", "the person's too\n");
         fs::write_file_atomic(run / "go", "");
       },
       {"more than its 64 MiB cap", "big.bin"},
       [&](const stdfs::path& run) {
         // Where they are, or set aside whole: nothing of them is lost.
         const auto kept = [&](const stdfs::path& path) {
           return stdfs::exists(path) ? std::optional(fs::read_file(path)) : aside(path.filename().string());
         };
         EXPECT_EQ(kept(conversation_dir_ / "person-notes.txt"), "the person's\n");
         EXPECT_EQ(kept(run / "person-in-run.txt"), "the person's too\n");
         EXPECT_FALSE(stdfs::exists(run / "big.bin"));
       }},
      {"empty folders", kSandboxMaxEntries, "",
       "mkdir many && cd many && perl -e 'for (1..20000) { mkdir \"f$_\" or die }'",
       nullptr,
       {"more than its 64 MiB cap", "the 20001 folders it made were removed"},
       [&](const stdfs::path& run) { EXPECT_FALSE(stdfs::exists(run / "many")); }},
      {"a folder closed to its owner", kSandboxMaxEntries, "",
       "mkdir locked && fallocate -l 40M locked/a && fallocate -l 40M locked/b && chmod 444 locked",
       nullptr,
       {"the 2 files it made were set aside", "locked/a", "locked/b"},
       [&](const stdfs::path& run) { EXPECT_FALSE(stdfs::exists(run / "locked")); }},
      {"files and folders past the bound", 2000, "",
       "mkdir lots && cd lots && perl -e 'for (1..2500) { open(my $h, \">\", \"e$_\") or die }'",
       nullptr,
       {"files and folders after this command, more than its bound of 2000", "the 2500 files it made were set aside"},
       [&](const stdfs::path& run) {
         EXPECT_FALSE(stdfs::exists(run / "lots"));
         EXPECT_EQ(shell_text_of(tool_.call({{"command", "echo next"}}, ToolContext{"s", run})), "next\n");
       }},
      {"a sandbox ended while its command ran", kSandboxMaxEntries, "", "true", nullptr,
       {"[the command was ended by signal 9 while it ran; memory may have run short]\n", "[exit 137]"}, nullptr,
       true},
  };
  std::vector<stdfs::path> runs;
  int turn = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LowerSandboxBounds lower({.writable_bytes = std::uint64_t{64} << 20, .entries = c.entries});
    const stdfs::path run = conversation_dir_ / fmt::format("turn-{}_row", turn++);
    stdfs::create_directories(run);
    runs.push_back(run);
    const ToolContext context{"s", run};
    if (!c.before.empty()) {
      EXPECT_EQ(shell_text_of(tool_.call({{"command", c.before}}, context)), "(no output)");
    }
    if (c.killed) set_bubblewrap_program_for_testing(killed_bwrap);
    std::jthread during;
    if (c.during) {
      during = std::jthread([&] {
        wait_for(run / "ready");
        c.during(run);
      });
    }
    std::string text;
    try {
      text = shell_text_of(tool_.call({{"command", c.command}, {"timeout_ms", 60000}}, context));
    } catch (const Error& e) {
      text = e.what();
    }
    if (during.joinable()) during.join();
    set_bubblewrap_program_for_testing(std::nullopt);
    for (const std::string& part : c.says) EXPECT_THAT(text, HasSubstr(part));
    if (c.then) c.then(run);
  }
  // What was set aside goes when the run ends.
  ASSERT_TRUE(aside("big.bin").has_value());
  for (const stdfs::path& run : runs) discard_set_aside_files(run);
  EXPECT_FALSE(aside("big.bin").has_value());
  EXPECT_FALSE(aside("new.bin").has_value());
}

// The folder that holds the calls' overlay layers beside the conversation.
stdfs::path overlay_area(const stdfs::path& conversation) { return conversation.parent_path() / ".norva-overlay"; }

// What is left in the overlay area once the calls returned: nothing but an
// empty trash.
std::vector<std::string> left_in_area(const stdfs::path& conversation) {
  std::vector<std::string> left;
  std::error_code ec;
  for (stdfs::directory_iterator it(overlay_area(conversation), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "trash" && stdfs::is_empty(it->path())) continue;
    left.push_back(it->path().filename().string());
  }
  return left;
}

// Whether a file named `name` lies in some call's upper layer.
bool in_an_upper_layer(const stdfs::path& conversation, const std::string& name) {
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(overlay_area(conversation), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename() == name) return true;
  }
  return false;
}

// The run folders named in their conversation's record, as a run's start
// names them: the folders that record does not name are the commands'.
void record_turns(const std::vector<stdfs::path>& runs) {
  for (const stdfs::path& run : runs) record_run_folder_identity(run, fs::Folder::open(run).identity());
}

std::uint64_t blocks_of(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) : ~std::uint64_t{0};
}

// Exactly what a call wrote counts, wherever in the task's folders it wrote
// it: files and folders an earlier turn left and filled by a later one, new
// names inside them, an earlier file rewritten; past the cap all the call
// wrote goes at once and the note says which bound it passed, while what
// another program saves during the call stays at its name. Each row is a
// turn after one of its own (the earlier turn's command first); the cap is
// lowered to 64 MiB (the entries where a row says).
TEST_F(ShellSandboxTest, WhatACallWroteCountsWhereverItWroteItAndGoesWholePastTheCap) {
  const auto during_call_poll = [](const std::string& work) {
    // Waits for the test to say so in an earlier turn, which the sandbox
    // binds from the real folder (read-only), not through the overlay.
    return work + " && i=0; while [ ! -e ../turn-01_first/go ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done";
  };
  const struct {
    const char* name;
    std::uint64_t entries = kSandboxMaxEntries;
    std::string earlier;  // the turn before's command
    std::string command;
    std::function<void(const stdfs::path& run)> during;  // once the command wrote `during_after`
    std::string during_after;
    std::vector<std::string> says;
    std::function<void(const stdfs::path& run)> then;
  } cases[] = {
      {"empty files and a folder an earlier turn left, filled by the next", kSandboxMaxEntries,
       "for i in 1 2 3; do : > ../g$i.bin; done; mkdir -p ../gd && : > ../gd/h.bin",
       "for f in ../g1.bin ../g2.bin ../g3.bin ../gd/h.bin; do fallocate -l 30M $f; done", nullptr, "",
       {"more than its 64 MiB cap", std::string(kDropped), "../g1.bin", "../gd"},
       [&](const stdfs::path&) {
         for (const char* name : {"g1.bin", "g2.bin", "g3.bin", "gd/h.bin"}) {
           EXPECT_EQ(stdfs::file_size(conversation_dir_ / name), 0u) << name;
           EXPECT_EQ(blocks_of(conversation_dir_ / name), 0u) << name;
         }
       }},
      {"new names inside a folder an earlier turn made", kSandboxMaxEntries, "mkdir ../nd",
       "fallocate -l 40M ../nd/new1.bin && fallocate -l 40M ../nd/new2.bin", nullptr, "",
       {"more than its 64 MiB cap", std::string(kDropped)},
       [&](const stdfs::path&) {
         EXPECT_TRUE(stdfs::is_directory(conversation_dir_ / "nd"));
         EXPECT_TRUE(stdfs::is_empty(conversation_dir_ / "nd"));
       }},
      {"an earlier turn's file rewritten under its name, beside a new one", kSandboxMaxEntries,
       "head -c 20M /dev/zero | tr '\\0' a > ../kept.txt",
       "sed -i 's/^a/b/; s/$/ more/' ../kept.txt && fallocate -l 60M new.bin", nullptr, "",
       {"more than its 64 MiB cap", std::string(kDropped), "new.bin"},
       [&](const stdfs::path& run) {
         EXPECT_EQ(stdfs::file_size(conversation_dir_ / "kept.txt"), std::uintmax_t{20} << 20);
         EXPECT_EQ(fs::read_file(conversation_dir_ / "kept.txt").substr(0, 3), "aaa");
         EXPECT_FALSE(stdfs::exists(run / "new.bin"));
       }},
      {"files another program saves while the call runs", kSandboxMaxEntries, "",
       during_call_poll("fallocate -l 40M big.bin && fallocate -l 40M big2.bin"),
       [&](const stdfs::path& run) {
         fs::write_file_atomic(conversation_dir_ / "person-notes.txt", "the person's\n");
         fs::write_file_atomic(run / "person-in-run.txt", "the person's too\n");
         fs::write_file_atomic(earlier_dir_ / "go", "");
       },
       "big2.bin", {"more than its 64 MiB cap", std::string(kDropped), "big.bin"},
       [&](const stdfs::path& run) {
         // At their names, whole, also once the task has ended.
         discard_set_aside_files(run);
         EXPECT_EQ(fs::read_file(conversation_dir_ / "person-notes.txt"), "the person's\n");
         EXPECT_EQ(fs::read_file(run / "person-in-run.txt"), "the person's too\n");
         EXPECT_FALSE(stdfs::exists(run / "big.bin"));
         stdfs::remove(earlier_dir_ / "go");
       }},
      {"files and folders past the bound", 2000, "",
       "mkdir lots && cd lots && perl -e 'for (1..2500) { open(my $h, \">\", \"e$_\") or die }'", nullptr, "",
       {"than its bound of 2000; ", std::string(kDropped), "lots"},
       [&](const stdfs::path& run) { EXPECT_FALSE(stdfs::exists(run / "lots")); }},
      // Counted although the folder is closed to its owner: the count opens
      // it (the mode given on the folder's own descriptor), else the note
      // would say a folder could not be listed.
      {"a folder closed to its owner", kSandboxMaxEntries, "",
       "mkdir locked && fallocate -l 40M locked/a && fallocate -l 40M locked/b && chmod 000 locked", nullptr, "",
       {"[the run folder held", "more than its 64 MiB cap", std::string(kDropped), "locked"},
       [&](const stdfs::path& run) { EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(run / "locked"))); }},
  };
  record_turns({earlier_dir_, run_dir_});
  int turn = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LowerSandboxBounds lower({.writable_bytes = std::uint64_t{64} << 20, .entries = c.entries});
    const stdfs::path earlier = conversation_dir_ / fmt::format("turn-{}_earlier", turn);
    const stdfs::path run = conversation_dir_ / fmt::format("turn-{}_later", turn++);
    stdfs::create_directories(earlier);
    stdfs::create_directories(run);
    record_turns({earlier, run});
    if (!c.earlier.empty()) {
      EXPECT_EQ(shell_text_of(tool_.call({{"command", c.earlier}}, ToolContext{"s", earlier})), "(no output)");
    }
    std::jthread during;
    if (c.during) {
      during = std::jthread([&] {
        for (int i = 0; i < 3000 && !in_an_upper_layer(conversation_dir_, c.during_after); ++i) {
          std::this_thread::sleep_for(10ms);
        }
        c.during(run);
      });
    }
    std::string text;
    try {
      text = shell_text_of(tool_.call({{"command", c.command}, {"timeout_ms", 60000}}, ToolContext{"s", run}));
    } catch (const Error& e) {
      text = e.what();
    }
    if (during.joinable()) during.join();
    for (const std::string& part : c.says) EXPECT_THAT(text, HasSubstr(part));
    if (c.then) c.then(run);
    EXPECT_THAT(left_in_area(conversation_dir_), ::testing::IsEmpty());
  }
}

// Within the cap what the call wrote lands in the real folders as the
// command left it, in one move for each new folder: new files and folders,
// hard links, an earlier file grown, an earlier file removed, an earlier
// folder renamed, a folder closed to its owner (counted through its own
// descriptor); nothing of the overlay is left on them or in its area. A
// file another program replaced meanwhile stays as it left it. What a call
// removed counts off what the run holds.
TEST_F(ShellSandboxTest, WithinTheCapWhatTheCallWroteLandsAsTheCommandLeftIt) {
  const LowerSandboxBounds lower({.writable_bytes = std::uint64_t{64} << 20});
  record_turns({earlier_dir_, run_dir_});
  write(conversation_dir_ / "old.txt", "old\n");
  write(conversation_dir_ / "olddir" / "f", "f\n");
  write(run_dir_ / "e.txt", "e\n");
  EXPECT_EQ(shell_text_of(run("mkdir -p sub/deep && echo a > sub/deep/f && ln sub/deep/f sub/link && "
                              "echo more >> ../old.txt && rm e.txt && mv ../olddir ../newdir && mkdir shut && "
                              "echo s > shut/f && chmod 000 shut && echo y > ../top.txt && echo done")),
            "done\n");
  EXPECT_EQ(fs::read_file(run_dir_ / "sub" / "deep" / "f"), "a\n");
  struct stat f {}, link {};
  ASSERT_EQ(::stat((run_dir_ / "sub" / "deep" / "f").c_str(), &f), 0);
  ASSERT_EQ(::stat((run_dir_ / "sub" / "link").c_str(), &link), 0);
  EXPECT_EQ(f.st_ino, link.st_ino);
  EXPECT_EQ(fs::read_file(conversation_dir_ / "old.txt"), "old\nmore\n");
  EXPECT_FALSE(stdfs::exists(run_dir_ / "e.txt"));
  EXPECT_FALSE(stdfs::exists(conversation_dir_ / "olddir"));
  EXPECT_EQ(fs::read_file(conversation_dir_ / "newdir" / "f"), "f\n");
  EXPECT_EQ(fs::read_file(conversation_dir_ / "top.txt"), "y\n");
  struct stat shut {};
  ASSERT_EQ(::stat((run_dir_ / "shut").c_str(), &shut), 0);
  EXPECT_EQ(shut.st_mode & 07777, 0u);
  ::chmod((run_dir_ / "shut").c_str(), 0700);
  EXPECT_EQ(fs::read_file(run_dir_ / "shut" / "f"), "s\n");
  char names[256];
  EXPECT_LE(::llistxattr((conversation_dir_ / "old.txt").c_str(), names, sizeof names), 0);
  EXPECT_THAT(left_in_area(conversation_dir_), ::testing::IsEmpty());
  // The next call sees it all.
  EXPECT_EQ(shell_text_of(run("cat sub/deep/f ../newdir/f ../old.txt")), "a\nf\nold\nmore\n");

  // A file another program replaces in the real folder while the call runs
  // keeps that program's version, and the result says the call's went.
  write(conversation_dir_ / "shared.txt", "before\n");
  std::jthread person([&] {
    for (int i = 0; i < 3000 && !in_an_upper_layer(conversation_dir_, "shared.txt"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    fs::write_file_atomic(conversation_dir_ / "shared.txt", "the person's\n");
    fs::write_file_atomic(earlier_dir_ / "go", "");
  });
  const std::string kept = shell_text_of(
      run("echo call >> ../shared.txt && i=0; while [ ! -e ../turn-01_first/go ] && [ $i -lt 3000 ]; do sleep 0.01; "
          "i=$((i+1)); done; echo ran"));
  person.join();
  EXPECT_THAT(kept, HasSubstr("ran\n[another program changed 1 of the files this command wrote while it ran: theirs "
                              "were kept and this command's dropped: ../shared.txt]"));
  EXPECT_EQ(fs::read_file(conversation_dir_ / "shared.txt"), "the person's\n");
  stdfs::remove(earlier_dir_ / "go");

  // 40 MiB, removed, then 40 MiB again: within the cap; 40 more are not.
  EXPECT_EQ(shell_text_of(run("fallocate -l 40M a.bin && echo a")), "a\n");
  EXPECT_EQ(shell_text_of(run("rm a.bin && fallocate -l 40M b.bin && echo b")), "b\n");
  const std::string over = shell_text_of(run("fallocate -l 40M c.bin && echo c"));
  EXPECT_THAT(over, HasSubstr(fmt::format("more than its 64 MiB cap; {}: c.bin]", kDropped)));
  EXPECT_TRUE(stdfs::exists(run_dir_ / "b.bin"));
  EXPECT_FALSE(stdfs::exists(run_dir_ / "c.bin"));
}

// A call that fills a small file system (a tmpfs of the test's own, in a
// mount namespace of the test's own) leaves it with the free space it had
// before the call: what it wrote, new files and an earlier one grown, is
// gone when the call returns.
TEST_F(ShellSandboxTest, ACallThatFillsTheDiskLeavesItAsItWas) {
  const stdfs::path small = home_.norva_home() / "small";
  stdfs::create_directories(small);
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=48m,mode=0755"), 0) << std::strerror(errno);
  struct Unmount {
    stdfs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  const stdfs::path conversation = small / "runs" / "20260101_000000_small";
  const stdfs::path run = conversation / "turn-01_fill";
  stdfs::create_directories(run);
  fs::write_file_atomic(conversation / "conversation.json", "{}");
  record_turns({run});
  const LowerSandboxBounds lower({.writable_bytes = std::uint64_t{16} << 20});
  const ToolContext context{"s", run};
  EXPECT_EQ(shell_text_of(tool_.call({{"command", ": > ../earlier.bin && echo made"}}, context)), "made\n");
  struct statvfs before {};
  ASSERT_EQ(::statvfs(small.c_str(), &before), 0);
  const std::string text = shell_text_of(tool_.call(
      {{"command", "head -c 15M /dev/zero >> ../earlier.bin; for i in 1 2 3 4; do head -c 15M /dev/zero > f$i.bin; "
                   "done; df -k . | tail -1"}},
      context));
  EXPECT_THAT(text, HasSubstr("No space left on device"));
  EXPECT_THAT(text, HasSubstr(std::string(kDropped)));
  struct statvfs after {};
  ASSERT_EQ(::statvfs(small.c_str(), &after), 0);
  EXPECT_EQ(after.f_bfree, before.f_bfree);
  EXPECT_EQ(stdfs::file_size(conversation / "earlier.bin"), 0u);
  EXPECT_THAT(left_in_area(conversation), ::testing::IsEmpty());
}

// Past the entry bound, the folders made in one call go with it within its
// time-out: one rename out of sight, then their removal, which never holds
// the answer past the time-out (a thread of its own goes on with it). The
// bound is lowered to 25,000 and the call makes 30,000 folders: under the
// sanitizer 300,000 would take minutes to make and remove on a disk that
// discards online.
TEST_F(ShellSandboxTest, FoldersPastTheEntryBoundGoWithinTheCallsTimeOut) {
  const LowerSandboxBounds lower({.entries = 25'000});
  const auto timeout = 60s;
  const auto started = std::chrono::steady_clock::now();
  const std::string text = shell_text_of(tool_.call(
      {{"command", "mkdir many && cd many && perl -e 'for (1..30000) { mkdir \"f$_\" or die }' && echo made"},
       {"timeout_ms", std::chrono::milliseconds(timeout).count()}},
      context_));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_THAT(text, HasSubstr("[the run folder held more files and folders after this command than its bound of 25000; "));
  EXPECT_THAT(text, HasSubstr(std::string(kDropped)));
  EXPECT_LT(took, timeout);
  EXPECT_FALSE(stdfs::exists(run_dir_ / "many"));
  for (int i = 0; i < 1200 && !left_in_area(conversation_dir_).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_THAT(left_in_area(conversation_dir_), ::testing::IsEmpty());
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

// At start, what a norva that is gone set aside goes, and its calls'
// overlay layers; what a live one set aside stays.
TEST_F(ShellSandboxTest, WhatAGoneNorvaSetAsideIsRemovedAtStart) {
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
  discard_stale_set_aside_files(runs);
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
