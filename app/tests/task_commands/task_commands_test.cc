#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/norva_app.h"

namespace norva {
namespace {

using nlohmann::json;

TEST(TaskCommandsTest, CancelAndDeleteAnswerOverHttpForAnUnknownTask) {
  testing::NorvaApp app;
  for (const std::string command : {"agent_task_cancel", "agent_task_delete"}) {
    const auto reply = app.invoke(command, json{{"taskId", "task-9-9"}});
    EXPECT_EQ(reply.status, 422) << command;
    EXPECT_EQ(reply.json(), "unknown task: task-9-9") << command;
    EXPECT_EQ(app.invoke(command, json::object()).status, 400) << command;  // taskId is required
  }
}

}  // namespace
}  // namespace norva
