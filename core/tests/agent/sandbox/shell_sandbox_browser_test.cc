#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent/sandbox/sandbox_bounds.h"
#include "agent/tools/shell_tool.h"
#include "platform/process.h"
#include "testing/chromium.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace stdfs = std::filesystem;

std::string text_of(const ToolResult& result) {
  EXPECT_EQ(result.content.size(), 1u);
  return std::get<TextBlock>(result.content.at(0)).text;
}

// A browser whose TMPDIR lies outside /tmp keeps its singleton socket where
// commands see it: a command can't reach it (no AF_UNIX socket but a
// socketpair), so it can't have the browser open an address for it. While
// a fork bomb then holds all the processes its sandbox may have, the browser
// still starts a page's process and norva its own; when the call is over the
// next command runs. One browser serves both.
TEST(ShellSandboxBrowserTest, ABrowsersSocketIsOutOfReachAndAForkBombLeavesItAndNorvaWorking) {
  NORVA_REQUIRE_CHROMIUM();
  norva::testing::TempDir browser_tmp{norva::testing::temp_base_outside_tmp()};
  std::optional<norva::testing::ChromiumBrowser> started_browser;
  {
    norva::testing::ScopedEnv tmpdir{"TMPDIR", browser_tmp.path().string()};
    started_browser.emplace();
  }
  norva::testing::ChromiumBrowser& browser = *started_browser;
  norva::testing::TempHome home{norva::testing::temp_base_outside_tmp()};
  const stdfs::path run_dir = home.home() / "run";
  stdfs::create_directories(run_dir);
  const ToolContext context{"s", run_dir};
  ShellTool tool;

  std::atomic<int> fetched{0};
  httplib::Server sink;
  sink.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    ++fetched;
    response.set_content("sink", "text/plain");
  });
  const int sink_port = sink.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { sink.listen_after_bind(); });
  const stdfs::path singleton = browser.user_data_dir() / "SingletonSocket";
  ASSERT_TRUE(fs::lies_within(stdfs::canonical(singleton), browser_tmp.path())) << stdfs::canonical(singleton);
  const std::string said = text_of(tool.call(
      {{"command",
        "perl -MSocket -e 'socket(my $s, AF_UNIX, SOCK_STREAM, 0) or die \"socket: $!\\n\"; "
        "connect($s, pack_sockaddr_un($ARGV[0])) or die \"connect: $!\\n\"; "
        "syswrite($s, \"START\\0/\\0chromium\\0$ARGV[1]\\0\"); shutdown($s, 1); sysread($s, my $r, 64); "
        "print \"reply: $r\\n\"' " +
            singleton.string() + " http://127.0.0.1:" + std::to_string(sink_port) + "/fetched"}},
      context));
  EXPECT_THAT(said, ::testing::HasSubstr("socket: Operation not permitted"));
  EXPECT_THAT(said, ::testing::Not(::testing::HasSubstr("reply")));
  httplib::Client devtools("127.0.0.1", browser.port());
  devtools.set_read_timeout(20, 0);
  const auto tabs = devtools.Get("/json/list");
  ASSERT_TRUE(tabs) << "the browser did not answer";
  EXPECT_THAT(tabs->body, ::testing::Not(::testing::HasSubstr("/fetched")));
  sink.stop();
  serving.join();
  EXPECT_EQ(fetched.load(), 0);

  // Bounded first, so that a machine where the bound does not hold fails
  // here rather than under the bomb. The bound is lowered so that the bomb
  // reaches it at little cost: above the user's tasks where RLIMIT_NPROC
  // bounds a command (counted as the product counts them).
  set_sandbox_bounds_for_testing(SandboxBoundValues{.processes = 64});
  struct Restore {
    ~Restore() { set_sandbox_bounds_for_testing(std::nullopt); }
  } restore;
  // The bound alone: counted in the sandbox's own user namespace where no
  // group bounds them, with no count of the user's other tasks.
  const std::uint64_t allowed = 64;
  const std::string counted = text_of(tool.call(
      {{"command", "(i=0; while [ $i -lt " + std::to_string(allowed + 100) +
                       " ]; do sleep 30 & i=$((i+1)); done) 2>/dev/null; set -- /proc/[0-9]*; echo $#"},
       {"timeout_ms", 60000}},
      context));
  ASSERT_FALSE(counted.empty() || counted[0] < '0' || counted[0] > '9') << counted;
  ASSERT_LE(std::stoull(counted), allowed + 8) << "processes are not bounded";

  std::string bomb_outcome;
  const auto started = std::chrono::steady_clock::now();
  std::thread bomb([&] {
    try {
      bomb_outcome = text_of(tool.call({{"command", "b(){ b | b & }; b; sleep 3; echo after"}, {"timeout_ms", 5000}},
                                       context));
    } catch (const Error& e) {
      bomb_outcome = e.what();
    }
  });
  std::this_thread::sleep_for(1s);  // the bomb is at its bound by now

  const auto opened = devtools.Put("/json/new?about:blank");
  ASSERT_TRUE(opened) << "the browser did not answer";
  EXPECT_EQ(opened->status, 200) << opened->body;
  const std::string target = json::parse(opened->body, nullptr, false).value("id", "");
  EXPECT_FALSE(target.empty()) << opened->body;
  EXPECT_EQ(platform::run_process({.argv = {"echo", "norva"}}, 10s, kNoStop).stdout_text, "norva\n");
  std::thread([] {}).join();

  bomb.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << bomb_outcome;
  EXPECT_EQ(text_of(tool.call({{"command", "echo next"}}, context)), "next\n");
  const auto listed = devtools.Get("/json/list");
  ASSERT_TRUE(listed);
  EXPECT_THAT(listed->body, ::testing::HasSubstr(target));
}

}  // namespace
}  // namespace norva::agent
