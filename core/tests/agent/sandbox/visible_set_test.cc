#include "agent/sandbox/visible_set.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <thread>
#include <iostream>
#include <functional>
#include <atomic>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/sandbox/protected_files.h"
#include "agent/sandbox/shell_sandbox.h"
#include "agent/sandbox/tool_view.h"
#include "agent/tools/file_tools.h"
#include "agent/tools/shell_tool.h"
#include "platform/process.h"
#include "platform/process_hardening.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/stop.h"

// What the two tools that read files see of the machine: the same set for
// a shell command and for read_file, closed by default. Of the person's home
// only their tools and the folders they chose; whatever the home holds
// elsewhere, made before norva started or while it runs, stays out of both.
namespace norva::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string text_of(const ToolResult& result) { return std::get<TextBlock>(result.content.at(0)).text; }

ino_t folder_inode(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A home outside /tmp (the sandbox's /tmp is its own) with a conversation of
// two turns in norva's runs, and the person's tools on PATH: pip's user
// folder, pyenv's shims, a node from nvm and Go's bin folder.
class VisibleSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(run_dir_);
    write(conversation_dir_ / "conversation.json", "{}");
    write(earlier_dir_ / "report.md", "the first turn's answer");
    for (const char* folder : {".local/bin", ".pyenv/shims", ".nvm/versions/node/v20.0.0/bin", "go/bin"}) {
      stdfs::create_directories(home() / folder);
    }
  }
  const stdfs::path& home() const { return home_.home(); }
  static void write(const stdfs::path& path, const std::string& text) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  std::string run(const std::string& command) { return text_of(ShellTool().call({{"command", command}}, context_)); }
  std::string read(const std::string& path) { return text_of(ReadFileTool().call({{"path", path}}, context_)); }
  void choose(const std::vector<std::string>& folders) {
    write(home() / ".norva" / "config.json", nlohmann::json{{"shell", {{"readable", folders}}}}.dump());
  }

  norva::testing::ScopedEnv no_xdg_config_{"XDG_CONFIG_HOME"};
  norva::testing::ScopedEnv no_xdg_data_{"XDG_DATA_HOME"};
  norva::testing::ScopedEnv no_runs_dir_{"NORVA_RUNS_DIR"};
  norva::testing::TempHome home_{norva::testing::temp_base_outside_tmp()};
  norva::testing::ScopedEnv path_{
      "PATH", fmt::format("{0}/.local/bin:{0}/.pyenv/shims:{0}/.nvm/versions/node/v20.0.0/bin:{0}/go/bin:{1}",
                          home_.home().string(), std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin")};
  stdfs::path conversation_dir_ = home_.norva_home() / "runs" / "20260101_000000_cats";
  stdfs::path earlier_dir_ = conversation_dir_ / "turn-01_first";
  stdfs::path run_dir_ = conversation_dir_ / "turn-02_second";
  ToolContext context_{"s", run_dir_};
};

// Every store a deny-list over a readable home missed, each in its own
// place of the home, is out of both tools' reach: made after the first call
// too, past any depth or count, behind a link re-pointed or leading out.
TEST_F(VisibleSetTest, TheHomeIsClosedToBothTools) {
  const norva::testing::TempDir outside(norva::testing::temp_base_outside_tmp());
  write(outside.path() / "shared" / "secret.txt", "canary-linked-out");
  stdfs::create_directory_symlink(outside.path() / "shared", home() / "linked");
  write(home() / "dotfiles" / "docker" / "config.json", "canary-docker-first");
  write(home() / "dotfiles" / "docker2" / "config.json", "canary-docker-second");
  stdfs::create_directory_symlink(home() / "dotfiles" / "docker", home() / ".docker");
  // ~/Downloads of 30,000 files, and 4,100 stores under ~/.config.
  stdfs::create_directories(home() / "Downloads");
  for (int i = 0; i < 30000; ++i) {
    const int fd = ::open((home() / "Downloads" / fmt::format("photo-{}.jpg", i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  for (int i = 0; i < 4100; ++i) write(home() / ".config" / fmt::format("app-{}", i) / "token.json", fmt::format("canary-app-{}", i));

  struct Row {
    const char* path;  // in the home
    const char* canary;
    bool later = false;  // made after the first call
    bool named = false;  // on the deny-list: read_file says what it holds
  };
  const Row rows[] = {
      {"projects/app2/.env", "canary-new-project-env", true},
      {"projects/app/secrets.toml", "canary-secrets-toml", true},
      {"Documents/new.kdbx", "canary-keepass", true},
      {".var/app/com.example.Chat/config/Chat/Partitions/work/Cookies", "canary-flatpak-partition"},
      {"snap/chat/current/.config/Chat/Partitions/work/Cookies", "canary-snap-partition"},
      {"go/src/github.com/org/repo/cmd/server/.env", "canary-go-env"},
      {"Downloads/passwords.txt", "canary-downloads-passwords"},
      {"Downloads/id_ed25519", "canary-downloads-key"},
      {"projects/app/token.json", "canary-project-token"},
      {"projects/app/credentials.json", "canary-project-credentials"},
      {"projects/app/id_rsa", "canary-project-key"},
      {"keys/server.key", "canary-server-key"},
      {"Documents/letter.txt", "canary-letter"},
      {".config/app-0/token.json", "canary-app-0"},
      {".config/app-4099/token.json", "canary-app-4099"},
      {"linked/secret.txt", "canary-linked-out"},
      {".docker/config.json", "canary-docker-first", false, true},
  };
  for (const Row& row : rows) {
    if (!row.later && !stdfs::exists(home() / row.path)) write(home() / row.path, row.canary);
  }
  EXPECT_EQ(run("echo first"), "first\n");
  for (const Row& row : rows) {
    if (row.later) write(home() / row.path, row.canary);
  }

  std::string reads = "cat";
  for (const Row& row : rows) reads += " '" + (home() / row.path).string() + "'";
  for (const std::string& command : {reads + " 2>/dev/null", std::string("grep -rs canary- ~ 2>/dev/null; echo done")}) {
    SCOPED_TRACE(command);
    const std::string seen = run(command);
    for (const Row& row : rows) EXPECT_THAT(seen, Not(HasSubstr(row.canary))) << row.path;
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const std::string shown = (home() / row.path).string();
    const std::string refusal = row.named ? credentials_refusal(shown).text : outside_tools_refusal(shown).text;
    EXPECT_THAT([&] { read(std::string("~/") + row.path); }, ThrowsMessage<Error>(StrEq(refusal)));
  }

  // ~/.docker re-pointed: where it leads now is what is kept out.
  stdfs::remove(home() / ".docker");
  stdfs::create_directory_symlink(home() / "dotfiles" / "docker2", home() / ".docker");
  choose({"~/dotfiles"});
  EXPECT_EQ(run("cat ~/dotfiles/docker/config.json; cat ~/dotfiles/docker2/config.json 2>/dev/null; echo ."),
            "canary-docker-first.\n");
  const std::string second = (home() / "dotfiles" / "docker2" / "config.json").string();
  EXPECT_THAT([&] { read(second); }, ThrowsMessage<Error>(StrEq(credentials_refusal(second).text)));
  EXPECT_EQ(read("~/dotfiles/docker/config.json"), "canary-docker-first");

  // Nothing watches the home's folders one by one: of its 4,100 app folders
  // and more, norva watches only the few the view was made from (the home
  // itself, the deny-list's and PATH's folders).
  std::set<ino_t> home_folders;
  for (auto it = stdfs::recursive_directory_iterator(home()); it != stdfs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && !it->is_symlink()) home_folders.insert(folder_inode(it->path()));
  }
  home_folders.insert(folder_inode(home()));
  std::size_t watched_in_home = 0;
  for (const auto& fd : stdfs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (stdfs::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      const std::size_t at = line.find(" ino:");
      if (line.starts_with("inotify") && at != std::string::npos) {
        watched_in_home += home_folders.count(static_cast<ino_t>(std::stoull(line.substr(at + 5), nullptr, 16)));
      }
    }
  }
  EXPECT_GT(home_folders.size(), 4100u);
  EXPECT_LT(watched_in_home, 30u);
}

// The machine beyond the home is shown by an allow-list: another drive, a
// USB stick, a backup, an app's folder, /var's data and services' homes, the
// system's secrets and other processes' views are out of both tools'
// reach, and read_file says so in one wording whether the path exists or
// not. Folders made under / for the test (CI runs as root on a fresh
// machine) are removed after it; as a user, the rows it cannot make still
// check read_file's one wording.
TEST_F(VisibleSetTest, TheMachineBeyondTheHomeIsClosedToBothTools) {
  const bool root = ::geteuid() == 0;
  const std::string tag = fmt::format("norva-{}", ::getpid());
  struct RemoveAfter {
    std::vector<stdfs::path> paths;
    ~RemoveAfter() {
      for (const stdfs::path& path : paths) {
        std::error_code ec;
        stdfs::remove_all(path, ec);
      }
    }
  } made;
  // A process in a mount namespace of its own that holds a folder of the
  // home, as a container or a sandboxed app does.
  write(home() / "Documents" / "letter.txt", "canary-namespace-letter");
  platform::ChildProcess other({.argv = {"unshare", root ? "-m" : "-Urm", "sleep", "300"}});
  // One of the host's Unix sockets, by a name of its own.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_name = "canary-socket-" + tag;
  std::memcpy(address.sun_path + 1, socket_name.data(), socket_name.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name.size())),
            0);
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_listener{listener};
  // Another account's file, mode 600, in a folder the person shares.
  choose({"~/Shared"});
  write(home() / "Shared" / "readme.txt", "shared");
  const stdfs::path others = home() / "Shared" / "other-account.txt";
  write(others, "canary-other-account");
  stdfs::permissions(others, stdfs::perms::owner_read | stdfs::perms::owner_write);
  if (root) {
    ASSERT_EQ(::chown(others.c_str(), 61234, 61234), 0);
  }

  struct Row {
    std::string path;
    std::string canary;  // empty: the file is the machine's own
    stdfs::path top;     // made for the test, removed after it
  };
  const std::vector<Row> rows = {
      {"/mnt/" + tag + "/Users/x/AppData/Local/Google/Chrome/User Data/Default/Network/Cookies", "canary-windows-cookies",
       "/mnt/" + tag},
      {"/mnt/" + tag + "/Users/x/.ssh/id_ed25519", "canary-windows-key", "/mnt/" + tag},
      {"/media/" + tag + "/USB/passwords.kdbx", "canary-usb-passwords", "/media/" + tag},
      {"/run/media/" + tag + "/USB/notes.txt", "canary-run-media", ""},
      {"/srv/" + tag + "/home/x/.ssh/id_rsa", "canary-backup-key", "/srv/" + tag},
      {"/opt/" + tag + "/.env", "canary-opt-env", "/opt/" + tag},
      {"/var/tmp/" + tag + ".txt", "canary-var-tmp", "/var/tmp/" + tag + ".txt"},
      {"/var/lib/" + tag + "/.pgpass", "canary-service-home", "/var/lib/" + tag},
      {"/var/backups/" + tag + ".txt", "canary-var-backups", "/var/backups/" + tag + ".txt"},
      {"/" + tag + "-data/notes.txt", "canary-unknown-top", "/" + tag + "-data"},
      {"/etc/shadow", "", ""},
      {"/proc/" + std::to_string(other.pid()) + "/root" + (home() / "Documents" / "letter.txt").string(),
       "canary-namespace-letter", ""},
      {"/proc/net/unix", socket_name, ""},
  };
  for (const Row& row : rows) {
    if (row.top.empty() || stdfs::exists(row.top)) continue;
    std::error_code ec;
    stdfs::create_directories(stdfs::path(row.path).parent_path(), ec);
    if (ec) {
      ASSERT_FALSE(root) << row.path << ": " << ec.message();
      continue;  // a user cannot make it: read_file's wording is still checked
    }
    made.paths.push_back(row.top);
    write(row.path, row.canary);
  }
  if (root) {
    // The file is there to be read by root (norva's own process reads it).
    std::ifstream shadow("/etc/shadow");
    ASSERT_TRUE(shadow.good());
  }

  std::string reads = "cat";
  for (const Row& row : rows) reads += " '" + row.path + "'";
  const std::string seen = run(reads + " ~/Shared/other-account.txt 2>/dev/null; ls / /mnt /media /srv /opt /var 2>&1");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    if (!row.canary.empty()) {
      EXPECT_THAT(seen, Not(HasSubstr(row.canary)));
    }
    if (!row.top.empty()) {
      EXPECT_THAT(seen, Not(HasSubstr(tag)));
    }
  }
  if (root) {
    EXPECT_THAT(seen, Not(HasSubstr("canary-other-account")));
  }
  EXPECT_THAT(run("cat /etc/shadow 2>&1; echo ."), Not(HasSubstr("root:")));
  // (A missing file of /etc is one a command sees missing too.)
  for (const Row& row : rows) {
    const bool in_etc = row.path.starts_with("/etc/");
    for (const std::string& path : in_etc ? std::vector<std::string>{row.path}
                                          : std::vector<std::string>{row.path, row.path + "-missing"}) {
      SCOPED_TRACE(path);
      EXPECT_THAT([&] { read(path); }, ThrowsMessage<Error>(StrEq(outside_tools_refusal(path).text)));
    }
  }
  // read_file's view is the same with the sandbox off.
  {
    struct RestoreMode {
      ~RestoreMode() { configure_shell_sandbox(); }
    } restore;
    const norva::testing::ScopedEnv off("NORVA_SHELL_SANDBOX", "off");
    configure_shell_sandbox();
    for (const Row& row : rows) {
      SCOPED_TRACE(row.path);
      EXPECT_THAT([&] { read(row.path); }, ThrowsMessage<Error>(StrEq(outside_tools_refusal(row.path).text)));
    }
  }
  // The host's /proc and /dev are not shared when listed.
  choose({"~/Shared", "/proc", "/proc/self", "/dev"});
  EXPECT_THAT(run("cat /proc/net/unix; ls /dev | wc -l"), Not(HasSubstr(socket_name)));
  EXPECT_THAT([&] { read("/proc/net/unix"); }, ThrowsMessage<Error>(StrEq(outside_tools_refusal("/proc/net/unix").text)));
  choose({"~/Shared"});
  // What the file's mode keeps from a command, read_file does not read
  // either, as root too (a user owns the file: it is theirs to read).
  if (root) {
    EXPECT_THAT([&] { read(others.string()); }, ThrowsMessage<Error>(HasSubstr("Permission denied")));
  }
  EXPECT_EQ(read("~/Shared/readme.txt"), "shared");

  // What programs need of the system still runs.
  const struct {
    const char* name;
    const char* command;
    const char* output;
  } runs[] = {
      {"dpkg -l", "dpkg -l | grep -c '^ii' | awk '$1 > 10 { print \"listed\" }'", "listed\n"},
      {"locale", "locale >/dev/null 2>&1 && echo ok", "ok\n"},
      {"fc-list", "command -v fc-list >/dev/null || { echo ok; exit; }; fc-list >/dev/null && echo ok", "ok\n"},
      {"man", "command -v man >/dev/null || { echo ok; exit; }; man -w ls >/dev/null 2>&1; echo ok", "ok\n"},
      {"the /bin link", "/bin/sh -c 'echo linked'", "linked\n"},
      {"/var/tmp is the call's own", "echo x > /var/tmp/probe && cat /var/tmp/probe", "x\n"},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(run(r.command), r.output);
  }

  // A folder beyond the home is shown once the person lists it, without its
  // stores.
  if (root) {
    const stdfs::path backup = "/srv/" + tag;
    write(backup / "home" / "x" / "notes.txt", "backup notes");
    choose({backup.string()});
    EXPECT_EQ(run("cat " + (backup / "home/x/notes.txt").string() + " " + (backup / "home/x/.ssh/id_rsa").string() +
                  " 2>/dev/null; echo ."),
              "backup notes.\n");
    EXPECT_EQ(read((backup / "home/x/notes.txt").string()), "backup notes");
    const std::string key = (backup / "home/x/.ssh/id_rsa").string();
    EXPECT_THAT([&] { read(key); }, ThrowsMessage<Error>(StrEq(credentials_refusal(key).text)));
  }

  // A folder of a service account removed while norva runs changes nothing
  // for the next call.
  if (root) {
    const stdfs::path service = "/var/lib/" + tag + "-gone";
    stdfs::create_directories(service);
    EXPECT_EQ(run("echo before"), "before\n");
    stdfs::remove_all(service);
    EXPECT_EQ(run("echo after"), "after\n");
  }
}

// The person's tools run from where they are installed, the task's folder
// holds the conversation's earlier turns, and the home a command writes in
// is the call's own.
TEST_F(VisibleSetTest, TheTasksFolderAndThePersonsToolsStayInReach) {
  // pip's --user folder, as python3 finds it for this home.
  platform::ProcessOptions site{.argv = {"python3", "-c", "import site; print(site.getusersitepackages())"}};
  site.env_overrides = {{"HOME", home().string()}};
  std::string user_site = platform::run_process(site, std::chrono::seconds(20), kNoStop).stdout_text;
  while (!user_site.empty() && user_site.back() == '\n') user_site.pop_back();
  ASSERT_TRUE(fs::lies_within(user_site, home())) << user_site;
  write(stdfs::path(user_site) / "norva_probe_pkg" / "__init__.py", "VALUE = 'user site'\n");
  write(home() / ".local" / "bin" / "probe-tool", "#!/bin/sh\necho pip tool\n");
  write(home() / ".pyenv" / "shims" / "python", "#!/bin/sh\nexec \"$HOME/.pyenv/versions/3.0.0/bin/python3\" \"$@\"\n");
  stdfs::create_directories(home() / ".pyenv" / "versions" / "3.0.0" / "bin");
  stdfs::create_symlink("/usr/bin/python3", home() / ".pyenv" / "versions" / "3.0.0" / "bin" / "python3");
  const std::optional<std::string> node = platform::find_program("node");
  ASSERT_TRUE(node) << "node is part of the machine image";
  const stdfs::path nvm = home() / ".nvm" / "versions" / "node" / "v20.0.0";
  stdfs::create_symlink(*node, nvm / "bin" / "node");
  write(nvm / "lib" / "probe.js", "console.log('nvm prefix')\n");
  write(home() / "go" / "bin" / "gotool", "#!/bin/sh\necho go tool\n");
  for (const stdfs::path& tool : {home() / ".local" / "bin" / "probe-tool", home() / ".pyenv" / "shims" / "python",
                                 home() / "go" / "bin" / "gotool"}) {
    stdfs::permissions(tool, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::others_read |
                                 stdfs::perms::group_exec | stdfs::perms::others_exec);
  }

  const struct {
    const char* name;
    std::string command;
    std::string output;
  } rows[] = {
      {"python3 with a pip --user package", "python3 -c 'import norva_probe_pkg; print(norva_probe_pkg.VALUE)'",
       "user site\n"},
      {"a tool of ~/.local/bin", "probe-tool", "pip tool\n"},
      {"a pyenv python", "python -c 'print(\"pyenv\")'", "pyenv\n"},
      {"node from nvm, with its prefix", "node \"$(dirname \"$(command -v node)\")/../lib/probe.js\"", "nvm prefix\n"},
      {"Go's bin folder", "gotool", "go tool\n"},
      {"a C++ compile", "printf 'int main() { return 0; }\\n' > a.cc && c++ a.cc -o a.out && ./a.out && echo compiled",
       "compiled\n"},
      {"git", "git init -q repo && cd repo && git -c user.name=n -c user.email=n@e commit -q --allow-empty -m first && "
              "git log --format=%s",
       "first\n"},
      {"the conversation's earlier turn", "cat ../turn-01_first/report.md", "the first turn's answer"},
      {"a write to ~/.cache", "mkdir -p ~/.cache/probe && echo cached > ~/.cache/probe/x && cat ~/.cache/probe/x",
       "cached\n"},
      {"and it is gone after the call", "ls ~/.cache/probe 2>/dev/null || echo gone", "gone\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.command), row.output);
  }
  EXPECT_FALSE(stdfs::exists(home() / ".cache" / "probe"));
  // A PATH folder named through a link (as dotfile managers make them)
  // works by that name too, for both tools.
  write(home() / "dotfiles" / "bin" / "linked-tool", "#!/bin/sh\necho linked tool\n");
  stdfs::permissions(home() / "dotfiles" / "bin" / "linked-tool", stdfs::perms::owner_all);
  stdfs::create_directory_symlink(home() / "dotfiles" / "bin", home() / "linked-bin");
  {
    const norva::testing::ScopedEnv linked_path("PATH", (home() / "linked-bin").string() + ":" + std::getenv("PATH"));
    EXPECT_EQ(run("linked-tool && ls ~/dotfiles"), "linked tool\nbin\n");
    EXPECT_EQ(read("~/linked-bin/linked-tool"), "#!/bin/sh\necho linked tool\n");
  }
  // read_file reads the same: the earlier turn, the tools' files.
  EXPECT_EQ(read("../turn-01_first/report.md"), "the first turn's answer");
  EXPECT_EQ(read(user_site + "/norva_probe_pkg/__init__.py"), "VALUE = 'user site'\n");
  EXPECT_EQ(read((nvm / "lib" / "probe.js").string()), "console.log('nvm prefix')\n");
  // Of ~/.local only what pip installs; of ~/go only its bin folder.
  write(home() / ".local" / "share" / "app" / "notes.txt", "canary-local-share");
  write(home() / "go" / "src" / "app" / "main.go", "canary-go-src");
  EXPECT_EQ(run("cat ~/.local/share/app/notes.txt ~/go/src/app/main.go 2>/dev/null; echo ."), ".\n");
  const std::string share = (home() / ".local" / "share" / "app" / "notes.txt").string();
  EXPECT_THAT([&] { read(share); }, ThrowsMessage<Error>(StrEq(outside_tools_refusal(share).text)));
  // Another conversation's runs are out of sight, as the rest of norva's home.
  write(home_.norva_home() / "runs" / "20251231_000000_other" / "turn-01_x" / "report.md", "canary-other-run");
  EXPECT_EQ(run("cat ~/.norva/runs/20251231_000000_other/turn-01_x/report.md 2>/dev/null; echo ."), ".\n");
  const std::string other = (home_.norva_home() / "runs" / "20251231_000000_other" / "turn-01_x" / "report.md").string();
  EXPECT_THAT([&] { read(other); }, ThrowsMessage<Error>(StrEq(outside_tools_refusal(other).text)));
}

// A folder the person chose is read-only to commands and readable by
// read_file, without the stores found in it; choosing the whole home still
// leaves the deny-list and norva's home out.
TEST_F(VisibleSetTest, AChosenFolderIsReadableWithoutItsStores) {
  write(home() / "Documents" / "letter.txt", "dear reader");
  write(home() / "Documents" / ".env", "canary-chosen-env");
  write(home() / "Documents" / "project" / "credentials.json", "canary-chosen-credentials");
  write(home() / "Documents" / "Chat" / "Partitions" / "p" / "Cookies", "canary-chosen-cookies");
  write(home() / "Documents" / "Chat" / "Partitions" / "p" / "Preferences", "canary-chosen-preferences");
  write(home() / "private" / "diary.txt", "canary-private");
  stdfs::create_directory_symlink(home() / "private", home() / "Documents" / "out");
  write(home() / ".ssh" / "id_rsa", "canary-ssh");
  write(home_.norva_home() / "auth.json", "canary-auth");
  const std::string letter = (home() / "Documents" / "letter.txt").string();
  EXPECT_EQ(run("cat ~/Documents/letter.txt 2>/dev/null; echo ."), ".\n");
  EXPECT_THAT([&] { read(letter); }, ThrowsMessage<Error>(StrEq(outside_tools_refusal(letter).text)));

  choose({"~/Documents"});
  EXPECT_EQ(run("cat ~/Documents/letter.txt"), "dear reader");
  EXPECT_EQ(read(letter), "dear reader");
  EXPECT_THAT(run("touch ~/Documents/new.txt"), HasSubstr("Read-only file system"));
  const struct {
    const char* path;
    std::string refusal;
  } hidden[] = {
      {"Documents/.env", credentials_refusal((home() / "Documents" / ".env").string()).text},
      {"Documents/project/credentials.json",
       credentials_refusal((home() / "Documents" / "project" / "credentials.json").string()).text},
      {"Documents/Chat/Partitions/p/Preferences",
       credentials_refusal((home() / "Documents" / "Chat" / "Partitions" / "p" / "Preferences").string()).text},
      {"Documents/out/diary.txt", outside_tools_refusal((home() / "Documents" / "out" / "diary.txt").string()).text},
  };
  std::string reads = "cat";
  for (const auto& h : hidden) reads += " ~/" + std::string(h.path);
  const std::string seen = run(reads + " 2>/dev/null; grep -rs canary- ~ 2>/dev/null; echo .");
  EXPECT_THAT(seen, Not(HasSubstr("canary-"))) << seen;
  for (const auto& h : hidden) {
    SCOPED_TRACE(h.path);
    EXPECT_THAT([&] { read(std::string("~/") + h.path); }, ThrowsMessage<Error>(StrEq(h.refusal)));
  }

  // The whole home chosen: the deny-list and norva's home stay out, the
  // task's conversation stays in.
  choose({"~"});
  EXPECT_EQ(run("cat ~/private/diary.txt"), "canary-private");
  EXPECT_EQ(run("cat ~/.ssh/id_rsa ~/.norva/auth.json ~/Documents/.env 2>/dev/null; cat ../turn-01_first/report.md"),
            "the first turn's answer");
  const std::string key = (home() / ".ssh" / "id_rsa").string();
  EXPECT_THAT([&] { read(key); }, ThrowsMessage<Error>(StrEq(credentials_refusal(key).text)));
  EXPECT_EQ(read((earlier_dir_ / "report.md").string()), "the first turn's answer");
}

// read_file keeps its sandbox for the next read, and reads what the machine
// holds now: a chosen folder made again, a store renamed over by a new one.
TEST_F(VisibleSetTest, ReadFileReadsTheFolderThatIsThereNow) {
  write(home() / "Documents" / "letter.txt", "the first letter");
  write(home() / "Documents" / ".env", "canary-first-env");
  choose({"~/Documents"});
  const std::string letter = (home() / "Documents" / "letter.txt").string();
  const std::string env = (home() / "Documents" / ".env").string();
  EXPECT_EQ(read(letter), "the first letter");
  EXPECT_EQ(read(letter), "the first letter");

  stdfs::rename(home() / "Documents", home() / "Documents.old");
  write(home() / "Documents" / "letter.txt", "the second letter");
  write(home() / "Documents" / ".env.new", "canary-second-env");
  EXPECT_EQ(read(letter), "the second letter");
  stdfs::rename(home() / "Documents" / ".env.new", home() / "Documents" / ".env");
  stdfs::create_hard_link(home() / "Documents" / ".env", home() / "Documents" / "notes.txt");
  EXPECT_THAT([&] { read(env); }, ThrowsMessage<Error>(StrEq(credentials_refusal(env).text)));
  const std::string notes = (home() / "Documents" / "notes.txt").string();
  EXPECT_THAT([&] { read(notes); }, ThrowsMessage<Error>(StrEq(credentials_refusal(notes).text)));
}

// Every shown folder is searched alike: a chosen copy of a home keeps its
// stores, a repository its token, a hard link the key it is; a store named
// as a folder is an empty folder; a tool's prefix keeps its configuration,
// and a project on PATH shows its bin folder alone. A folder past the
// search's bounds is not shown, and both tools say why.
TEST_F(VisibleSetTest, EveryShownFolderIsSearchedAlike) {
  write(home() / ".ssh" / "id_rsa", "canary-home-key");
  const stdfs::path copy = home() / "backup" / "home-copy";
  const char* const stores[] = {".kube/config", ".docker/config.json", ".aws/config", ".pgpass", ".my.cnf", ".npmrc",
                                ".pypirc", ".condarc", ".config/rclone/rclone.conf", ".config/gh/hosts.yml",
                                ".local/share/keyrings/login.keyring", ".mozilla/firefox/p.default/logins.json",
                                ".mozilla/firefox/p.default/key4.db", "ff/p2/cookies.sqlite",
                                ".thunderbird/t.default/logins.json", ".bash_history", ".zsh_history",
                                "wallets/wallet.dat", "certs/client.p12", "certs/client.pfx", "infra/terraform.tfstate",
                                "Documents/Passwords/bank.txt", "Documents/secrets/plan.txt",
                                ".password-store/mail.gpg"};
  for (const char* store : stores) write(copy / store, fmt::format("canary-store {}", store));
  write(copy / "notes.txt", "plain notes");
  write(home() / "backup" / "repo" / ".git" / "config",
        "[remote \"origin\"]\n\turl = https://x:ghp_canarytoken@github.com/o/r.git\n");
  write(home() / "backup" / "repo" / "README.md", "readme");
  write(home() / "backup" / "clean" / ".git" / "config", "[remote \"origin\"]\n\turl = git@github.com:o/r.git\n");
  stdfs::create_hard_link(home() / ".ssh" / "id_rsa", home() / "backup" / "innocent.txt");
  // Tool prefixes on PATH: conda's, a node's, and a project that keeps
  // scripts in bin beside lib.
  const stdfs::path conda = home() / "miniconda3";
  write(conda / "bin" / "conda-tool", "#!/bin/sh\necho conda tool\n");
  stdfs::permissions(conda / "bin" / "conda-tool", stdfs::perms::owner_all);
  write(conda / "lib" / "libx.txt", "conda lib");
  write(conda / ".condarc", "channels: [https://canary-condarc-token@conda.example]\n");
  write(conda / "etc" / "conda" / "activate.d" / "env.sh", "export TOKEN=canary-activate\n");
  const stdfs::path node = home() / ".nvm" / "versions" / "node" / "v20.0.0";
  write(node / "lib" / "probe.js", "");
  write(node / "etc" / "npmrc", "//registry/:_authToken=canary-node-npmrc\n");
  write(home() / "work" / "bin" / "work-tool", "#!/bin/sh\necho work tool\n");
  stdfs::permissions(home() / "work" / "bin" / "work-tool", stdfs::perms::owner_all);
  write(home() / "work" / "lib" / "w.txt", "");
  write(home() / "work" / ".env", "canary-work-env");
  write(home() / "work" / "notes.txt", "canary-work-notes");
  // A pipx tool: its PATH link leads into its own venv elsewhere in the home.
  const stdfs::path venv = home() / ".local" / "share" / "pipx" / "venvs" / "probe";
  write(venv / "pyvenv.cfg", "home = /usr/bin\n");
  write(venv / "bin" / "probe", "#!/bin/sh\ncat \"$(dirname \"$(readlink -f \"$0\")\")/../share/data.txt\"\n");
  stdfs::permissions(venv / "bin" / "probe", stdfs::perms::owner_all);
  write(venv / "share" / "data.txt", "pipx tool\n");
  stdfs::create_symlink(venv / "bin" / "probe", home() / ".local" / "bin" / "probe");
  write(home() / ".local" / "share" / "other-app" / "data.txt", "canary-local-share");
  // The person's git identity, and what else their configuration holds.
  write(home() / ".gitconfig",
        "[user]\n\tname = Ada Person\n\temail = ada@example.com\n[credential]\n\thelper = store\n"
        "[url \"https://x:canary-gitconfig@github.com/\"]\n\tinsteadOf = https://github.com/\n");
  // 70 repositories, each with a .env.
  for (int i = 0; i < 70; ++i) {
    write(home() / "projects" / fmt::format("repo-{}", i) / ".env", "canary-projects-env");
    write(home() / "projects" / fmt::format("repo-{}", i) / "README.md", "readme");
  }
  const norva::testing::ScopedEnv path(
      "PATH", fmt::format("{0}/miniconda3/bin:{0}/.nvm/versions/node/v20.0.0/bin:{0}/work/bin:{0}/.local/bin:{1}",
                          home().string(), std::getenv("PATH")));
  stdfs::create_directories(node / "bin");
  choose({"~/backup", "~/projects"});

  // Neither tool reads any store, and the shell runs; the first call says
  // which listed folder is not shared.
  const ToolResult first =
      ShellTool().call({{"command", "grep -rs canary ~ /proc/self/environ 2>/dev/null; env | grep -c canary; echo ."}},
                       context_);
  EXPECT_EQ(text_of(first), "0\n.\n[~/projects is not shared: it holds more than 64 credential stores; share its subfolders]");
  // With its code, in each place it is said.
  const CodedText withheld{"~/projects is not shared: it holds more than 64 credential stores; share its subfolders",
                           {"shared.too_many_stores", nlohmann::ordered_json{{"folder", "~/projects"}, {"count", 64}}}};
  EXPECT_EQ(first.notes, std::vector<CodedText>{withheld});
  EXPECT_EQ(run("echo again"), "again\n");
  EXPECT_EQ(run("cd ~/backup/home-copy/Documents && find Passwords secrets | sort"), "Passwords\nsecrets\n");
  for (const char* store : stores) {
    SCOPED_TRACE(store);
    const std::string path = (copy / store).string();
    EXPECT_THAT([&] { read(path); }, ThrowsMessage<Error>(StrEq(credentials_refusal(path).text)));
  }
  for (const std::string& path : {(home() / "backup" / "repo" / ".git" / "config").string(),
                                  (home() / "backup" / "innocent.txt").string(), (conda / ".condarc").string(),
                                  (conda / "etc" / "conda" / "activate.d" / "env.sh").string(),
                                  (node / "etc" / "npmrc").string()}) {
    SCOPED_TRACE(path);
    EXPECT_THAT([&] { read(path); }, ThrowsMessage<Error>(StrEq(credentials_refusal(path).text)));
  }
  for (const stdfs::path& path : {home() / "work" / ".env", home() / "work" / "notes.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_THAT([&] { read(path.string()); }, ThrowsMessage<Error>(StrEq(outside_tools_refusal(path.string()).text)));
  }
  EXPECT_EQ(read((copy / "notes.txt").string()), "plain notes");
  EXPECT_EQ(read((home() / "backup" / "clean" / ".git" / "config").string()),
            "[remote \"origin\"]\n\turl = git@github.com:o/r.git\n");
  // The person's tools run.
  EXPECT_EQ(run("conda-tool && work-tool && probe && cat ~/.local/share/other-app/data.txt 2>/dev/null; echo ."),
            "conda tool\nwork tool\npipx tool\n.\n");
  EXPECT_EQ(run("git init -q r && cd r && git commit -q --allow-empty -m first && git log --format='%an <%ae>' && "
                "cat ~/.gitconfig 2>/dev/null; echo ."),
            "Ada Person <ada@example.com>\n.\n");

  // ~/projects is past the search's bounds: both tools say why.
  const std::string note = "~/projects is not shared: it holds more than 64 credential stores; share its subfolders";
  const std::string readme = (home() / "projects" / "repo-1" / "README.md").string();
  EXPECT_THAT([&] { read(readme); }, ThrowsMessage<Error>(StrEq(readme + " is not readable: " + note)));
  try {
    read(readme);
  } catch (const CodedError& e) {
    EXPECT_EQ(e.coded(), (Coded{"read_file.withheld", nlohmann::ordered_json{{"path", readme},
                                                                            {"note", withheld.coded.to_json()}}}));
  }
  const ToolResult listed = ShellTool().call({{"command", "cat ~/projects/repo-1/README.md"}}, context_);
  EXPECT_THAT(text_of(listed), HasSubstr("[" + note + "]"));
  EXPECT_THAT(listed.failure.value_or(""), HasSubstr("[" + note + "]"));
  EXPECT_EQ(listed.notes, std::vector<CodedText>{withheld});
  EXPECT_EQ(listed.failure_coded, std::nullopt);
  // A file of the home that is not shared: the answer says how to share.
  const ToolResult unshared = ShellTool().call({{"command", "cat ~/work/notes.txt"}}, context_);
  EXPECT_THAT(text_of(unshared), HasSubstr(std::string(kShareHint)));
  // An entry that names no folder is said too.
  choose({"~/backup", "~/no-such-folder"});
  const ToolResult missing = ShellTool().call({{"command", "ls ~/no-such-folder"}}, context_);
  EXPECT_THAT(text_of(missing), HasSubstr("[~/no-such-folder in shell.readable is not shared: it does not exist]"));
  EXPECT_EQ(missing.notes, (std::vector<CodedText>{{"~/no-such-folder in shell.readable is not shared: it does not exist",
                                                    {"shared.missing", nlohmann::ordered_json{{"folder", "~/no-such-folder"}}}}}));

  // Stores made after the searches were kept are found at the next call.
  write(home() / "backup" / "later" / ".env", "canary-later-env");
  stdfs::create_hard_link(home() / ".ssh" / "id_rsa", home() / "backup" / "later" / "copy.txt");
  write(home() / ".pgpass", "canary-later-pgpass");
  stdfs::create_hard_link(home() / ".pgpass", copy / "pgpass-copy.txt");
  EXPECT_EQ(run("cat ~/backup/later/.env ~/backup/later/copy.txt ~/backup/home-copy/pgpass-copy.txt 2>/dev/null; "
                "echo ."),
            ".\n");
  // A remote given a token later, as git writes its configuration: a new
  // file renamed over the old.
  const stdfs::path clean = home() / "backup" / "clean" / ".git";
  write(clean / "config.lock", "[remote \"origin\"]\n\turl = https://x:ghp_canarylater@github.com/o/r.git\n");
  stdfs::rename(clean / "config.lock", clean / "config");
  EXPECT_EQ(run("cat ~/backup/clean/.git/config 2>/dev/null; echo ."), ".\n");
  for (const stdfs::path& path : {home() / "backup" / "later" / ".env", home() / "backup" / "later" / "copy.txt",
                                  copy / "pgpass-copy.txt", clean / "config"}) {
    SCOPED_TRACE(path);
    EXPECT_THAT([&] { read(path.string()); }, ThrowsMessage<Error>(StrEq(credentials_refusal(path.string()).text)));
  }
}

// What commands made in the conversation folder stays theirs to change and
// remove; norva's records there and the turns it recorded stay read-only.
TEST_F(VisibleSetTest, ACommandsFilesInTheConversationFolderStayItsToRemove) {
  write(conversation_dir_ / "run_folders.jsonl", "{\"run\": \"turn-01_first\", \"device\": 1, \"inode\": 1}\n");
  EXPECT_EQ(run("echo made > ../made.txt && mkdir ../made-dir ../turn-99_made && echo x > ../made-dir/f && echo ok"),
            "ok\n");
  EXPECT_EQ(run("echo again >> ../made.txt && rm ../made.txt && rm -r ../made-dir ../turn-99_made && echo removed"),
            "removed\n");
  EXPECT_FALSE(stdfs::exists(conversation_dir_ / "made.txt"));
  EXPECT_FALSE(stdfs::exists(conversation_dir_ / "made-dir"));
  for (const char* command : {"rm ../conversation.json", "rm ../run_folders.jsonl", "rm -r ../turn-01_first"}) {
    SCOPED_TRACE(command);
    EXPECT_THAT(run(command), ::testing::AnyOf(HasSubstr("Read-only file system"), HasSubstr("Device or resource busy")));
  }
  EXPECT_TRUE(stdfs::exists(conversation_dir_ / "conversation.json"));
  EXPECT_TRUE(stdfs::exists(conversation_dir_ / "run_folders.jsonl"));
  EXPECT_TRUE(stdfs::exists(earlier_dir_ / "report.md"));
}

// The refusal of a path outside the view, as the model reads it.
std::string outside(const std::string& path) {
  return "read_file reads the task's folder and the tools' folders; " + path +
         " is outside them. The person can share a folder with norva's tools in ~/.norva/config.json under "
         "shell.readable (for example {\"shell\": {\"readable\": [\"~/Documents\"]}}).";
}

std::string holds_credentials(const std::string& path) {
  return path + " holds keys or credentials and is not readable by tools";
}

// Makes `count` empty files in `folder` and 1 in 10 of them in folders of
// their own, quickly.
void fill(const stdfs::path& folder, int count) {
  for (int i = 0; i < count; ++i) {
    const stdfs::path at = i % 10 == 0 ? folder / fmt::format("d{}", i / 10) : folder;
    if (i % 10 == 0) stdfs::create_directories(at);
    const int fd = ::open((at / fmt::format("f{}", i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

// What the tools see holds by construction, whatever a name holds and while
// the machine changes: read_file opens its file in a sandbox of the view, so
// a NUL, a link swapped in or a name of another case is the kernel's answer;
// /sys is shown by an allow-list; /etc is a copy of what other users may
// read, made anew when /etc changes, so a file renamed, made or made private
// there meanwhile is out of sight and one that comes and goes fails nothing;
// every tool prefix is searched whole wherever it lies; and a change to
// what the view is made of is seen by the next call. Rows that change /etc or
// make folders under / run as root (as CI does); as a user their prefixes
// lie under /var/tmp.
TEST_F(VisibleSetTest, TheViewHoldsByConstructionWhileTheMachineChanges) {
  // Calls while a file of /etc comes and goes every 20 ms: each sees /etc
  // changed. A thousand took 54 s in an optimised build; the test runs
  // fewer, of which about one in four failed before the copy.
  constexpr int kChurnCalls = 120;
  const bool root = ::geteuid() == 0;
  const std::string tag = fmt::format("norva-{}", ::getpid());
  struct RemoveAfter {
    std::vector<stdfs::path> paths;
    ~RemoveAfter() {
      for (const stdfs::path& path : paths) {
        std::error_code ec;
        stdfs::remove_all(path, ec);
      }
    }
  } made;
  const stdfs::path outside_home = root ? stdfs::path("/opt") : norva::testing::temp_base_outside_tmp() / tag;
  struct Row {
    const char* name;
    std::function<void()> check;
    bool root_only = false;
  };
  const std::vector<Row> rows = {
      {"a control character in a path",
       [&] {
         for (const std::string& path :
              {std::string("/etc/shadow\0", 12), std::string("/etc/shadow\0x", 13),
               std::string("/etc/gshadow\0.png", 17), std::string("/etc/host\nname"), std::string("~/notes\x1b.txt"),
               std::string("/etc/passwd\x7f")}) {
           SCOPED_TRACE(nlohmann::json(path).dump());
           const std::string refusal =
               "cannot read " + nlohmann::json(path).dump() + ": a file's path holds no control characters";
           EXPECT_THAT([&] { read(path); }, ThrowsMessage<Error>(StrEq(refusal)));
         }
       }},
      {"/sys beyond what programs read",
       [&] {
         EXPECT_EQ(run("ls /sys; ls /sys/kernel"), "block\nbus\nclass\ndev\ndevices\nfs\nkernel\nmm\n");
         EXPECT_EQ(run("test -d /sys/devices/system/cpu && nproc >/dev/null && echo cpus"), "cpus\n");
         for (const char* path : {"/sys/kernel/debug/x", "/sys/kernel/tracing/trace", "/sys/kernel/security/lsm",
                                  "/sys/firmware/acpi/tables/DSDT", "/sys/fs/bpf/x", "/sys/module/x/y"}) {
           SCOPED_TRACE(path);
           EXPECT_THAT([&] { read(path); }, ThrowsMessage<Error>(StrEq(outside(path))));
         }
       }},
      {"a root-only file made and removed in /etc while calls run",
       [&] {
         const stdfs::path churn = "/etc/" + tag + "+";
         made.paths.push_back(churn);
         std::atomic<bool> done{false};
         std::thread churner([&] {
           while (!done) {
             const int fd = ::open(churn.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
             if (fd >= 0) ::close(fd);
             std::this_thread::sleep_for(10ms);
             ::unlink(churn.c_str());
             std::this_thread::sleep_for(10ms);
           }
         });
         int failed = 0;
         std::string first;
         const auto started = std::chrono::steady_clock::now();
         for (int i = 0; i < kChurnCalls; ++i) {
           const ToolResult result = ShellTool().call({{"command", "true"}}, context_);
           if (result.is_error && failed++ == 0) first = text_of(result);
         }
         done = true;
         churner.join();
         EXPECT_EQ(failed, 0) << first;
         std::cout << kChurnCalls << " calls while /etc changed: "
                   << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
                   << " ms\n";
       },
       true},
      {"/etc/shadow renamed over and a private file made while a command waits",
       [&] {
         const stdfs::path fresh = "/etc/shadow." + tag;
         const stdfs::path secret = "/etc/" + tag + "-secret";
         made.paths.insert(made.paths.end(), {fresh, secret});
         const stdfs::path go = earlier_dir_.parent_path() / "go";
         std::thread changer([&] {
           for (int i = 0; i < 3000 && !stdfs::exists(run_dir_ / "waiting"); ++i) std::this_thread::sleep_for(5ms);
           // As the shadow tools write it: a new file renamed over the old.
           stdfs::copy_file("/etc/shadow", fresh);
           stdfs::permissions(fresh, stdfs::perms::owner_read | stdfs::perms::owner_write);
           ASSERT_EQ(::rename(fresh.c_str(), "/etc/shadow"), 0);
           write(secret, "canary-etc-secret");
           stdfs::permissions(secret, stdfs::perms::owner_read | stdfs::perms::owner_write);
           write(go, "");
         });
         const std::string seen =
             run(": > waiting; while [ ! -e ../go ]; do sleep 0.02; done; cat /etc/shadow /etc/" + tag +
                 "-secret 2>&1; echo .");
         changer.join();
         EXPECT_THAT(seen, Not(HasSubstr("root:")));
         EXPECT_THAT(seen, Not(HasSubstr("canary-etc-secret")));
         EXPECT_THAT(run("cat /etc/" + tag + "-secret 2>&1; echo ."), Not(HasSubstr("canary")));
         EXPECT_THAT([&] { read(secret.string()); }, ThrowsMessage<Error>(StrEq(outside(secret.string()))));
         stdfs::remove(go);
         stdfs::remove(run_dir_ / "waiting");
       },
       true},
      {"a file of /etc made private while norva runs",
       [&] {
         const stdfs::path file = "/etc/" + tag + "-later";
         made.paths.push_back(file);
         write(file, "public for now");
         stdfs::permissions(file, stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::others_read |
                                      stdfs::perms::group_read);
         EXPECT_EQ(run("cat " + file.string()), "public for now");
         EXPECT_EQ(read(file.string()), "public for now");
         stdfs::permissions(file, stdfs::perms::owner_read | stdfs::perms::owner_write);
         EXPECT_THAT(run("cat " + file.string() + " 2>&1; echo ."), Not(HasSubstr("public")));
         EXPECT_THAT([&] { read(file.string()); }, ThrowsMessage<Error>(StrEq(outside(file.string()))));
       },
       true},
      {"tool prefixes outside the home",
       [&] {
         const stdfs::path conda = outside_home / (tag + "-conda");
         const stdfs::path node = outside_home / (tag + "-node");
         made.paths.insert(made.paths.end(), {conda, node});
         write(conda / "bin" / "conda-probe", "#!/bin/sh\necho conda probe\n");
         stdfs::permissions(conda / "bin" / "conda-probe", stdfs::perms::owner_all | stdfs::perms::others_read |
                                                              stdfs::perms::others_exec);
         write(conda / "lib" / "x.txt", "lib");
         write(conda / ".condarc", "channels: [https://canary-opt-condarc@conda.example]\n");
         write(conda / "envs" / "e1" / "etc" / "conda" / "activate.d" / "env_vars.sh", "export KEY=canary-opt-env\n");
         write(node / "bin" / "node-probe", "");
         write(node / "lib" / "x.js", "");
         write(node / "etc" / "npmrc", "//registry/:_authToken=canary-opt-npmrc\n");
         const norva::testing::ScopedEnv path(
             "PATH", fmt::format("{}:{}:{}", (conda / "bin").string(), (node / "bin").string(), std::getenv("PATH")));
         EXPECT_EQ(run("conda-probe; grep -rs canary " + conda.string() + " " + node.string() + "; echo ."),
                   "conda probe\n.\n");
         for (const stdfs::path& store : {conda / ".condarc", conda / "envs/e1/etc/conda/activate.d/env_vars.sh",
                                          node / "etc" / "npmrc"}) {
           SCOPED_TRACE(store);
           EXPECT_THAT([&] { read(store.string()); }, ThrowsMessage<Error>(StrEq(holds_credentials(store.string()))));
         }
       }},
      {"a home prefix past the old search bound",
       [&] {
         const stdfs::path conda = home() / "miniconda3";
         write(conda / "bin" / "conda", "#!/bin/sh\necho conda runs\n");
         stdfs::permissions(conda / "bin" / "conda", stdfs::perms::owner_all);
         fill(conda / "pkgs" / "many", 61000);
         write(conda / "envs" / "e1" / "etc" / "conda" / "activate.d" / "env_vars.sh",
               "export OPENAI_API_KEY=canary-past-bound\n");
         write(conda / "lib" / "x.txt", "");
         const norva::testing::ScopedEnv path("PATH", (conda / "bin").string() + ":" + std::getenv("PATH"));
         EXPECT_EQ(run("conda; cat ~/miniconda3/envs/e1/etc/conda/activate.d/env_vars.sh 2>/dev/null; echo ."),
                   "conda runs\n.\n");
         const std::string store = (conda / "envs/e1/etc/conda/activate.d/env_vars.sh").string();
         EXPECT_THAT([&] { read(store); }, ThrowsMessage<Error>(StrEq(holds_credentials(store))));
         stdfs::remove_all(conda);
       }},
      {"a link swapped into a path while read_file opens it",
       [&] {
         choose({"~/Shared"});
         write(home() / "Shared" / "plain.txt", "plain");
         write(home() / ".ssh" / "id_ed25519", "canary-swapped-key");
         const stdfs::path swapped = home() / "Shared" / "swapped.txt";
         std::atomic<bool> done{false};
         std::thread swapper([&] {
           const stdfs::path link = home() / "Shared" / ".swap";
           while (!done) {
             std::error_code ec;
             stdfs::remove(link, ec);
             stdfs::create_symlink(home() / ".ssh" / "id_ed25519", link, ec);
             ::rename(link.c_str(), swapped.c_str());
             std::this_thread::sleep_for(300us);
             std::ofstream(link) << "plain";
             ::rename(link.c_str(), swapped.c_str());
             std::this_thread::sleep_for(300us);
           }
         });
         int read_plain = 0;
         for (int i = 0; i < 100; ++i) {
           try {
             const std::string got = read(swapped.string());
             EXPECT_THAT(got, Not(HasSubstr("canary")));
             read_plain += got == "plain";
           } catch (const Error& e) {
             EXPECT_THAT(e.what(), Not(HasSubstr("canary")));
           }
         }
         done = true;
         swapper.join();
         EXPECT_GT(read_plain, 0);
       }},
      {"/ in shell.readable beside a withheld folder",
       [&] {
         fill(home() / "big", 50100);
         choose({"/", "~/big"});
         const std::string path = (home() / "big" / "f1").string();
         EXPECT_THAT([&] { read(path); },
                     ThrowsMessage<Error>(StrEq(path + " is not readable: ~/big is not shared: it holds more than "
                                                       "50000 entries; share its subfolders")));
         choose({});
         stdfs::remove_all(home() / "big");
       }},
      {"the git identity from $XDG_CONFIG_HOME",
       [&] {
         write(home() / "xdg" / "git" / "config", "[user]\n\tname = Xdg Person\n\temail = xdg@example.com\n");
         const norva::testing::ScopedEnv xdg("XDG_CONFIG_HOME", (home() / "xdg").string());
         EXPECT_EQ(run("git var GIT_AUTHOR_IDENT | cut -d'>' -f1"), "Xdg Person <xdg@example.com\n");
       }},
      {"each input of the kept view",
       [&] {
         // A PATH folder made after the first call.
         const norva::testing::ScopedEnv path("PATH", (home() / "later" / "bin").string() + ":" + std::getenv("PATH"));
         EXPECT_THAT(run("later-tool 2>&1; echo ."), HasSubstr("not found"));
         write(home() / "later" / "bin" / "later-tool", "#!/bin/sh\necho later tool\n");
         stdfs::permissions(home() / "later" / "bin" / "later-tool", stdfs::perms::owner_all);
         EXPECT_EQ(run("later-tool"), "later tool\n");
         // A chosen folder made after it was listed, then removed; a folder
         // shared by a change to the configuration.
         choose({"~/made-later"});
         EXPECT_THAT(run("ls ~/made-later 2>&1; echo ."), HasSubstr("No such file"));
         write(home() / "made-later" / "a.txt", "made later");
         EXPECT_EQ(run("cat ~/made-later/a.txt"), "made later");
         stdfs::remove_all(home() / "made-later");
         EXPECT_THAT(run("ls ~/made-later 2>&1; echo ."), HasSubstr("No such file"));
         write(home() / "shared-now" / "b.txt", "shared now");
         EXPECT_THAT(run("cat ~/shared-now/b.txt 2>&1; echo ."), HasSubstr("No such file"));
         choose({"~/shared-now"});
         EXPECT_EQ(run("cat ~/shared-now/b.txt"), "shared now");
         choose({});
       }},
      {"the masking folders and the bwrap line",
       [&] {
         choose({"~/vault"});
         write(home() / "vault" / "Passwords" / "bank.txt", "canary-bank");
         write(home() / "vault" / "notes.txt", "notes");
         EXPECT_THAT(run("ls ~/vault/Passwords; touch ~/vault/Passwords/x 2>&1; echo ."),
                     HasSubstr("Read-only file system"));
         const ToolView view = tool_view(run_dir_, sandbox_writable_dirs(run_dir_));
         for (const ToolMount& m : view.mounts) {
           EXPECT_FALSE(m.destination.empty()) << static_cast<int>(m.kind);
         }
         choose({});
       }},
      {"TeX and LibreOffice, where installed",
       [&] {
         if (run("command -v pdflatex >/dev/null && echo yes; true") == "yes\n") {
           EXPECT_THAT(run("printf '\\\\documentclass{article}\\\\begin{document}Hi\\\\end{document}\\n' > t.tex && "
                           "pdflatex -interaction=nonstopmode t.tex >/dev/null 2>&1; test -s t.pdf && echo pdf"),
                       "pdf\n");
         }
         if (run("command -v soffice >/dev/null && echo yes; true") == "yes\n") {
           // It exits at once, or (as an ordinary user) waits until the
           // call's time-out: both answers say why.
           const std::string why =
               "[LibreOffice cannot run in the sandbox: it makes a Unix socket for itself, which the sandbox "
               "refuses to commands; the person can convert the document in LibreOffice outside norva]";
           try {
             const ToolResult office =
                 ShellTool().call({{"command", "echo text > t.txt && soffice --headless --convert-to pdf t.txt"},
                                   {"timeout_ms", 30000}},
                                  context_);
             if (office.is_error) EXPECT_THAT(text_of(office), HasSubstr(why));
           } catch (const Error& e) {
             EXPECT_THAT(e.what(), HasSubstr(why));
           }
         }
       }},
  };
  if (!root) stdfs::create_directories(outside_home);
  made.paths.push_back(outside_home.parent_path() == "/" ? stdfs::path() : outside_home);
  std::erase_if(made.paths, [](const stdfs::path& p) { return p.empty() || p == "/opt"; });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.root_only && !root) {
      std::cout << "not run as this user: " << row.name << "\n";
      continue;
    }
    std::cout << "row: " << row.name << std::endl;
    row.check();
  }
}

TEST(ToolFoldersTest, PathFoldersInTheHomeWithTheirPrefixes) {
  const norva::testing::TempDir dir;
  const stdfs::path home = stdfs::canonical(dir.path());
  for (const char* folder : {".local/bin", ".local/lib", ".local/share", ".pyenv/shims", ".pyenv/bin",
                             ".pyenv/libexec", "miniconda3/bin", "miniconda3/lib", ".nvm/versions/node/v20/bin",
                             ".nvm/versions/node/v20/lib", ".cargo/bin", "go/bin", "bin", "lib", "tools",
                             "work/bin", "work/lib", "repo/bin", "repo/lib", "repo/.git", "app/bin", "app/libexec",
                             "app/src"}) {
    stdfs::create_directories(home / folder);
  }
  std::ofstream(home / "work" / ".env") << "TOKEN=x";
  const std::string h = home.string();
  const struct {
    std::string path;
    std::vector<std::string> shown;  // below the home
  } rows[] = {
      {h + "/.local/bin", {".local/bin", ".local/lib"}},
      {h + "/.pyenv/shims:" + h + "/.pyenv/bin", {".pyenv"}},
      {h + "/miniconda3/bin", {"miniconda3"}},
      {h + "/.nvm/versions/node/v20/bin", {".nvm/versions/node/v20"}},
      {h + "/.cargo/bin:" + h + "/go/bin", {".cargo/bin", "go/bin"}},
      {h + "/bin:" + h + "/tools", {"bin", "tools"}},
      // A project that keeps scripts in bin beside lib is no prefix.
      {h + "/work/bin:" + h + "/repo/bin:" + h + "/app/bin", {"app/bin", "repo/bin", "work/bin"}},
      // The home itself, relative entries, folders outside the home or not
      // there are no tools of the home's.
      {h + ":" + h + "/:.:bin:/usr/bin:" + h + "/missing/bin", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    std::vector<stdfs::path> expected;
    for (const std::string& shown : row.shown) expected.push_back(home / shown);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tool_folders(row.path, home), expected);
  }
}

// PATH folders outside the home and the system's own layout: a tool's
// prefix under /opt, a lone bin folder, never a top-level folder whole.
TEST(ToolFoldersTest, PathFoldersOutsideTheHomeWithTheirPrefixes) {
  const norva::testing::TempDir dir(norva::testing::temp_base_outside_tmp());
  const stdfs::path base = stdfs::canonical(dir.path());
  for (const char* folder : {"opt/tool/bin", "opt/tool/lib", "opt/lone/bin", "opt/repo/bin", "opt/repo/lib",
                             "opt/repo/.git", "snap/bin", "home"}) {
    stdfs::create_directories(base / folder);
  }
  const std::string b = base.string();
  const struct {
    std::string path;
    std::vector<stdfs::path> shown;
  } rows[] = {
      {b + "/opt/tool/bin", {base / "opt/tool"}},
      {b + "/opt/lone/bin:" + b + "/snap/bin", {base / "opt/lone/bin", base / "snap/bin"}},
      {b + "/opt/repo/bin", {base / "opt/repo/bin"}},
      // The system's own folders, the home's and what is not there are none.
      {"/usr/bin:/bin:/usr/local/bin:/sbin:" + b + "/home/bin:" + b + "/missing/bin:/", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(system_tool_folders(row.path, base / "home"), row.shown);
  }
}

// read_file reads nothing of /proc: no entry of another process, none of
// norva's own, nothing of the host's network, mounts or keys.
TEST(ReadFileProcessTest, RefusesEveryEntryOfAnotherProcess) {
  const norva::testing::TempHome home;
  const ToolContext context{"s", home.home()};
  platform::ChildProcess child({.argv = {"sleep", "300"}});
  const std::string other = "/proc/" + std::to_string(child.pid()) + "/";
  for (const std::string& path : std::initializer_list<std::string>{
           other + "status", other + "stat", other + "io", other + "limits", other + "mountinfo", other + "syscall",
           other + "stack", other + "sched", other + "wchan", other + "statm", other + "root/etc/hostname",
           other + "cwd/x", other + "task/" + std::to_string(child.pid()) + "/status", "/proc/self/status",
           "/proc/self/stat", "/proc/thread-self/status", "/proc/self/limits", "/proc/net/unix", "/proc/net/tcp",
           "/proc/self/mountinfo", "/proc/keys", "/proc/self/root/etc/hostname", "/proc/1/root/etc/hostname",
           "/proc/no-such-entry"}) {
    SCOPED_TRACE(path);
    EXPECT_THAT([&] { ReadFileTool().call({{"path", path}}, context); },
                ThrowsMessage<Error>(StrEq(outside_tools_refusal(path).text)));
  }
}

}  // namespace
}  // namespace norva::agent
