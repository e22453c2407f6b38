#include "agent/tools/shell_tool.h"

#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/runs/utf8_text.h"
#include "agent/sandbox/shell_sandbox.h"
#include "agent/tools/file_tools.h"
#include "testing/processes.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/stop.h"
#include "util/sync.h"

namespace norva::agent {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using norva::testing::process_running;

std::string shell_text_of(const ToolResult& result) {
  EXPECT_EQ(result.content.size(), 1u);
  return std::get<TextBlock>(result.content.at(0)).text;
}

// A `sleep` of this test run's own length, to be found in /proc afterwards.
std::string unique_sleep_seconds() { return std::to_string(600000 + ::getpid() % 100000); }

class ShellToolTest : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directories(run_dir_); }
  ToolResult run(json input) { return tool_.call(std::move(input), context_); }

  norva::testing::TempDir dir_;
  stdfs::path run_dir_ = dir_.path() / "run";
  ToolContext context_{"s", run_dir_};
  ShellTool tool_;
};

TEST_F(ShellToolTest, OutputFormByCase) {
  const struct {
    const char* name;
    std::string command;
    std::string text;
    bool is_error;
    // A failed command says why in a few words, for the person's view: its
    // exit code and the last line it wrote to its error output.
    std::optional<std::string> failure;
  } kCases[] = {
      {"stdout only", "echo hello", "hello\n", false, std::nullopt},
      {"no output", "true", "(no output)", false, std::nullopt},
      {"blank output counts as none", "printf '  \\n'", "(no output)", false, std::nullopt},
      {"stderr and exit code", "echo oops >&2; exit 1", "[stderr]\noops\n\n[exit 1]", true,
       "the command ended with exit code 1: oops"},
      {"both streams", "echo out; echo err >&2", "out\n\n[stderr]\nerr\n", false, std::nullopt},
      {"exit code only", "exit 3", "[exit 3]", true, "the command ended with exit code 3"},
      {"the last line it said", "echo first >&2; echo ' cannot open data.csv ' >&2; echo >&2; echo done; exit 2",
       "done\n\n[stderr]\nfirst\n cannot open data.csv \n\n\n[exit 2]", true,
       "the command ended with exit code 2: cannot open data.csv"},
      {"runs in the run directory", "pwd", run_dir_.string() + "\n", false, std::nullopt},
      {"invalid UTF-8 replaced", "printf 'a\\377b'", "a\uFFFDb", false, std::nullopt},
      // What the command says is its own, even when it reads like bwrap's.
      {"a command's failure is not the sandbox's", "echo 'bwrap: pretend' >&2; exit 1",
       "[stderr]\nbwrap: pretend\n\n[exit 1]", true, "the command ended with exit code 1: bwrap: pretend"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = run({{"command", c.command}});
    ASSERT_EQ(result.content.size(), 1u);
    EXPECT_EQ(std::get<TextBlock>(result.content[0]).text, c.text);
    EXPECT_EQ(result.is_error, c.is_error);
    EXPECT_EQ(result.failure, c.failure);
  }
}

// The notes of a call's answer come with their codes beside the English the
// model reads: a folder listed but not shared (said with a run's first call),
// the home commands see empty, LibreOffice's refused socket.
TEST(ShellToolNotesTest, NotesComeWithTheirCodes) {
  const norva::testing::TempHome home(norva::testing::temp_base_outside_tmp());
  const stdfs::path run_dir = home.home() / "run";
  stdfs::create_directories(run_dir);
  stdfs::create_directories(home.norva_home());
  std::ofstream(home.norva_home() / "config.json") << R"({"shell": {"readable": ["~/no-such-folder"]}})";
  const ToolContext context{"s", run_dir};
  const std::string unshared = "~/no-such-folder in shell.readable is not shared: it does not exist";
  const std::string hint =
      "commands see the person's home empty but for their tools and the folders they share. The person can share a "
      "folder with norva's tools in ~/.norva/config.json under shell.readable (for example {\"shell\": "
      "{\"readable\": [\"~/Documents\"]}}).";
  const std::string office =
      "LibreOffice cannot run in the sandbox: it makes a Unix socket for itself, which the sandbox refuses to "
      "commands; the person can convert the document in LibreOffice outside norva";
  const struct {
    const char* name;
    std::string command;
    std::vector<CodedText> notes;
  } kCases[] = {
      {"the run's first call", "true",
       {{unshared, {"shared.missing", nlohmann::ordered_json{{"folder", "~/no-such-folder"}}}}}},
      {"a later call", "true", {}},
      {"a file of the home", "cat ~/notes.txt", {{hint, {"shell.home_hidden"}}}},
      {"LibreOffice", "echo converting with soffice >&2; exit 1", {{office, {"shell.libreoffice"}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = ShellTool().call({{"command", c.command}}, context);
    EXPECT_EQ(result.notes, c.notes);
    for (const CodedText& note : c.notes) EXPECT_THAT(shell_text_of(result), HasSubstr("[" + note.text + "]"));
    EXPECT_EQ(result.failure_coded, std::nullopt);
  }
}

TEST_F(ShellToolTest, LongOutputIsCutAt16000CharactersWithoutSplittingOne) {
  // 16001 two-byte characters.
  const ToolResult result = run({{"command", "i=0; while [ $i -lt 16001 ]; do printf '\\303\\251'; i=$((i+1)); done"}});
  std::string expected;
  for (int i = 0; i < 16000; ++i) expected += "\u00e9";
  expected += "\n\u2026[output truncated at 16000 chars]";
  EXPECT_EQ(std::get<TextBlock>(result.content[0]).text, expected);
}

TEST_F(ShellToolTest, RefusesBlankCommands) {
  for (const json& input : {json{{"command", "   "}}, json::object(), json{{"command", 5}}}) {
    SCOPED_TRACE(input.dump());
    EXPECT_THAT([&] { run(input); }, ::testing::ThrowsMessage<Error>(
                                         ::testing::StrEq("shell requires a non-empty `command`")));
  }
}

TEST_F(ShellToolTest, TimeoutKillsTheWholeProcessTree) {
  // The grandchild sleeps in the background; killing only `sh` would leave it.
  const std::string seconds = unique_sleep_seconds();
  EXPECT_THAT([&] { run({{"command", "sleep " + seconds + " & wait"}, {"timeout_ms", 700}}); },
              ::testing::ThrowsMessage<Error>(::testing::StrEq("command timed out after 700ms")));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (process_running({"sleep", seconds}) && std::chrono::steady_clock::now() < deadline) {
    sleep_for(20ms, {});
  }
  EXPECT_FALSE(process_running({"sleep", seconds})) << "the background sleep survived the time-out";
}

TEST_F(ShellToolTest, TimeoutInputFallsBackToTwoMinutes) {
  EXPECT_EQ(format_compact_duration(ShellTool::kDefaultTimeout), "120s");
  EXPECT_EQ(format_compact_duration(1500ms), "1.5s");
  EXPECT_EQ(format_compact_duration(2000ms), "2s");
  EXPECT_EQ(format_compact_duration(500ms), "500ms");
  // A fractional timeout is not usable: the default applies and the command finishes.
  const ToolResult result = run({{"command", "echo ok"}, {"timeout_ms", 1500.5}});
  EXPECT_EQ(std::get<TextBlock>(result.content[0]).text, "ok\n");
}

TEST_F(ShellToolTest, WhatACommandLeavesRunningEndsWithTheCall) {
  // The background sleep would keep the output pipes open; the call returns
  // once "started" is printed, the sleep already gone with the sandbox's pid
  // namespace. A huge timeout is not an instant one.
  const std::string seconds = unique_sleep_seconds();
  for (const json& timeout : {json(nullptr), json(std::uint64_t{10'000'000'000'000}),
                              json(std::numeric_limits<std::uint64_t>::max())}) {
    json input = {{"command", "(sleep " + seconds + " &); sleep " + seconds + " & echo started"}};
    if (!timeout.is_null()) input["timeout_ms"] = timeout;
    const auto began = std::chrono::steady_clock::now();
    const ToolResult result = run(input);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(process_running({"sleep", seconds})) << timeout;
    EXPECT_FALSE(result.is_error) << timeout;
    EXPECT_EQ(std::get<TextBlock>(result.content[0]).text, "started\n") << timeout;
    EXPECT_LT(took, 10s) << timeout;
  }
}

TEST_F(ShellToolTest, CommandsGetTheAllowListedEnvironmentOnly) {
  norva::testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk-secret");
  norva::testing::ScopedEnv cdp("NORVA_CDP_URL", "http://127.0.0.1:9222");
  norva::testing::ScopedEnv display("DISPLAY", ":0");
  norva::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus");
  norva::testing::ScopedEnv locale("LC_ALL", "C.UTF-8");
  norva::testing::ScopedEnv zone("TZ", "UTC");
  norva::testing::ScopedEnv tmpdir("TMPDIR", "/somewhere/else");
  // The command's own environment, then the sandbox's first process's (bwrap
  // passes on what it got, and a command can read it there).
  const std::string text = shell_text_of(run({{"command", "env; echo --; tr '\\0' '\\n' < /proc/1/environ"}}));
  const std::set<std::string> allowed = {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "TZ",
                                         "TMPDIR", "SHELL",
                                         // the person's git name and email
                                         "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME",
                                         "GIT_COMMITTER_EMAIL",
                                         // the shell's own
                                         "PWD", "OLDPWD", "SHLVL", "_"};
  std::set<std::string> seen;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line == "--" || line.empty()) continue;
    const std::string name = line.substr(0, line.find('='));
    if (!name.starts_with("LC_")) {
      EXPECT_TRUE(allowed.contains(name)) << line;
    }
    seen.insert(line);
  }
  for (const char* expected : {"TMPDIR=/tmp", "SHELL=/bin/sh", "LC_ALL=C.UTF-8", "TZ=UTC"}) {
    EXPECT_TRUE(seen.contains(expected)) << expected << " in\n" << text;
  }
  EXPECT_THAT(text, Not(HasSubstr("sk-secret")));
}

TEST_F(ShellToolTest, AbandonedCallStopsTheCommand) {
  std::stop_source stop;
  stop.request_stop();
  const ToolContext cancelled = context_.with_stop_token(stop.get_token());
  EXPECT_THROW(tool_.call({{"command", "sleep 60"}}, cancelled), Cancelled);
}

TEST(ShellToolDescriptionTest, SaysTheCommandRunsWithSh) {
  const ShellTool tool;
  EXPECT_NE(tool.description().find("`sh -c`"), std::string::npos);
  // It names norva's own records, so the model writes none of them.
  EXPECT_NE(tool.description().find("report.md, run.json, trace.json, notes.json, sign_in.json, recovery.json are "
                                    "norva's own records"),
            std::string::npos)
      << tool.description();
  EXPECT_EQ(tool.input_schema()["required"], json::array({"command"}));
  EXPECT_TRUE(tool.works_without_browser());
}

// Both descriptions say what the tools reach in the sandbox's mode, each
// within the 1,024 characters a function's description may hold.
TEST(ShellToolDescriptionTest, FollowTheSandboxModeWithinTheBound) {
  struct RestoreMode {
    ~RestoreMode() { configure_shell_sandbox(); }
  } restore;
  for (const bool off : {false, true}) {
    SCOPED_TRACE(off ? "off" : "on");
    const norva::testing::ScopedEnv mode("NORVA_SHELL_SANDBOX", off ? "off" : "on");
    configure_shell_sandbox();
    const std::string shell = ShellTool().description();
    const std::string read = ReadFileTool().description();
    EXPECT_EQ(shell.find("sandbox is turned off") != std::string::npos, off) << shell;
    EXPECT_EQ(shell.find("`shell.readable` in ~/.norva/config.json") != std::string::npos, !off) << shell;
    EXPECT_EQ(read.find("commands run unconfined") != std::string::npos, off) << read;
    EXPECT_NE(read.find("`shell.readable` in ~/.norva/config.json"), std::string::npos) << read;
    EXPECT_THAT(shell + read, Not(HasSubstr("private throwaway")));
    for (const std::string& description : {shell, read}) EXPECT_LE(utf8::char_count(description), 1024u);
  }
}

}  // namespace
}  // namespace norva::agent
