#include <signal.h>

#include <gtest/gtest.h>

#include "tasks/task_snapshot.h"
#include "testing/norva_app.h"

namespace norva::app {
namespace {

namespace stdfs = std::filesystem;
using testing::NorvaApp;

TEST(StartupTest, TasksLeftRunningAreRepairedBeforeTheFirstReply) {
  testing::TempHome home;
  tasks::AgentTaskSnapshot task;
  task.task_id = "task-1-1";
  task.task = "compare coffee grinders";
  task.sites = tasks::default_task_sites();
  task.status = "running";
  task.created_at = 1000;
  tasks::save_tasks({task});

  NorvaApp app(NorvaApp::Options{.home = home.home()});
  const auto reply = app.invoke("agent_task_list");
  ASSERT_EQ(reply.status, 200);
  const auto list = reply.json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "interrupted");
}

TEST(StartupTest, TheNorvaHomeIsMadePrivateAtStart) {
  testing::TempHome home;
  tasks::save_tasks({});
  const stdfs::path norva = home.home() / ".norva";
  stdfs::permissions(norva, stdfs::perms(0755));
  stdfs::permissions(norva / "app", stdfs::perms(0755));
  stdfs::permissions(norva / "app" / "tasks.json", stdfs::perms(0644));

  NorvaApp app(NorvaApp::Options{.home = home.home()});
  ASSERT_EQ(app.invoke("agent_task_list").status, 200);
  EXPECT_EQ(stdfs::status(norva).permissions(), stdfs::perms(0700));
  EXPECT_EQ(stdfs::status(norva / "app").permissions(), stdfs::perms(0700));
  EXPECT_EQ(stdfs::status(norva / "app" / "tasks.json").permissions(), stdfs::perms(0600));
}

TEST(StartupTest, TelemetryIsOffOnlyWhenSwitchedOff) {
  struct Case {
    std::string value;
    bool on;
  };
  for (const auto& c : std::vector<Case>{{" OFF ", false}, {"no", false}, {"1", true}, {"", true}}) {
    SCOPED_TRACE("NORVA_TELEMETRY=\"" + c.value + "\"");
    NorvaApp app(NorvaApp::Options{.env = {{"NORVA_TELEMETRY", c.value}}});
    ASSERT_EQ(app.invoke("agent_task_list").status, 200);
    EXPECT_EQ(stdfs::exists(app.home() / ".norva" / "app" / "telemetry" / "identity.json"), c.on);
  }
}

TEST(StartupTest, ExitSignalsEndTheProcessCleanly) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    NorvaApp app;
    const auto status = app.stop(signal_number);
    EXPECT_EQ(status.exit_code, 0) << app.stderr_text();
  }
}

}  // namespace
}  // namespace norva::app
