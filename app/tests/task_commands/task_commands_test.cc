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

namespace norva {
namespace {

TEST(TaskCommandsTest, StartRefusesBadRequestsBeforeMakingAnyDirectory) {
  testing::NorvaApp app;
  const struct {
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {{{"task", " \n\t "}, {"sites", {"web"}}}, "task is empty"},
      {{{"task", "find coffee"}, {"sites", nlohmann::json::array()}}, "select at least one platform"},
      {{{"task", "find coffee"}, {"sites", {"auto", "x"}}}, "auto cannot be combined with selected platforms"},
      {{{"task", "find coffee"}, {"sites", {"XHS"}}}, "unsupported platform: XHS"},
  };
  for (const auto& c : cases) {
    const auto reply = app.invoke("agent_task_start", c.args);
    EXPECT_EQ(reply.status, 422) << c.args.dump();
    EXPECT_EQ(reply.json(), c.error);
  }
  const auto no_key = app.invoke("agent_task_start", {{"task", "find coffee"}, {"sites", {"web"}}, {"provider", "openai"}});
  ASSERT_EQ(no_key.status, 422);
  const auto coded = nlohmann::json::parse(no_key.json().get<std::string>());
  EXPECT_EQ(coded.at("code"), "preflight_model_config");
  EXPECT_NE(coded.at("detail").get<std::string>().find("OPENAI_API_KEY"), std::string::npos) << coded.dump();
  const auto runs = app.home() / ".norva" / "runs";
  EXPECT_TRUE(!std::filesystem::exists(runs) || std::filesystem::is_empty(runs));
  EXPECT_EQ(app.invoke("agent_task_list").json(), nlohmann::json::array());
}

}  // namespace
}  // namespace norva
