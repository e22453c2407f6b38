#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "tasks/task_snapshot.h"
#include "testing/chromium.h"
#include "testing/norva_app.h"
#include "testing/scripted_llm_server.h"
#include "util/fs.h"

namespace norva {
namespace {

using nlohmann::json;
using testing::ScriptedLlmServer;
using namespace std::chrono_literals;

// The status of every task in tasks.json, by id.
std::map<std::string, std::string> stored_statuses(const std::filesystem::path& home) {
  std::map<std::string, std::string> out;
  for (const auto& task : json::parse(fs::read_file(home / ".norva" / "app" / "tasks.json"))) {
    out[task.at("task_id").get<std::string>()] = task.at("status").get<std::string>();
  }
  return out;
}

// Two starts on one data folder while a task runs: the second hands over and
// ends; the first's running task and every stored task are untouched, and
// the task still finishes.
TEST(InstanceHandoverTest, ASecondStartLeavesTheRunningTaskAndTheTaskListAlone) {
  NORVA_REQUIRE_CHROMIUM();
  testing::ChromiumBrowser chromium;
  ScriptedLlmServer model;
  model.push(ScriptedLlmServer::text_reply("First answer."));
  model.push_held(ScriptedLlmServer::text_reply("Second answer."));
  testing::NorvaApp first(testing::NorvaApp::Options{
      .env = {{"NORVA_CDP_URL", "http://127.0.0.1:" + std::to_string(chromium.port())},
              {"NORVA_DEEPSEEK_BASE_URL", model.base_url()},
              {"DEEPSEEK_API_KEY", "sk-e2e-test"}}});
  auto start = [&](const std::string& text) {
    const auto reply =
        first.invoke("agent_task_start", {{"task", text}, {"sites", json::array({"web"})}, {"provider", "deepseek"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json().at("task_id").get<std::string>();
  };
  auto status_of = [&](const std::string& id) {
    return first.invoke("agent_task_get", {{"taskId", id}}).json().value("status", "");
  };
  auto wait_status = [&](const std::string& id, const std::string& status) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (status_of(id) != status) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  };
  const std::string done_id = start("a finished task");
  ASSERT_TRUE(wait_status(done_id, "completed"));
  const std::string running_id = start("a running task");
  ASSERT_TRUE(model.wait_for_requests(2, 60s));
  ASSERT_EQ(status_of(running_id), "running");
  const auto before = stored_statuses(first.home());
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(before.at(running_id), "running");

  testing::NorvaApp second(testing::NorvaApp::Options{.home = first.home(), .launch = false});
  const auto ended = second.process().wait(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0) << second.stderr_text();
  EXPECT_EQ(second.port(), first.port());

  EXPECT_EQ(stored_statuses(first.home()), before);
  EXPECT_EQ(status_of(running_id), "running");
  model.release();
  ASSERT_TRUE(wait_status(running_id, "completed"));
  const auto after = stored_statuses(first.home());
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after.at(done_id), "completed");
  EXPECT_EQ(after.at(running_id), "completed");
}

}  // namespace
}  // namespace norva
