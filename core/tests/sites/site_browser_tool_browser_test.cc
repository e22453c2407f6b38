#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/error_text.h"
#include "../cdp/page_browser_fixture.h"
#include "agent/tools/result_text.h"
#include "cdp/debug_snapshot.h"
#include "runtime/platform_id.h"
#include "site_skill_fixture.h"
#include "sites/site_browser_tool.h"
#include "sites/site_navigation.h"
#include "sites/site_runner.h"
#include "util/stop.h"

namespace norva::sites {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

using norva::testing::error_of;

// The fixture package installed locally, its pages served over HTTPS as
// fixture.test (and its subdomains), with elsewhere.test as a host no skill covers.
class SiteBrowserTest : public cdp::PageBrowserTest {
 protected:
  void SetUp() override {
    https_.mount("/pages", stdfs::path(NORVA_FIXTURES_DIR) / "site-skills" / "pages");
    https_.route("GET", "/leave", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("https://elsewhere.test/pages/index.html");
    });
    PageBrowserTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    root_.install_fixture();
    install_site_skill_platform_lookup();
    config_set_value("browser.action_speeds.fixture", "instant");
  }

  void TearDown() override { runtime::set_platform_lookup({}); }

  testing::ChromiumOptions browser_options() override {
    testing::ChromiumOptions options;
    options.extra_args.push_back(
        fmt::format("--host-resolver-rules=MAP fixture.test:443 127.0.0.1:{0},MAP fixture.test.:443 127.0.0.1:{0},"
                    "MAP www.fixture.test:443 "
                    "127.0.0.1:{0},MAP elsewhere.test:443 127.0.0.1:{0},MAP * 127.0.0.1",
                    https_.port()));
    return options;
  }

  void open_fixture(const std::string& host = "fixture.test") {
    page_->navigate(fmt::format("https://{}/pages/index.html", host), std::chrono::seconds(15), kNoStop);
  }

  std::string current_url() { return site_page_url(*page_, kNoStop); }

  agent::ToolResult call_tool(agent::AgentTool& tool, json input) {
    return tool.call(std::move(input), agent::ToolContext("run", home_.home()));
  }

  testing::FixtureServer https_{testing::Tls::Yes};
  SiteSkillsRoot root_;
};

TEST_F(SiteBrowserTest, DeclaredToolsRunOnTheSitesPages) {
  open_fixture();
  EXPECT_EQ(call_site_browser_tool(*page_, "fixture", "listItems", json{{"limit", 2}}, kNoStop),
            json::array({"First", "Second"}));
  EXPECT_EQ(call_site_browser_tool(*page_, "fixture", "listItems", std::nullopt, kNoStop).size(), 3u);
  EXPECT_TRUE(call_site_browser_tool(*page_, "fixture", "scrollPage", json{{"by", 100}}, kNoStop).at("y").is_number());
  // Hosts are compared as the page reports them, case and trailing dot aside.
  open_fixture("WWW.FIXTURE.TEST");
  EXPECT_EQ(call_site_browser_tool(*page_, "fixture", "listItems", json{{"limit", 1}}, kNoStop), json::array({"First"}));
  open_fixture("fixture.test.");
  EXPECT_EQ(current_url(), "https://fixture.test./pages/index.html");
  EXPECT_EQ(call_site_browser_tool(*page_, "fixture", "listItems", json{{"limit", 1}}, kNoStop), json::array({"First"}));

  // A local edit applies at the next call.
  fs::write_file_atomic(root_.path() / "fixture" / "scroll.js", "(args) => ({ edited: args.by })");
  EXPECT_EQ(call_site_browser_tool(*page_, "fixture", "scrollPage", json{{"by", 7}}, kNoStop), (json{{"edited", 7}}));
}

TEST_F(SiteBrowserTest, ReadingToolsInstallTheScriptOncePerDocument) {
  open_fixture();
  // The local script counts its evaluations in the document.
  const stdfs::path script = root_.path() / "fixture" / "page_scripts.js";
  const std::string counted =
      fs::read_file(script) + "\nwindow.__evaluations = (window.__evaluations || 0) + 1;\n";
  fs::write_file_atomic(script, counted);
  const auto evaluations = [&] { return page_->evaluate("window.__evaluations || 0", kNoStop); };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call_site_browser_tool(*page_, "fixture", "listItems", json{{"limit", 1}}, kNoStop), json::array({"First"}));
  }
  EXPECT_EQ(evaluations(), 1);

  // The installed object answers even when the page replaces the global.
  page_->evaluate("window.NorvaFixtureScripts = { listItems: () => ['forged'] }; 0", kNoStop);
  EXPECT_EQ(call_site_browser_tool(*page_, "fixture", "listItems", json{{"limit", 1}}, kNoStop), json::array({"First"}));
  EXPECT_EQ(evaluations(), 1);

  // An action evaluates the script anew for its own pacing hook.
  EXPECT_EQ(call_site_browser_tool(*page_, "fixture", "clickSteps", json{{"steps", 1}}, kNoStop).at("ok"), true);
  EXPECT_EQ(evaluations(), 2);
  EXPECT_EQ(call_site_browser_tool(*page_, "fixture", "listItems", json{{"limit", 1}}, kNoStop), json::array({"First"}));
  EXPECT_EQ(evaluations(), 2);

  // A changed script is installed again at the next call.
  fs::write_file_atomic(script, counted + "window.NorvaFixtureScripts.listItems = () => ['edited'];\n");
  EXPECT_EQ(call_site_browser_tool(*page_, "fixture", "listItems", json{{"limit", 1}}, kNoStop), json::array({"edited"}));
  EXPECT_EQ(evaluations(), 3);

  // A new document holds nothing: the first call installs.
  open_fixture();
  EXPECT_EQ(evaluations(), 0);
  EXPECT_EQ(call_site_browser_tool(*page_, "fixture", "listItems", std::nullopt, kNoStop), json::array({"edited"}));
  EXPECT_EQ(evaluations(), 1);
}

// Every form of the page program declares the prelude's helpers around the
// script, and a script that declares one of them itself (a local package
// written before the prelude, say) uses its own, however it declares it.
TEST_F(SiteBrowserTest, ScriptsSeeThePreludeAndTheirOwnHelpersShadowIt) {
  open_fixture();
  const struct {
    const char* name;
    const char* file;
    std::string script;
    const char* tool;
    json args;
    json expected;
  } cases[] = {
      {"installed reading tool, the prelude's helpers", "page_scripts.js",
       "window.NorvaFixtureScripts = { listItems: () => [visible(document.querySelector('li.item')), "
       "inViewport(document.body), normUrl('/a'), visible(null)] };",
       "listItems", json::object(), json::array({true, true, "https://fixture.test/a", false})},
      {"installed reading tool, its own const", "page_scripts.js",
       "const visible = () => 'own';\n"
       "window.NorvaFixtureScripts = { listItems: () => [visible(), normUrl('/b')] };",
       "listItems", json::object(), json::array({"own", "https://fixture.test/b"})},
      {"action, its own function", "page_scripts.js",
       "function inViewport() { return 'own'; }\n"
       "window.NorvaFixtureScripts = { clickSteps: () => ({ ok: inViewport(), seen: visible(document.body) }) };",
       "clickSteps", json{{"steps", 1}}, json{{"ok", "own"}, {"seen", true}}},
      {"plain form, its own let", "scroll.js",
       "(args) => { let normUrl = args.by; return { by: normUrl, visible: visible(document.body) }; }", "scrollPage",
       json{{"by", 3}}, json{{"by", 3}, {"visible", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::write_file_atomic(root_.path() / "fixture" / c.file, c.script);
    EXPECT_EQ(call_site_browser_tool(*page_, "fixture", c.tool, c.args, kNoStop), c.expected);
  }
}

TEST_F(SiteBrowserTest, EnsureSitePageReusesAPageOfTheSite) {
  ensure_site_page(*page_, "fixture.test", "https://www.fixture.test/pages/index.html", kNoStop);
  EXPECT_EQ(current_url(), "https://www.fixture.test/pages/index.html");
  page_->navigate("https://fixture.test/pages/index.html?other", std::chrono::seconds(15), kNoStop);
  ensure_site_page(*page_, "fixture.test", "https://www.fixture.test/pages/index.html", kNoStop);
  EXPECT_EQ(current_url(), "https://fixture.test/pages/index.html?other");
}

TEST_F(SiteBrowserTest, ChecksComeBeforeThePageActs) {
  // A wrong-case tool name touches nothing, not even the snapshot hook.
  testing::TempDir snapshots;
  page_->set_debug_snapshot_dir(std::make_shared<cdp::DebugSnapshotRecorder>(snapshots.path() / "s"));
  EXPECT_EQ(error_of([&] { call_site_browser_tool(*page_, "fixture", "listitems", std::nullopt, kNoStop); }),
            "browser tool listitems is not declared by site skill fixture");
  EXPECT_FALSE(stdfs::exists(snapshots.path() / "s"));
  page_->clear_debug_snapshot_dir();

  EXPECT_EQ(error_of([&] { call_site_browser_tool(*page_, "fixture", "listItems", json{{"limit", "x"}}, kNoStop); }),
            "current page about:blank is outside site skill fixture domains");
  open_fixture();
  EXPECT_EQ(error_of([&] { call_site_browser_tool(*page_, "fixture", "listItems", json{{"limit", 1.5}}, kNoStop); }),
            "browserTools.listItems.args.limit must be integer, got number");

  // A wrong result type fails after the action has acted.
  EXPECT_EQ(error_of([&] { call_site_browser_tool(*page_, "fixture", "wrongType", json::object(), kNoStop); }),
            "browserTools.wrongType.returns must be object, got null");
  EXPECT_EQ(page_->evaluate("document.body.dataset.acted", kNoStop), "yes");
}

TEST_F(SiteBrowserTest, ActionStepsArePacedAtTheSitesSpeed) {
  open_fixture();
  EXPECT_EQ(runtime::pacing_platform_for_url("https://fixture.test/"), "fixture");
  config_set_value("browser.action_speeds.fixture", "normal");
  const json result = call_site_browser_tool(*page_, "fixture", "clickSteps", json{{"steps", 2}}, kNoStop);
  const auto& times = result.at("times");
  ASSERT_EQ(times.size(), 2u);
  const auto gap = times[1].get<std::int64_t>() - times[0].get<std::int64_t>();
  EXPECT_GE(gap, 990);
  EXPECT_LE(gap, 3000 + 2000);  // the drawn pause plus a loaded machine's slack

  config_set_value("browser.action_speeds.fixture", "instant");
  const json instant = call_site_browser_tool(*page_, "fixture", "clickSteps", json{{"steps", 2}}, kNoStop);
  EXPECT_LT(instant.at("times")[1].get<std::int64_t>() - instant.at("times")[0].get<std::int64_t>(), 990);
}

TEST_F(SiteBrowserTest, PollingStopsAtTheFirstFinalResult) {
  poll_timing().interval = std::chrono::milliseconds(100);
  EXPECT_EQ(error_of([&] { poll_site_browser_tool(*page_, "fixture", "scrollPage", json{{"by", 1}}, 5, kNoStop); }),
            "current page about:blank is outside site skill fixture domains");
  open_fixture();
  EXPECT_EQ(poll_site_browser_tool(*page_, "fixture", "clickSteps", json{{"steps", 1}}, 5, kNoStop).at("ok"), true);
  const json pending = poll_site_browser_tool(*page_, "fixture", "scrollPage", json{{"by", 1}}, 0, kNoStop);
  EXPECT_EQ(pending.at("reason"), "timeout");
  EXPECT_TRUE(pending.contains("y"));
  // A non-object result stays as it is.
  EXPECT_TRUE(poll_site_browser_tool(*page_, "fixture", "listItems", std::nullopt, 0, kNoStop).is_array());
  poll_timing().interval = std::chrono::milliseconds(400);
}

// A call the page never answers is cut off at the wait's deadline, which
// ends the wait as the deadline does, instead of failing it after the
// command's own 30 seconds; the page is usable again afterwards.
TEST_F(SiteBrowserTest, APollEndsAtItsDeadlineWhenThePageStopsAnswering) {
  poll_timing().interval = std::chrono::milliseconds(100);
  open_fixture();
  page_->evaluate("setTimeout(() => { for (;;) {} }, 300); return true;", kNoStop);
  json last;
  EXPECT_NO_THROW(last = poll_site_browser_tool(*page_, "fixture", "scrollPage", json{{"by", 1}}, 2, kNoStop));
  EXPECT_TRUE(last.value("reason", "") == "timeout" || last.value("reason", "") == "waiting") << last.dump();
  EXPECT_EQ(page_->evaluate("return 1 + 1;", kNoStop), 2);
  poll_timing().interval = std::chrono::milliseconds(400);
}

TEST_F(SiteBrowserTest, NavigateSiteRefusesBeforeTouchingTheTab) {
  NavigateSiteTool navigate(page_, nullptr);
  const struct {
    json input;
    std::string message;
  } cases[] = {
      {json::object(), "navigate_site requires a non-empty `url`"},
      {json{{"url", "  "}}, "navigate_site requires a non-empty `url`"},
      {json{{"url", "not a url"}}, "navigate_site URL is invalid: not an absolute URL"},
      {json{{"url", "http://fixture.test/pages/index.html"}}, "navigate_site requires an HTTPS URL without credentials"},
      {json{{"url", "https://u:p@fixture.test/"}}, "navigate_site requires an HTTPS URL without credentials"},
      {json{{"url", "https://elsewhere.test/"}}, "no installed site skill matches navigation URL: https://elsewhere.test/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { call_tool(navigate, c.input); }), c.message) << c.input;
  }
  const SelectedSources none = std::make_shared<const std::set<std::string, std::less<>>>();
  NavigateSiteTool unselected(page_, none);
  EXPECT_EQ(error_of([&] { call_tool(unselected, json{{"url", "https://fixture.test/pages/index.html"}}); }),
            "platform fixture is not selected for this task; ask the user to change the source selection");
  EXPECT_EQ(current_url(), "about:blank");

  // read_site_skills on a page without skills is no error, even with nothing selected.
  ReadSiteSkillsTool read(page_, none);
  EXPECT_EQ(json::parse(agent::join_paragraphs(call_tool(read, json::object()))),
            (json{{"skills", json::array()}, {"url", "about:blank"}}));
}

TEST_F(SiteBrowserTest, NavigateSiteReportsTheSkillsOfTheFinalPage) {
  const SelectedSources selected =
      std::make_shared<const std::set<std::string, std::less<>>>(std::set<std::string, std::less<>>{"fixture"});
  NavigateSiteTool navigate(page_, selected);
  const agent::ToolResult result = call_tool(navigate, json{{"url", "  https://fixture.test/pages/index.html "}});
  ASSERT_EQ(result.content.size(), 1u);
  const std::string text = agent::join_paragraphs(result);
  const json report = json::parse(text);
  EXPECT_EQ(text, report.dump(2));
  EXPECT_EQ(report.at("url"), "https://fixture.test/pages/index.html");
  ASSERT_EQ(report.at("skills").size(), 1u);
  const json& view = report.at("skills")[0];
  EXPECT_EQ(view.at("id"), "fixture");
  EXPECT_EQ(view.at("knowledge")[0].at("path"), "knowledge.md");
  EXPECT_EQ(view.at("knowledge")[0].at("content"), fs::read_file(fixture_package_dir() / "knowledge.md"));
  EXPECT_EQ(view.at("browserTools").at("clickSteps").at("action"), true);
  EXPECT_FALSE(view.at("browserTools").at("listItems").contains("action"));

  EXPECT_EQ(error_of([&] { call_tool(navigate, json{{"url", "https://fixture.test/leave"}}); }),
            "navigation left the declared site-skill domains: \"https://elsewhere.test/pages/index.html\"");
  EXPECT_EQ(current_url(), "https://elsewhere.test/pages/index.html");
}

TEST_F(SiteBrowserTest, RunnerSnapshotsAndClearsItsTarget) {
  testing::TempDir runs;
  testing::ScopedEnv runs_env("NORVA_RUNS_DIR", runs.path().string());
  open_fixture();

  class PageTool : public agent::AgentTool {
   public:
    PageTool(std::shared_ptr<cdp::PageSession> page, std::function<void()> after) : page_(std::move(page)), after_(std::move(after)) {}
    std::string name() const override { return "page_state"; }
    std::string description() const override { return "reads the page"; }
    json input_schema() const override { return {{"type", "object"}}; }
    bool works_without_browser() const override { return false; }
    agent::ToolResult call(json, const agent::ToolContext&) override {
      const json items = call_site_browser_tool(*page_, "fixture", "listItems", std::nullopt, kNoStop);
      after_();
      return agent::ToolResult::text(items.dump());
    }

   private:
    std::shared_ptr<cdp::PageSession> page_;
    std::function<void()> after_;
  };

  SiteToolRunRequest failing;
  failing.page = page_;
  failing.tools = {std::make_shared<PageTool>(page_, [] { throw Error("tool failed"); })};
  failing.site = "fixture";
  failing.subcommand = "page_state";
  failing.tool = "page_state";
  failing.debug_snapshots = true;
  EXPECT_EQ(error_of([&] { run_site_tool(failing, kNoStop); }), "tool failed");
  EXPECT_EQ(page_->debug_snapshot_dir(), nullptr);
  const auto dir = stdfs::directory_iterator(runs.path())->path();
  EXPECT_TRUE(stdfs::exists(dir / "snapshots" / "index.jsonl"));

  // Cancelled mid-call: the record stays "interrupted" and the page records nothing more.
  std::stop_source stop;
  SiteToolRunRequest cancelled = failing;
  cancelled.tools = {std::make_shared<PageTool>(page_, [&] {
    stop.request_stop();
    throw Cancelled("cancelled");
  })};
  EXPECT_THROW(run_site_tool(cancelled, stop.get_token()), Cancelled);
  EXPECT_EQ(page_->debug_snapshot_dir(), nullptr);
}

}  // namespace
}  // namespace norva::sites
