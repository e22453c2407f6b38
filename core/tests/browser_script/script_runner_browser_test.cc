#include "sites/browser_script/script_runner.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "cdp/browser_connection.h"
#include "cdp/page_session.h"
#include "cdp/raw_cdp_client.h"
#include "testing/chromium.h"
#include "testing/error_text.h"
#include "testing/fixture_server.h"
#include "testing/test_env.h"
#include "util/config.h"
#include "util/sync.h"

namespace norva::sites::browser_script {
namespace {

using nlohmann::json;

// A real Chromium whose only resolvable names are the site's host and one other
// host, both served by the loopback HTTPS fixture server; the site tab shows
// the bridge fixture page.
class ScriptRunnerBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    config_set_value("browser.action_speeds.other", "instant");
    server_.mount("/xhs", std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "xhs");
    server_.route("GET", "/leave", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("https://elsewhere.test/xhs/bridge.html");
    });
    testing::ChromiumOptions options;
    options.extra_args.push_back(fmt::format(
        "--host-resolver-rules=MAP www.xiaohongshu.com 127.0.0.1:{0},MAP elsewhere.test 127.0.0.1:{0},"
        "MAP * ~NOTFOUND",
        server_.port()));
    browser_ = std::make_unique<testing::ChromiumBrowser>(options);
    client_ = cdp::RawCdpClient::connect(browser_->ws_url());
    page_ = open_tab();
    page_->navigate(kSiteUrl, 30.0);
  }

  std::shared_ptr<cdp::PageSession> open_tab() {
    const std::string target_id = client_->call("Target.createTarget", {{"url", "about:blank"}}).at("targetId");
    const std::string session_id =
        client_->call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}).at("sessionId");
    connection_.register_page(target_id, cdp::RegisteredPage{target_id, nullptr});
    return cdp::PageSession::create(connection_, target_id, session_id, *client_, cdp::RemoteBrowser::No,
                                    cdp::BackgroundTab::No);
  }

  json run(const std::string& script, json input = json::object(), std::uint64_t timeout_ms = 15000) {
    return run_browser_script("xhs", page_, script, input, timeout_ms);
  }

  std::string run_error(const std::string& script, json input = json::object(), std::uint64_t timeout_ms = 15000) {
    return testing::error_of([&] { run(script, std::move(input), timeout_ms); });
  }

  // Targets of every kind and browser contexts: a run must leave both as it found them.
  std::pair<std::size_t, std::size_t> browser_counts() const {
    return {client_->call("Target.getTargets").at("targetInfos").size(),
            client_->call("Target.getBrowserContexts").at("browserContextIds").size()};
  }

  // True once the site tab evaluates again (within 15 s).
  bool eventually_answers() const {
    const Deadline deadline = Deadline::in(std::chrono::seconds(15));
    while (!deadline.expired()) {
      try {
        if (page_->evaluate_with_timeout("1 + 1", std::chrono::seconds(2)) == 2) return true;
      } catch (const Error&) {
      }
      sleep_for(std::chrono::milliseconds(100), {});
    }
    return false;
  }

  // True once the site tab's current entry is `url` and its document is ready (within 15 s).
  bool eventually_on(const std::string& url) const {
    const Deadline deadline = Deadline::in(std::chrono::seconds(15));
    while (!deadline.expired()) {
      try {
        if (site_url() == url && page_->wait_for_ready_state("interactive", 2.0)) return true;
      } catch (const Error&) {
      }
      sleep_for(std::chrono::milliseconds(100), {});
    }
    return false;
  }

  std::string site_url() const { return cdp::PageSession::current_url(page_->client()); }

  static constexpr const char* kSiteUrl = "https://www.xiaohongshu.com/xhs/bridge.html";
  testing::TempHome home_;
  testing::FixtureServer server_{testing::Tls::Yes};
  std::unique_ptr<testing::ChromiumBrowser> browser_;
  std::optional<cdp::RawCdpClient> client_;
  cdp::BrowserConnection connection_;
  std::shared_ptr<cdp::PageSession> page_;
};

TEST_F(ScriptRunnerBrowserTest, OutcomesOfScriptsLeaveNoTabBehind) {
  const auto before = browser_counts();
  const std::string filler = "return 7; //";
  std::string exact = filler + std::string(kMaxBrowserScriptBytes - filler.size(), 'x');
  const struct {
    const char* name;
    std::string script;
    std::optional<json> value;
    std::string error;
  } kCases[] = {
      {"value", "return { echoed: input.word, n: 1 };", json{{"echoed", "hi"}, {"n", 1}}, ""},
      {"null", "return null;", json(nullptr), ""},
      {"undefined", "return undefined;", std::nullopt, "browser script must return a JSON-serializable value"},
      {"thrown string", "throw 'plain failure';", std::nullopt, "plain failure"},
      {"error marker", "return { __norva_browser_error__: 'marked' };", std::nullopt, "marked"},
      {"exactly the limit", exact, json(7), ""},
      {"one byte over", exact + "x", std::nullopt, "browser script is too large: 524289 bytes (maximum 524288)"},
      {"blank", " \n\t ", std::nullopt, "browser_script requires non-empty JavaScript"},
      {"evaluate with a number", "return await norva.evaluate(5);", std::nullopt,
       "norva.evaluate expects a non-empty JavaScript string or function"},
      {"evaluate with a native function", "return await norva.evaluate(Math.max);", std::nullopt,
       "norva.evaluate received a function that cannot run in the target page"},
      {"failed request caught", "try { await norva.click('#missing'); } catch (e) { return e.message; }",
       json("selector matched no visible element: #missing"), ""},
      {"waitFor", "return await norva.waitFor(() => document.title, { timeout_ms: 2000 });", json("Bridge fixture"),
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.value) {
      EXPECT_EQ(run(c.script, json{{"word", "hi"}}), *c.value);
    } else {
      EXPECT_EQ(run_error(c.script), c.error);
    }
    EXPECT_EQ(browser_counts(), before);
  }
}

TEST_F(ScriptRunnerBrowserTest, BridgeActsOnTheSiteTabWithTrustedInput) {
  const json result = run(R"(
    const seen = await norva.evaluate(() => ({ title: document.title, secret: typeof window.pageSecret }));
    const fromText = await norva.evaluate("return input.a + 1;", { a: 41 });
    await norva.click("#go");
    const typed = await norva.type("#field", "héllo");
    const state = await norva.evaluate(() => ({
      log: document.getElementById("log").textContent,
      value: document.getElementById("field").value,
    }));
    const errors = [];
    for (const [selector, text] of [["#plain", "x"], ["#focusable", "x"], ["#hidden", "x"]]) {
      try { await norva.type(selector, text); } catch (e) { errors.push(e.message); }
    }
    const info = await norva.pageInfo();
    return { seen, fromText, typed, state, errors, url: info.url };
  )");
  EXPECT_EQ(result.at("seen"), (json{{"title", "Bridge fixture"}, {"secret", "undefined"}}));
  EXPECT_EQ(result.at("fromText"), 42);
  EXPECT_EQ(result.at("typed"), (json{{"ok", true}, {"selector", "#field"}, {"text_length", 5}}));
  EXPECT_EQ(result.at("state").at("value"), "héllo");
  const std::string log = result.at("state").at("log");
  EXPECT_NE(log.find("click:true;"), std::string::npos) << log;
  EXPECT_NE(log.find("key:true;"), std::string::npos) << log;
  EXPECT_EQ(log.find(":false"), std::string::npos) << log;
  EXPECT_EQ(result.at("errors"), (json{"focus moved away from the located type target",
                                       "located type target is not editable: DIV",
                                       "selector matched no visible element: #hidden"}));
  EXPECT_EQ(result.at("url"), kSiteUrl);
}

TEST_F(ScriptRunnerBrowserTest, NavigationStaysOnTheSite) {
  const json result = run(R"(
    const out = {};
    try { await norva.navigate("https://elsewhere.test/xhs/bridge.html"); } catch (e) { out.offsite = e.message; }
    try { await norva.navigate("http://www.xiaohongshu.com/xhs/bridge.html"); } catch (e) { out.plain = e.message; }
    const moved = await norva.navigate("https://www.xiaohongshu.com/xhs/rate_limited.html");
    out.moved = moved.url;
    return out;
  )");
  EXPECT_EQ(result.at("offsite"), "browser-script navigation must stay on the configured xhs site");
  EXPECT_EQ(result.at("plain"), "browser-script navigation must stay on the configured xhs site");
  EXPECT_EQ(result.at("moved"), "https://www.xiaohongshu.com/xhs/rate_limited.html");

  // A redirect off the site fails the request's post-check; the monitor then
  // brings the tab back and the run fails with the blocked address.
  page_->navigate(kSiteUrl, 30.0);
  ASSERT_TRUE(eventually_on(kSiteUrl));
  const std::string error = run_error(R"(
    try { await norva.navigate("https://www.xiaohongshu.com/leave"); } catch (e) { return e.message; }
    return "navigated";
  )");
  EXPECT_EQ(error,
            "browser_script blocked navigation outside the configured site and restored the original page: "
            "https://elsewhere.test/xhs/bridge.html");
}

TEST_F(ScriptRunnerBrowserTest, OffSiteNavigationIsUndoneAndReported) {
  const std::string error = run_error(R"(
    await norva.click("#away");
    await norva.wait(1500);
    return "done";
  )");
  EXPECT_EQ(error,
            "browser_script blocked navigation outside the configured site and restored the original page: "
            "https://elsewhere.test/xhs/bridge.html");
  EXPECT_TRUE(eventually_on(kSiteUrl));

  // A tab that is off the site refuses to run a script at all.
  page_->navigate("https://elsewhere.test/xhs/bridge.html", 30.0);
  EXPECT_EQ(run_error("return 1;"),
            "browser_script refused page outside the configured xhs site: https://elsewhere.test/xhs/bridge.html");
}

TEST_F(ScriptRunnerBrowserTest, ScriptsReachNoHostThemselves) {
  const json result = run(R"(
    const out = {};
    try { await fetch("https://www.xiaohongshu.com/probe-fetch"); out.fetch = "reached"; }
    catch (e) { out.fetch = "blocked"; }
    await new Promise((resolve) => {
      const image = new Image();
      image.onload = image.onerror = resolve;
      image.src = "https://www.xiaohongshu.com/probe-image";
    });
    navigator.sendBeacon("https://www.xiaohongshu.com/probe-beacon", "x");
    await new Promise((resolve) => setTimeout(resolve, 500));
    return out;
  )");
  EXPECT_EQ(result.at("fetch"), "blocked");
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.path.find("/probe"), std::string::npos) << request.path;
  }
}

TEST_F(ScriptRunnerBrowserTest, NeverSettlingScriptTimesOut) {
  const auto before = browser_counts();
  EXPECT_EQ(run_error("await new Promise(() => {});", json::object(), 200), "browser script timed out after 200ms");
  EXPECT_EQ(browser_counts(), before);
}

// Busy loops outlast every default command deadline; the run still ends with
// its own time-out and the browser socket stays usable for every tab.
TEST_F(ScriptRunnerBrowserTest, BusyControlTabTimesOutAndLeavesTheSocketHealthy) {
  const auto other = open_tab();
  EXPECT_EQ(run_error("while (true) {}", json::object(), 31000), "browser script timed out after 31000ms");
  EXPECT_EQ(other->evaluate_without_snapshot("6 * 7"), 42);
  EXPECT_FALSE(client_->is_unhealthy());
}

TEST_F(ScriptRunnerBrowserTest, BusyPageScriptTimesOutAndLeavesTheSocketHealthy) {
  const auto other = open_tab();
  EXPECT_EQ(run_error("await norva.evaluate('while (true) {}'); return 1;", json::object(), 31000),
            "browser script timed out after 31000ms");
  EXPECT_EQ(other->evaluate_without_snapshot("6 * 7"), 42);
  // The page script was stopped: the site tab answers again.
  EXPECT_TRUE(eventually_answers());
  EXPECT_FALSE(client_->is_unhealthy());
}

TEST_F(ScriptRunnerBrowserTest, WaitIsCappedAtThirtySeconds) {
  EXPECT_EQ(run("return await norva.wait(45000);", json::object(), 40000), (json{{"ok", true}, {"waited_ms", 30000}}));
  EXPECT_EQ(run("return [await norva.wait(-5), await norva.wait(0)];"),
            (json{{{"ok", true}, {"waited_ms", 250}}, {{"ok", true}, {"waited_ms", 0}}}));
}

}  // namespace
}  // namespace norva::sites::browser_script
