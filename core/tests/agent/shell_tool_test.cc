#include "agent/shell_tool.h"

#include <signal.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/sync.h"

namespace norva::agent {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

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
  } kCases[] = {
      {"stdout only", "echo hello", "hello\n", false},
      {"no output", "true", "(no output)", false},
      {"blank output counts as none", "printf '  \\n'", "(no output)", false},
      {"stderr and exit code", "echo oops >&2; exit 1", "[stderr]\noops\n\n[exit 1]", true},
      {"both streams", "echo out; echo err >&2", "out\n\n[stderr]\nerr\n", false},
      {"exit code only", "exit 3", "[exit 3]", true},
      {"runs in the run directory", "pwd", run_dir_.string() + "\n", false},
      {"invalid UTF-8 replaced", "printf 'a\\377b'", "a\uFFFDb", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = run({{"command", c.command}});
    ASSERT_EQ(result.content.size(), 1u);
    EXPECT_EQ(std::get<TextBlock>(result.content[0]).text, c.text);
    EXPECT_EQ(result.is_error, c.is_error);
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
  const auto pid_file = run_dir_ / "grandchild.pid";
  EXPECT_THAT([&] {
    run({{"command", "sleep 60 & echo $! > grandchild.pid; wait"}, {"timeout_ms", 700}});
  }, ::testing::ThrowsMessage<Error>(::testing::StrEq("command timed out after 700ms")));

  const pid_t grandchild = std::stoi(fs::read_file(pid_file));
  ASSERT_GT(grandchild, 0);
  // The grandchild was re-parented when `sh` died; wait (bounded) until it is
  // gone or only a zombie waiting for its new parent to reap it.
  const auto gone = [&] {
    if (::kill(grandchild, 0) != 0) return true;
    const auto stat = fs::read_file_if_exists("/proc/" + std::to_string(grandchild) + "/stat");
    if (!stat) return true;
    const auto close = stat->rfind(')');
    return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] == 'Z';
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!gone() && std::chrono::steady_clock::now() < deadline) {
    sleep_for(20ms, {});
  }
  EXPECT_TRUE(gone()) << "grandchild " << grandchild << " survived the time-out";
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

TEST_F(ShellToolTest, BackgroundProcessDoesNotHoldTheCommand) {
  // The background sleep keeps the output pipes open; the command itself is
  // done once "started" is printed, and a huge timeout is not an instant one.
  for (const json& timeout : {json(nullptr), json(std::uint64_t{10'000'000'000'000}),
                             json(std::numeric_limits<std::uint64_t>::max())}) {
    json input = {{"command", "sleep 30 & echo $! > bg.pid; echo started"}};
    if (!timeout.is_null()) input["timeout_ms"] = timeout;
    const auto began = std::chrono::steady_clock::now();
    const ToolResult result = run(input);
    const auto took = std::chrono::steady_clock::now() - began;
    ::kill(std::stoi(fs::read_file(run_dir_ / "bg.pid")), SIGKILL);
    EXPECT_FALSE(result.is_error) << timeout;
    EXPECT_EQ(std::get<TextBlock>(result.content[0]).text, "started\n") << timeout;
    EXPECT_LT(took, 10s) << timeout;
  }
}

TEST_F(ShellToolTest, ChildNeverSeesProviderApiKeys) {
  norva::testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk-secret");
  norva::testing::ScopedEnv other("NORVA_VISIBLE", "visible");
  const ToolResult result =
      run({{"command", "echo \"${ANTHROPIC_API_KEY:-unset} $NORVA_VISIBLE\""}});
  EXPECT_EQ(std::get<TextBlock>(result.content[0]).text, "unset visible\n");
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
  EXPECT_EQ(tool.input_schema()["required"], json::array({"command"}));
  EXPECT_TRUE(tool.works_without_browser());
}

}  // namespace
}  // namespace norva::agent
