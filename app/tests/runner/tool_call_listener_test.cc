#include "runner/tool_call_listener.h"

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace norva::runner {
namespace {

using nlohmann::json;

class ToolCallListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tasks::AgentTaskSnapshot task;
    task.task_id = "task-1-1";
    task.status = "running";
    registry_.emplace(tasks::AgentTaskRegistry::from_tasks({task}));
  }
  void listen(agent::AgentEventSender::Receiver receiver) {
    record_tool_call("task-1-1", telemetry_, std::move(receiver), &*registry_,
                     [this](std::string_view, tasks::AgentTaskEventKind kind, std::optional<tasks::AgentTaskSnapshot>) {
                       kinds_.emplace_back(tasks::kind_name(kind));
                     });
  }

  testing::TempHome home_;
  telemetry::DesktopTelemetry telemetry_;
  std::optional<tasks::AgentTaskRegistry> registry_;
  std::vector<std::string> kinds_;
};

TEST_F(ToolCallListenerTest, ForwardsEveryEventAndRecordsTheRunId) {
  agent::AgentEventSender events(256);
  auto receiver = events.subscribe();
  events.send(agent::AgentStarted{.run_id = "run-7"});
  events.send(agent::AgentStep{.step = 1});
  events.send(agent::AgentToolResult{.id = "c1", .name = "web_search", .input = json::object(), .step = 1});
  events.send(agent::AgentDone{.run_id = "run-7", .final_text = "done", .steps = 1});
  events.close();
  listen(std::move(receiver));
  EXPECT_EQ(kinds_, (std::vector<std::string>{"started", "step", "tool_result", "done"}));
  EXPECT_EQ(registry_->get("task-1-1")->run_id, "run-7");
}

TEST_F(ToolCallListenerTest, ABurstBeyondTheBufferSkipsTheLostEventsAndGoesOn) {
  agent::AgentEventSender events(4);
  auto receiver = events.subscribe();
  for (std::uint32_t step = 1; step <= 100; ++step) events.send(agent::AgentStep{.step = step});
  events.close();
  listen(std::move(receiver));
  EXPECT_EQ(kinds_.size(), 4u);  // the four kept, after the lost ones
}

TEST(ToolCallPropertiesTest, FailedCallsCarryAClassifiedRedactedError) {
  agent::AgentToolResult result{.id = "c1", .name = "web_fetch", .error = "HTTP 401 token=sk-abcdefghijklmnopqrstuvwx\nmore",
                                .input = json{{"url", "https://example.com"}}, .duration_ms = 42, .step = 3,
                                .sequence = 2};
  const json properties = tool_call_properties("task-1-1", std::nullopt, result);
  EXPECT_EQ(properties.at("task_id"), "task-1-1");
  EXPECT_TRUE(properties.at("run_id").is_null());
  EXPECT_EQ(properties.at("tool_name"), "web_fetch");
  EXPECT_EQ(properties.at("step"), 3);
  EXPECT_EQ(properties.at("sequence"), 2);
  EXPECT_EQ(properties.at("duration_ms"), 42);
  EXPECT_EQ(properties.at("ok"), false);
  const std::string error = properties.at("error");
  EXPECT_EQ(error.find("sk-abcdefghijklmnopqrstuvwx"), std::string::npos);
  EXPECT_EQ(error.find('\n'), std::string::npos);
  EXPECT_TRUE(properties.contains("error_type"));

  result.error.reset();
  const json ok = tool_call_properties("task-1-1", "run-1", result);
  EXPECT_EQ(ok.at("ok"), true);
  EXPECT_TRUE(ok.at("error").is_null());
  EXPECT_FALSE(ok.contains("error_type"));
}

}  // namespace
}  // namespace norva::runner
