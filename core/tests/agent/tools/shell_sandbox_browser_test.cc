#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent/tools/shell_tool.h"
#include "platform/process.h"
#include "testing/chromium.h"
#include "testing/test_env.h"
#include "util/error.h"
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

// While a fork bomb holds all the processes its sandbox may have, the
// browser still starts a page's process and norva its own; when the call
// is over the next command runs.
TEST(ShellSandboxBrowserTest, AForkBombLeavesTheBrowserAndNorvaWorking) {
  NORVA_REQUIRE_CHROMIUM();
  norva::testing::ChromiumBrowser browser;
  norva::testing::TempHome home{norva::testing::temp_base_outside_tmp()};
  const stdfs::path run_dir = home.home() / "run";
  stdfs::create_directories(run_dir);
  const ToolContext context{"s", run_dir};
  ShellTool tool;

  // Bounded first, so that a machine where the bound does not hold fails
  // here rather than under the bomb.
  const std::string counted =
      text_of(tool.call({{"command", "(i=0; while [ $i -lt 1500 ]; do sleep 30 & i=$((i+1)); done) 2>/dev/null; "
                                     "set -- /proc/[0-9]*; echo $#"},
                         {"timeout_ms", 60000}},
                        context));
  ASSERT_FALSE(counted.empty() || counted[0] < '0' || counted[0] > '9') << counted;
  ASSERT_LT(std::stoi(counted), 1100) << "processes are not bounded";

  std::string bomb_outcome;
  const auto started = std::chrono::steady_clock::now();
  std::thread bomb([&] {
    try {
      bomb_outcome = text_of(tool.call({{"command", "b(){ b | b & }; b; sleep 8; echo after"}, {"timeout_ms", 30000}},
                                       context));
    } catch (const Error& e) {
      bomb_outcome = e.what();
    }
  });
  std::this_thread::sleep_for(3s);  // the bomb is at its bound by now

  httplib::Client devtools("127.0.0.1", browser.port());
  devtools.set_read_timeout(20, 0);
  const auto opened = devtools.Put("/json/new?about:blank");
  ASSERT_TRUE(opened) << "the browser did not answer";
  EXPECT_EQ(opened->status, 200) << opened->body;
  const std::string target = json::parse(opened->body, nullptr, false).value("id", "");
  EXPECT_FALSE(target.empty()) << opened->body;
  EXPECT_EQ(platform::run_process({.argv = {"echo", "norva"}}, 10s, kNoStop).stdout_text, "norva\n");
  std::thread([] {}).join();

  bomb.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << bomb_outcome;
  EXPECT_EQ(text_of(tool.call({{"command", "echo next"}}, context)), "next\n");
  const auto listed = devtools.Get("/json/list");
  ASSERT_TRUE(listed);
  EXPECT_THAT(listed->body, ::testing::HasSubstr(target));
}

}  // namespace
}  // namespace norva::agent
