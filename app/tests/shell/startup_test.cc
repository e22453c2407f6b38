#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "app.h"
#include "runtime/pacing.h"
#include "runtime/platform_id.h"
#include "sites/archive_media.h"
#include "shell/window.h"
#include "sites/preview_video.h"
#include "sites/site_browser_run.h"
#include "sites/site_definitions.h"
#include "sites/social_archive.h"
#include "tasks/task_snapshot.h"
#include "util/config.h"
#include "testing/norva_app.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/stop.h"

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

// A window whose browser cannot start (here one that exits at once with a
// failure, as a browser refusing its user does) leaves norva running and
// prints an address to open instead; it never ends the application as if the
// user had closed the window.
TEST(StartupTest, AWindowThatCannotStartLeavesTheAddressToOpen) {
  testing::TempDir dir;
  const std::filesystem::path browser = dir.path() / "failing-browser";
  fs::write_file_atomic(browser, "#!/bin/sh\necho 'cannot start' >&2\nexit 3\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  NorvaApp app(NorvaApp::Options{.env = {{"DISPLAY", ":97"}, {"NORVA_CHROME_EXECUTABLE", browser.string()}},
                                 .window = true});
  EXPECT_EQ(app.invoke("agent_task_list", nlohmann::json::object()).status, 200);
  EXPECT_EQ(app.stop(SIGTERM).exit_code, 0) << app.stderr_text();
}

TEST(AppWindowTest, TheWindowRunsWithoutTheBrowsersSandboxOnlyAsRoot) {
  const auto args = shell::AppWindow::command_line("/usr/bin/chromium", "/tmp/p.html", "/tmp/profile");
  EXPECT_EQ(std::count(args.begin(), args.end(), "--no-sandbox"), ::geteuid() == 0 ? 1 : 0);
}

TEST(StartupTest, ExitSignalsEndTheProcessCleanly) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    NorvaApp app;
    const auto status = app.stop(signal_number);
    EXPECT_EQ(status.exit_code, 0) << app.stderr_text();
  }
}

// A window holds an idle keep-alive connection and its event stream open when
// it is closed with norva: neither holds the exit. The deadline is far above
// the normal exit and far below what a connection held to its idle timeout
// would cost.
TEST(StartupTest, TermEndsTheProcessWhileAClientHoldsIdleConnections) {
  NorvaApp app;
  testing::EventStreamReader events(app);
  ASSERT_TRUE(events.wait_connected(std::chrono::seconds(30)));
  httplib::Client client("127.0.0.1", app.port());
  client.set_keep_alive(true);
  const auto listed = client.Post("/ipc/agent_task_list", app.session_headers(), "{}", "application/json");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200);
  ::kill(app.process().pid(), SIGTERM);
  const auto status = app.process().wait(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "norva still runs 20 s after SIGTERM";
  EXPECT_EQ(status->exit_code, 0) << app.stderr_text();
}

// The uid root's files show here: 0, or the overflow uid in a user
// namespace that does not map root (a normal user's test process runs in
// one of its own, testing/private_network.h).
uid_t root_as_seen_here() {
  std::ifstream map("/proc/self/uid_map");
  for (unsigned long inside = 0, outside = 0, count = 0; map >> inside >> outside >> count;) {
    if (outside == 0 && count > 0) return static_cast<uid_t>(inside);
  }
  std::ifstream overflow("/proc/sys/kernel/overflowuid");
  uid_t uid = 65534;
  overflow >> uid;
  return uid;
}

// The key variables norva was started with are gone from its environment
// block, and its memory is closed to other processes of the same user: the
// kernel then shows its /proc entries as root's. Run as root, the test starts
// norva as another user (nobody) so that difference can be seen, and reads
// the environment block as root still may.
TEST(StartupTest, TheRunningAppIsNonDumpableWithItsKeyVariablesScrubbed) {
  const std::string deepseek = "sk-scrub-test-1f3e5d7c9b0a2c4e";
  const std::string openai = "sk-scrub-test-openai-6b8d0f2a4c";
  testing::TempDir home;
  const bool as_root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  if (as_root) {
    ASSERT_EQ(::chown(home.path().c_str(), kNobody, kNobody), 0);
  }
  platform::ProcessOptions options;
  if (as_root) options.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  options.argv.push_back(testing::norva_app_binary().string());
  options.argv.push_back("--no-window");
  options.env_overrides = {{"HOME", home.path().string()},
                           {"NORVA_HOME", (home.path() / ".norva").string()},
                           {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
                           {"NORVA_TELEMETRY", "off"},
                           {"DISPLAY", ""},
                           {"WAYLAND_DISPLAY", ""},
                           {"DEEPSEEK_API_KEY", deepseek},
                           {"OPENAI_API_KEY", openai}};
  platform::ChildProcess app(options);
  bool started = false;
  while (auto line = app.read_line(std::chrono::steady_clock::now() + std::chrono::seconds(60), kNoStop)) {
    if (line->find("http://127.0.0.1:") != std::string::npos) {
      started = true;
      break;
    }
  }
  ASSERT_TRUE(started) << app.stderr_text();
  const std::string proc = "/proc/" + std::to_string(app.pid());

  struct stat st {};
  ASSERT_EQ(::stat((proc + "/status").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, root_as_seen_here()) << "a dumpable process's entries belong to its own user";
  if (as_root) {
    const std::string environ = fs::read_file(proc + "/environ");
    EXPECT_NE(environ.find("NORVA_TELEMETRY=off"), std::string::npos);
    EXPECT_EQ(environ.find(deepseek), std::string::npos);
    EXPECT_EQ(environ.find(openai), std::string::npos);
  } else {
    EXPECT_FALSE(std::ifstream(proc + "/environ").good());
  }
  app.kill_tree();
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

// What the generic archives and list collection know of a site comes from
// its module, bound at start-up beside its tools.
TEST(StartupTest, EverySiteModuleBindsItsFactsAtStartUp) {
  testing::TempHome home;
  install_process_services();
  const struct {
    const char* site;
    bool saves_media;
    const char* post_page;
    const char* post_id;
  } kSites[] = {
      {"dy", true, "/video/7/", "7"},
      {"tiktok", true, "/@a/video/8", "8"},
      {"instagram", true, "/p/AbC/", "AbC"},
      {"linkedin", false, "/feed/update/urn:li:activity:9/", "9"},
      {"x", false, "/a/status/1", ""},
  };
  for (const auto& c : kSites) {
    SCOPED_TRACE(c.site);
    const std::shared_ptr<const sites::SiteFacts> facts = sites::site_definition(c.site)->facts();
    ASSERT_NE(facts, nullptr);
    EXPECT_EQ(facts->background_media, c.saves_media);
    EXPECT_EQ(sites::media_host_suffixes(c.site) != nullptr, c.saves_media);
    EXPECT_EQ(sites::comment_post_id(c.site, c.post_page), c.post_id);
    EXPECT_EQ(sites::scroll_tool_for(c.site, "comments"), "scrollComments");
  }
  const std::shared_ptr<const sites::ArchiveReader> post_reader = sites::site_archive_reader("instagram", "postDetail");
  ASSERT_NE(post_reader, nullptr);
  EXPECT_TRUE(post_reader->save_media);
  EXPECT_EQ(sites::site_archive_reader("x", "postDetail"), nullptr);

  runtime::set_platform_lookup({});
  sites::set_download_permit_source({});
}

}  // namespace
}  // namespace norva::app
