#include "agent/tools/file_tools.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/llm/credential_secrets.h"
#include "agent/sandbox/protected_files.h"
#include "platform/process.h"
#include "testing/test_env.h"
#include "util/coded.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/secrets.h"
#include "util/stop.h"

namespace norva::agent {
namespace {

using nlohmann::json;
using ::testing::ThrowsMessage;
namespace stdfs = std::filesystem;

std::string numbered_lines(int n, bool final_newline = true) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += "line " + std::to_string(i);
    if (i < n || final_newline) out += "\n";
  }
  return out;
}

std::string text_of(const ToolResult& result) {
  EXPECT_EQ(result.content.size(), 1u);
  return std::get<TextBlock>(result.content.at(0)).text;
}

class ReadFileToolTest : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directories(run_dir_); }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(run_dir_ / name, std::ios::binary) << bytes;
  }
  ToolResult read(json input) { return tool_.call(std::move(input), context_); }

  norva::testing::TempHome home_;
  stdfs::path run_dir_ = home_.home() / "run";
  ToolContext context_{"s", run_dir_};
  ReadFileTool tool_;
};

TEST_F(ReadFileToolTest, ReturnsTheAskedLineWindow) {
  write("many.txt", numbered_lines(2100));
  write("crlf.txt", "a\r\nb\r\nc");
  const struct {
    const char* name;
    json input;
    std::string expected;
  } kCases[] = {
      {"offset 0 starts at line 1", {{"path", "many.txt"}, {"offset", 0}, {"limit", 2}}, "line 1\nline 2"},
      {"offset 1 starts at line 1", {{"path", "many.txt"}, {"offset", 1}, {"limit", 2}}, "line 1\nline 2"},
      {"limit 0 is empty", {{"path", "many.txt"}, {"limit", 0}}, ""},
      {"past the end is empty", {{"path", "many.txt"}, {"offset", 5000}}, ""},
      {"carriage returns dropped", {{"path", "crlf.txt"}, {"offset", 2}}, "b\nc"},
      {"negative limit is not usable", {{"path", "crlf.txt"}, {"limit", -1}}, "a\r\nb\r\nc"},
      {"fractional offset is not usable", {{"path", "crlf.txt"}, {"offset", 1.5}}, "a\r\nb\r\nc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = read(c.input);
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(text_of(result), c.expected);
  }

  const std::string from5 = text_of(read({{"path", "many.txt"}, {"offset", 5}}));
  EXPECT_TRUE(from5.starts_with("line 5\n"));
  EXPECT_TRUE(from5.ends_with("\nline 2004"));
}

TEST_F(ReadFileToolTest, WholeFilesUpTo2000LinesElseTheFirst2000WithANote) {
  write("2000.txt", numbered_lines(2000));
  write("2001.txt", numbered_lines(2001));
  EXPECT_EQ(text_of(read({{"path", "2000.txt"}})), numbered_lines(2000));
  const std::string cut = text_of(read({{"path", "2001.txt"}}));
  EXPECT_EQ(cut, numbered_lines(2000, false) +
                     "\n\n[truncated at 2000 of 2001 lines; use offset/limit for more]");
}

TEST_F(ReadFileToolTest, ImagesComeBackAsImagesByExtension) {
  const std::string png("\x89PNG\r\n\x1a\n\x00\x01", 10);
  write("shot.PNG", png);
  write("notes.txt.png", png);
  write("data.svg", "<svg/>");
  for (const char* name : {"shot.PNG", "notes.txt.png"}) {
    SCOPED_TRACE(name);
    const ToolResult result = read({{"path", name}});
    ASSERT_EQ(result.content.size(), 2u);
    EXPECT_EQ(std::get<TextBlock>(result.content[0]).text, "Image " + (run_dir_ / name).string());
    EXPECT_EQ(std::get<ImageBlock>(result.content[1]),
              (ImageBlock{crypto::base64_encode(png), "image/png"}));
  }
  EXPECT_EQ(text_of(read({{"path", "data.svg"}})), "<svg/>");

  write("big.jpg", std::string(4 * 1024 * 1024 + 1, 'x'));
  const ToolResult big = read({{"path", "big.jpg"}});
  EXPECT_FALSE(big.is_error);
  EXPECT_EQ(text_of(big), "Image " + (run_dir_ / "big.jpg").string() +
                              " is 4194305 bytes \u2014 too large to inline. Reference it by path.");
}

TEST_F(ReadFileToolTest, SizeLimitAndErrors) {
  write("exact.txt", std::string(2 * 1024 * 1024, 'a'));
  write("over.txt", std::string(2 * 1024 * 1024 + 1, 'a'));
  write("latin1.txt", "caf\xe9");
  EXPECT_EQ(text_of(read({{"path", "exact.txt"}})).size(), 2u * 1024 * 1024);
  const std::string p = run_dir_.string();
  const struct {
    const char* name;
    json input;
    std::string message;
  } kCases[] = {
      {"no path", json::object(), "read_file requires a `path`"},
      {"path not a string", {{"path", 3}}, "read_file requires a `path`"},
      {"missing file", {{"path", "nope.txt"}}, "cannot stat " + p + "/nope.txt: No such file or directory"},
      {"directory", {{"path", "."}}, p + " is a directory; use shell to list it"},
      {"over 2 MiB", {{"path", "over.txt"}}, p + "/over.txt is 2097153 bytes \u2014 too large to read; use offset/limit"},
      {"not UTF-8", {{"path", "latin1.txt"}}, "cannot read " + p + "/latin1.txt: stream did not contain valid UTF-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { read(c.input); }, ThrowsMessage<Error>(::testing::StrEq(c.message)));
  }
}

// Each refusal and note comes with its code and what it names, beside the
// English the model reads, so that the window says it in its language.
TEST_F(ReadFileToolTest, RefusalsAndNotesComeWithTheirCodes) {
  write("over.txt", std::string(2 * 1024 * 1024 + 1, 'a'));
  write("latin1.txt", "caf\xe9");
  write("locked.txt", "locked");
  stdfs::permissions(run_dir_ / "locked.txt", stdfs::perms::none);
  write("big.png", std::string(4 * 1024 * 1024 + 1, 'x'));
  stdfs::create_symlink("loop-b", run_dir_ / "loop-a");
  stdfs::create_symlink("loop-a", run_dir_ / "loop-b");
  stdfs::create_directories(home_.home() / ".ssh");
  std::ofstream(home_.home() / ".ssh" / "id_rsa") << "key";
  const std::string p = run_dir_.string();
  const std::string h = home_.home().string();
  using ordered = nlohmann::ordered_json;
  const struct {
    const char* name;
    std::string path;
    Coded coded;
  } kCases[] = {
      {"a missing file", "nope.txt",
       {"read_file.cannot_stat",
        ordered{{"path", p + "/nope.txt"}, {"cause", "No such file or directory"}, {"errno", "ENOENT"}}}},
      {"a link loop", "loop-a",
       {"read_file.cannot_stat",
        ordered{{"path", p + "/loop-a"}, {"cause", "Too many levels of symbolic links"}, {"errno", "ELOOP"}}}},
      {"a file its mode keeps from commands", "locked.txt",
       {"read_file.cannot_read",
        ordered{{"path", p + "/locked.txt"}, {"cause", "Permission denied"}, {"errno", "EACCES"}}}},
      {"a folder", ".", {"read_file.directory", ordered{{"path", p}}}},
      {"over 2 MiB", "over.txt", {"read_file.too_large", ordered{{"path", p + "/over.txt"}, {"size", 2097153}}}},
      {"not UTF-8", "latin1.txt", {"read_file.not_utf8", ordered{{"path", p + "/latin1.txt"}}}},
      {"a control character", "a\x01" "b.txt", {"read_file.control_character", ordered{{"path", "\"a\\u0001b.txt\""}}}},
      {"the home", "~/notes.txt", {"read_file.outside", ordered{{"path", h + "/notes.txt"}}}},
      {"a key", "~/.ssh/id_rsa", {"read_file.credentials", ordered{{"path", h + "/.ssh/id_rsa"}}}},
      {"a process's environment", "/proc/self/environ", {"read_file.process_view", ordered{{"path", "/proc/self/environ"}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      read({{"path", c.path}});
      ADD_FAILURE() << "read";
    } catch (const CodedError& e) {
      EXPECT_EQ(e.coded(), c.coded);
    }
  }
  const ToolResult big = read({{"path", "big.png"}});
  EXPECT_FALSE(big.is_error);
  const std::string note = "Image " + p + "/big.png is 4194305 bytes \u2014 too large to inline. Reference it by path.";
  EXPECT_EQ(text_of(big), note);
  EXPECT_EQ(big.notes, (std::vector<CodedText>{
                           {note, {"read_file.image_too_large", ordered{{"path", p + "/big.png"}, {"size", 4194305}}}}}));
}

TEST_F(ReadFileToolTest, PathsResolveAgainstHomeAndTheRunDirectory) {
  std::ofstream(home_.home() / "x.txt") << "home file";
  write("b.txt", "run file");
  // The home is out of the tools' sight unless its folder is shared.
  EXPECT_THAT([&] { read({{"path", " ~/x.txt "}}); },
              ThrowsMessage<Error>(::testing::StrEq(outside_tools_refusal((home_.home() / "x.txt").string()).text)));
  stdfs::create_directories(home_.norva_home());
  std::ofstream(home_.norva_home() / "config.json") << R"({"shell": {"readable": ["~"]}})";
  EXPECT_EQ(text_of(read({{"path", " ~/x.txt "}})), "home file");
  EXPECT_EQ(text_of(read({{"path", "a/../b.txt"}})), "run file");
  EXPECT_EQ(text_of(read({{"path", (run_dir_ / "b.txt").string()}})), "run file");
  // Links are followed in the view, as a command's kernel follows them: to
  // the system (through the /bin link too), around in a loop, out of sight.
  stdfs::create_symlink("/etc/hostname", run_dir_ / "host-link");
  stdfs::create_symlink("loop-b", run_dir_ / "loop-a");
  stdfs::create_symlink("loop-a", run_dir_ / "loop-b");
  stdfs::create_symlink("/mnt/nowhere/x", run_dir_ / "out-link");
  stdfs::create_symlink("../run/b.txt", run_dir_ / "relative-link");
  EXPECT_FALSE(text_of(read({{"path", "host-link"}})).empty());
  EXPECT_EQ(text_of(read({{"path", "relative-link"}})), "run file");
  EXPECT_FALSE(text_of(read({{"path", "/bin/../etc/hostname"}})).empty());
  const std::string p = run_dir_.string();
  EXPECT_THAT([&] { read({{"path", "loop-a"}}); },
              ThrowsMessage<Error>(::testing::StrEq("cannot stat " + p + "/loop-a: Too many levels of symbolic links")));
  EXPECT_THAT([&] { read({{"path", "out-link"}}); },
              ThrowsMessage<Error>(::testing::StrEq(outside_tools_refusal(p + "/out-link").text)));
  EXPECT_THAT([&] { read({{"path", "/"}}); }, ThrowsMessage<Error>(::testing::StrEq("/ is a directory; use shell to list it")));
}

// The agent reads hostile pages; whatever they make it ask for, norva's own
// files and credentials, the user's keys, browser profiles and process
// memory stay out of its reach.
TEST_F(ReadFileToolTest, RefusesNorvasCredentialsBrowserProfilesAndProcessViews) {
  norva::testing::ScopedEnv no_xdg_config("XDG_CONFIG_HOME");
  norva::testing::ScopedEnv no_runs_dir("NORVA_RUNS_DIR");
  llm::install_credential_secrets();
  const stdfs::path home = home_.home();
  const stdfs::path norva = home_.norva_home();
  stdfs::create_directories(norva / "app");
  std::ofstream(norva / "auth.json") << R"({"deepseek":{"api_key":"sk-stored-0123456789"}})";
  std::ofstream(norva / "auth.json.lock") << "";
  std::ofstream(norva / "app" / "instance.json") << R"({"pid":1,"port":2,"session_key":"k"})";
  const stdfs::path profile = home / "managed-profile";
  stdfs::create_directories(profile / "Default");
  std::ofstream(profile / "Default" / "Cookies") << "session cookie";
  secrets::protect_path(profile, secrets::Protection::BrowserProfile);
  const stdfs::path chrome_cookies = home / ".config" / "google-chrome" / "Default" / "Cookies";
  stdfs::create_directories(chrome_cookies.parent_path());
  std::ofstream(chrome_cookies) << "the user's own cookies";
  stdfs::create_directories(home / ".ssh");
  std::ofstream(home / ".ssh" / "id_rsa") << "key";
  std::ofstream(home / ".netrc") << "machine example.com password p";
  stdfs::create_symlink(norva / "auth.json", run_dir_ / "innocent.txt");
  stdfs::create_hard_link(norva / "auth.json", run_dir_ / "hard.txt");
  stdfs::create_directory_symlink(profile, run_dir_ / "linked-profile");
  stdfs::create_symlink(norva / "app" / "instance.json", run_dir_ / "instance-link");
  stdfs::create_symlink(home / ".ssh" / "id_rsa", run_dir_ / "key-link");
  stdfs::create_symlink(home / ".netrc", run_dir_ / "netrc-link");
  stdfs::create_symlink(chrome_cookies, run_dir_ / "cookies-link");
  const char* const kStores[] = {"snap/firefox/common/.mozilla/firefox/p/cookies.sqlite",
                                 ".var/app/org.mozilla.firefox/.mozilla/logins.json",
                                 ".thunderbird/p/logins.json",
                                 ".codex/config.toml",
                                 ".lark-cli/config.json",
                                 ".bash_history",
                                 ".zsh_history",
                                 ".python_history",
                                 ".node_repl_history",
                                 ".npmrc",
                                 ".pypirc",
                                 ".cargo/credentials",
                                 ".cargo/credentials.toml",
                                 ".config/rclone/rclone.conf",
                                 ".vault-token",
                                 ".terraform.d/credentials.tfrc.json"};
  for (const char* store : kStores) {
    stdfs::create_directories((home / store).parent_path());
    std::ofstream(home / store) << "stored secret";
  }
  stdfs::create_symlink(home / ".npmrc", run_dir_ / "npmrc-link");
  stdfs::create_symlink("/proc/self/fd", run_dir_ / "fd-link");
  platform::ChildProcess child({.argv = {"sh", "-c", "sleep 300 & echo $!; wait"}});
  const std::string grandchild = *child.read_line(std::chrono::steady_clock::now() + std::chrono::seconds(10), kNoStop);
  // A process of no relation to norva: its parent left it to init.
  // It holds a file no name leads to any more as its descriptor 3.
  std::ofstream(run_dir_ / "deleted.txt") << "deleted secret";
  const stdfs::path pid_file = home / "orphan.pid";
  platform::run_process({.argv = {"sh", "-c",
                                  "setsid -f sh -c 'echo $$ > \"$1\"; exec sleep 301' sh \"$1\" 3<\"$0\" "
                                  "</dev/null >/dev/null 2>&1",
                                  (run_dir_ / "deleted.txt").string(), pid_file.string()}},
                        std::chrono::seconds(10), kNoStop);
  std::string orphan;
  for (int i = 0; i < 500 && orphan.empty(); ++i) {
    std::ifstream(pid_file) >> orphan;
    if (orphan.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(orphan.empty());
  struct KillOrphan {
    pid_t pid;
    ~KillOrphan() { ::kill(pid, SIGKILL); }
  } kill_orphan{static_cast<pid_t>(std::stoi(orphan))};
  stdfs::remove(run_dir_ / "deleted.txt");
  // A file in memory only, open in this process.
  const int memory_fd = ::memfd_create("secret", MFD_CLOEXEC);
  ASSERT_GE(memory_fd, 0);
  ASSERT_EQ(::write(memory_fd, "memory secret", 13), 13);
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_memory{memory_fd};
  const std::string memory = std::to_string(memory_fd);

  const std::string p = run_dir_.string();
  const std::string self = std::to_string(::getpid());
  const struct {
    std::string path;
    std::string message;
  } kCases[] = {
      {"~/.norva/auth.json", credential_file_refusal((norva / "auth.json").string()).text},
      {"~/.norva/auth.json.lock", credential_file_refusal((norva / "auth.json.lock").string()).text},
      {"innocent.txt", credential_file_refusal(p + "/innocent.txt").text},
      {"hard.txt", credential_file_refusal(p + "/hard.txt").text},
      {(profile / "Default" / "Cookies").string(), browser_profile_refusal((profile / "Default" / "Cookies").string()).text},
      {"linked-profile/Default/Cookies", browser_profile_refusal(p + "/linked-profile/Default/Cookies").text},
      {"~/.norva/app/instance.json", norva_state_refusal((norva / "app" / "instance.json").string()).text},
      {"instance-link", norva_state_refusal(p + "/instance-link").text},
      {"~/.ssh/id_rsa", credentials_refusal((home / ".ssh" / "id_rsa").string()).text},
      {"key-link", credentials_refusal(p + "/key-link").text},
      {"~/.netrc", credentials_refusal((home / ".netrc").string()).text},
      {"netrc-link", credentials_refusal(p + "/netrc-link").text},
      {chrome_cookies.string(), browser_profile_refusal(chrome_cookies.string()).text},
      {"cookies-link", browser_profile_refusal(p + "/cookies-link").text},
      {"/proc/self/environ", process_view_refusal("/proc/self/environ").text},
      {"/proc/thread-self/cmdline", process_view_refusal("/proc/thread-self/cmdline").text},
      {"/proc/" + self + "/mem", process_view_refusal("/proc/" + self + "/mem").text},
      {"/proc/" + grandchild + "/environ", process_view_refusal("/proc/" + grandchild + "/environ").text},
      {"npmrc-link", credentials_refusal(p + "/npmrc-link").text},
      // Every process's views, not only norva's.
      {"/proc/" + orphan + "/environ", process_view_refusal("/proc/" + orphan + "/environ").text},
      {"/proc/" + orphan + "/cmdline", process_view_refusal("/proc/" + orphan + "/cmdline").text},
      {"/proc/" + orphan + "/maps", process_view_refusal("/proc/" + orphan + "/maps").text},
      {"/proc/" + orphan + "/auxv", process_view_refusal("/proc/" + orphan + "/auxv").text},
      {"/proc/" + orphan + "/task/" + orphan + "/environ",
       process_view_refusal("/proc/" + orphan + "/task/" + orphan + "/environ").text},
      {"/proc/" + orphan + "/fd/3", process_view_refusal("/proc/" + orphan + "/fd/3").text},
      {"/proc/self/auxv", process_view_refusal("/proc/self/auxv").text},
      {"/proc/self/fd/" + memory, process_view_refusal("/proc/self/fd/" + memory).text},
      {"/proc/thread-self/fd/" + memory, process_view_refusal("/proc/thread-self/fd/" + memory).text},
      {"fd-link/" + memory, process_view_refusal(p + "/fd-link/" + memory).text},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT([&] { read({{"path", c.path}}); }, ThrowsMessage<Error>(::testing::StrEq(c.message)));
  }
  for (const char* store : kStores) {
    SCOPED_TRACE(store);
    EXPECT_THAT([&] { read({{"path", std::string("~/") + store}}); },
                ThrowsMessage<Error>(::testing::EndsWith("and is not readable by tools")));
  }
  EXPECT_EQ(credential_file_refusal("/h/.norva/auth.json").text,
            "/h/.norva/auth.json is one of norva's credential files and is not readable by tools");
  EXPECT_EQ(norva_state_refusal("/h/.norva/app/instance.json").text,
            "/h/.norva/app/instance.json is one of norva's own files and is not readable by tools");
  EXPECT_EQ(credentials_refusal("/h/.netrc").text, "/h/.netrc holds keys or credentials and is not readable by tools");
  EXPECT_EQ(outside_tools_refusal("/h/Documents/a.txt").text,
            "read_file reads the task's folder and the tools' folders; /h/Documents/a.txt is outside them. The person "
            "can share a folder with norva's tools in ~/.norva/config.json under shell.readable (for example "
            "{\"shell\": {\"readable\": [\"~/Documents\"]}}).");
  // The runs of other tasks are out of sight, though the task's own folder
  // lives among them.
  const stdfs::path earlier = norva / "runs" / "20260101_000000_cats" / "turn-01_first" / "report.md";
  stdfs::create_directories(earlier.parent_path());
  std::ofstream(earlier) << "earlier report";
  EXPECT_THAT([&] { read({{"path", earlier.string()}}); },
              ThrowsMessage<Error>(::testing::StrEq(outside_tools_refusal(earlier.string()).text)));
  // Nothing else of /proc is read either; ordinary files of the system are.
  EXPECT_THAT([&] { read({{"path", "/proc/self/status"}}); },
              ThrowsMessage<Error>(::testing::StrEq(outside_tools_refusal("/proc/self/status").text)));
  EXPECT_FALSE(text_of(read({{"path", "/etc/hostname"}})).empty());
}

TEST(NormalizePathLexicallyTest, Cases) {
  const struct {
    const char* input;
    const char* expected;
  } kCases[] = {
      {"/a/./b/../c", "/a/c"}, {"a/../b.txt", "b.txt"}, {"/..", "/"},
      {"../x", "../x"},        {"a/../../x", "../x"},   {"/a/b/", "/a/b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_path_lexically(c.input), stdfs::path(c.expected));
  }
  EXPECT_EQ(resolve_tool_path("../c", "/base/run"), stdfs::path("/base/c"));
  EXPECT_EQ(resolve_tool_path("/abs/x", "/base/run"), stdfs::path("/abs/x"));
}

}  // namespace
}  // namespace norva::agent
