#include <signal.h>

#include <gtest/gtest.h>

#include "app.h"
#include "runtime/pacing.h"
#include "runtime/platform_id.h"
#include "sites/preview_video.h"
#include "tasks/task_snapshot.h"
#include "util/config.h"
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

TEST(StartupTest, PacingFollowsTheInstalledSitePackages) {
  testing::TempHome home;
  testing::TempDir skills;
  testing::ScopedEnv skills_env("NORVA_SITE_SKILLS_DIR", skills.path().string());
  stdfs::copy(stdfs::path(NORVA_FIXTURES_DIR) / "site-skills" / "fixture", skills.path() / "fixture",
              stdfs::copy_options::recursive);
  config_set_value("browser.action_speeds.fixture", "slow");
  const std::string page = "https://www.fixture.test/pages/index.html";
  ASSERT_EQ(runtime::pacing_platform_for_url(page), "other");

  install_process_services();
  EXPECT_EQ(runtime::pacing_platform_for_url(page), "fixture");
  EXPECT_EQ(runtime::pacing_speed_for(runtime::pacing_platform_for_url(page)), BrowserActionSpeed::kSlow);
  // The bundled sites keep theirs; a host no package claims stays "other".
  EXPECT_EQ(runtime::pacing_platform_for_url("https://www.xiaohongshu.com/explore"), "xhs");
  EXPECT_EQ(runtime::pacing_platform_for_url("https://elsewhere.test/"), "other");

  runtime::set_platform_lookup({});
  sites::set_download_permit_source({});
}

}  // namespace
}  // namespace norva::app
