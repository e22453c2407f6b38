#include "sites/browser_script/script_runner.h"

#include <thread>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "agent/tools/tool_locks.h"
#include "cdp/browser_connection.h"
#include "sites/browser_script/browser_script_tool.h"
#include "sites/browser_script/local_override_tool.h"
#include "sites/browser_script/override_store.h"
#include "cdp/page_session.h"
#include "cdp/raw_cdp_client.h"
#include "testing/chromium.h"
#include "testing/error_text.h"
#include "testing/fixture_server.h"
#include "testing/test_env.h"
#include "util/config.h"
#include "util/stop.h"
#include "util/sync.h"
#include "util/fs.h"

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
    client_ = cdp::RawCdpClient::connect(browser_->ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
    page_ = open_tab();
    page_->navigate(kSiteUrl, std::chrono::seconds(30), kNoStop);
  }

  std::shared_ptr<cdp::PageSession> open_tab() {
    const std::string target_id = client_->call("Target.createTarget", {{"url", "about:blank"}}, kNoStop).at("targetId");
    const std::string session_id =
        client_->call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, kNoStop).at("sessionId");
    connection_.register_page(target_id, cdp::RegisteredPage{target_id, nullptr});
    return cdp::PageSession::create(connection_, target_id, session_id, *client_, cdp::RemoteBrowser::No,
                                    cdp::BackgroundTab::No);
  }

  json run(const std::string& script, json input = json::object(), std::uint64_t timeout_ms = 15000) {
    return run_browser_script("xhs", page_, script, input, timeout_ms, kNoStop);
  }

  std::string run_error(const std::string& script, json input = json::object(), std::uint64_t timeout_ms = 15000) {
    return testing::error_of([&] { run(script, std::move(input), timeout_ms); });
  }

  // Targets of every kind and browser contexts: a run must leave both as it found them.
  std::pair<std::size_t, std::size_t> browser_counts() const {
    return {client_->call("Target.getTargets", nlohmann::json::object(), kNoStop).at("targetInfos").size(),
            client_->call("Target.getBrowserContexts", nlohmann::json::object(), kNoStop).at("browserContextIds").size()};
  }

  // True once the site tab evaluates again (within 15 s).
  bool eventually_answers() const {
    const Deadline deadline = Deadline::in(std::chrono::seconds(15));
    while (!deadline.expired()) {
      try {
        if (page_->evaluate_with_timeout("1 + 1", std::chrono::seconds(2), kNoStop) == 2) return true;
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
        if (site_url() == url && page_->wait_for_ready_state("interactive", std::chrono::seconds(2), kNoStop)) return true;
      } catch (const Error&) {
      }
      sleep_for(std::chrono::milliseconds(100), {});
    }
    return false;
  }

  std::string site_url() const { return cdp::PageSession::current_url(page_->client(kNoStop), kNoStop); }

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
  page_->navigate(kSiteUrl, std::chrono::seconds(30), kNoStop);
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
  page_->navigate("https://elsewhere.test/xhs/bridge.html", std::chrono::seconds(30), kNoStop);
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

TEST_F(ScriptRunnerBrowserTest, WorkersAndFramesOfTheScriptReachNoHostEither) {
  const json result = run(R"(
    const source = `fetch("https://www.xiaohongshu.com/probe-worker")
      .then(() => postMessage("reached"), () => postMessage("blocked"));`;
    const worker = new Worker(URL.createObjectURL(new Blob([source], { type: "text/javascript" })));
    const fromWorker = await new Promise((resolve) => {
      worker.onmessage = (event) => resolve(event.data);
      worker.onerror = () => resolve("worker failed to start");
      setTimeout(() => resolve("no answer"), 5000);
    });
    const frame = document.createElement("iframe");
    frame.src = "https://www.xiaohongshu.com/probe-frame";
    document.body.appendChild(frame);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    return { fromWorker };
  )");
  EXPECT_NE(result.at("fromWorker"), "reached");
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.path.find("/probe"), std::string::npos) << request.path;
  }
}

TEST_F(ScriptRunnerBrowserTest, PageScriptsSendOnlyToTheSite) {
  // On the site: allowed, with the site's cookies as before.
  EXPECT_EQ(run(R"(return await norva.evaluate(
    () => fetch("/xhs/bridge.html", { credentials: "include" }).then((r) => r.status));)"), 200);
  // Anywhere else: refused in the browser, with the off-list text, whether or
  // not the page script catches the failure itself.
  for (const std::string script : {
           R"(return await norva.evaluate(() =>
                fetch("https://elsewhere.test/probe-offsite", { credentials: "include" }).then((r) => r.status));)",
           R"(return await norva.evaluate(() =>
                fetch("https://elsewhere.test/probe-offsite", { method: "POST", body: document.cookie })
                  .then(() => "sent", () => "caught"));)",
       }) {
    EXPECT_EQ(run_error(script),
              "browser-script request must stay on the configured xhs site: https://elsewhere.test/probe-offsite");
  }
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.path.find("/probe"), std::string::npos) << request.path;
  }
  // The site tab's own requests go out as before once the script is done.
  EXPECT_EQ(page_->evaluate("fetch('https://elsewhere.test/xhs/bridge.html', {mode: 'no-cors'}).then(() => 'sent')", kNoStop),
            "sent");
}

TEST_F(ScriptRunnerBrowserTest, NeverSettlingScriptTimesOut) {
  const auto before = browser_counts();
  EXPECT_EQ(run_error("await new Promise(() => {});", json::object(), 200), "browser script timed out after 200ms");
  EXPECT_EQ(browser_counts(), before);
}

// Busy loops outlast every default command deadline (lowered from 30 s to 2
// here); the run still ends with its own time-out and the browser socket stays
// usable for every tab.
TEST_F(ScriptRunnerBrowserTest, BusyControlTabTimesOutAndLeavesTheSocketHealthy) {
  const cdp::CommandDeadlinesForTesting lowered(std::chrono::seconds(2));
  const auto other = open_tab();
  EXPECT_EQ(run_error("while (true) {}", json::object(), 3500), "browser script timed out after 3500ms");
  EXPECT_EQ(other->evaluate_without_snapshot("6 * 7", kNoStop), 42);
  EXPECT_FALSE(client_->is_unhealthy());
}

TEST_F(ScriptRunnerBrowserTest, BusyPageScriptTimesOutAndLeavesTheSocketHealthy) {
  const cdp::CommandDeadlinesForTesting lowered(std::chrono::seconds(2));
  const auto other = open_tab();
  EXPECT_EQ(run_error("await norva.evaluate('while (true) {}'); return 1;", json::object(), 3500),
            "browser script timed out after 3500ms");
  EXPECT_EQ(other->evaluate_without_snapshot("6 * 7", kNoStop), 42);
  // The page script was stopped: the site tab answers again.
  EXPECT_TRUE(eventually_answers());
  EXPECT_FALSE(client_->is_unhealthy());
}

TEST_F(ScriptRunnerBrowserTest, WaitIsCappedAtThirtySeconds) {
  static_assert(BrowserScriptLimits{}.max_wait_ms == 30000);
  // A run with a tighter cap shows the cut without sitting out the real one.
  EXPECT_EQ(run_browser_script("xhs", page_, "return await norva.wait(45000);", json::object(), 15000, {},
                               BrowserScriptLimits{.max_wait_ms = 700}),
            (json{{"ok", true}, {"waited_ms", 700}}));
  EXPECT_EQ(run("return [await norva.wait(-5), await norva.wait(0)];"),
            (json{{{"ok", true}, {"waited_ms", 250}}, {{"ok", true}, {"waited_ms", 0}}}));
}


// ---- the tools ----

// A built-in site tool whose answer the test decides.
class ScriptedSiteTool : public agent::AgentTool {
 public:
  ScriptedSiteTool(std::string name, std::function<agent::ToolResult(const json&)> answer)
      : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "test tool"; }
  json input_schema() const override { return {{"type", "object"}}; }
  bool works_without_browser() const override { return false; }
  agent::ToolResult call(json input, const agent::ToolContext&) override {
    ++calls;
    return answer_(input);
  }
  int calls = 0;

 private:
  std::string name_;
  std::function<agent::ToolResult(const json&)> answer_;
};

json scripted_note() {
  return {{"ok", true}, {"note_id", "n1"}, {"url", "https://www.xiaohongshu.com/explore/n1"}, {"title", "t"}};
}

class OverrideToolBrowserTest : public ScriptRunnerBrowserTest {
 protected:
  json call(agent::AgentTool& tool, json input) {
    const agent::ToolResult result = tool.call(std::move(input), agent::ToolContext("run", run_dir_.path()));
    return json::parse(std::get<agent::TextBlock>(result.content.front()).text);
  }

  // Activates `script` for xhs.search, then rewrites the record with `patch`.
  void install(const std::string& script, json patch = json::object()) {
    const OverrideStore store(root_.path());
    const auto dir = store.ensure_dir("xhs", "search");
    const auto candidate = dir / "versions" / candidate_file_name("search");
    write_file_atomically(candidate, script);
    auto [record, path] = store.activate("xhs", "search", candidate, kSiteUrl, 15000);
    if (!patch.empty()) {
      json text = override_to_json(record);
      text.update(patch);
      store.write_metadata(override_from_json(text), "active");
    }
  }

  std::optional<ActiveOverride> newest_record() const {
    const auto path = OverrideStore::latest_metadata_path(root_.path() / "xhs" / "search");
    if (!path) return std::nullopt;
    return override_from_json(json::parse(fs::read_file(*path)));
  }

  static std::optional<ActiveOverride> newest_record_in(const std::filesystem::path& root) {
    const auto path = OverrideStore::latest_metadata_path(root / "xhs" / "search");
    if (!path) return std::nullopt;
    return override_from_json(json::parse(fs::read_file(*path)));
  }

  testing::TempDir root_;
  testing::TempDir run_dir_;
};

TEST_F(OverrideToolBrowserTest, OverrideRunsFallsBackAndRetires) {
  const json input = {{"query", "tea"}};
  const std::string valid = "return { ok: true, query: input.query, notes: [" + scripted_note().dump() + "] };";
  const auto builtin_valid = [](const json&) {
    return agent::tool_result_json({{"ok", true}, {"query", "tea"}, {"notes", {scripted_note()}}, {"builtin", true}});
  };
  const auto builtin_selector_error = [](const json&) -> agent::ToolResult {
    throw Error("selector .feeds-container matched nothing");
  };
  int diagnoses = 0;
  std::optional<std::string> blocked_after;  // the diagnosis from its second call on
  const SiteDiagnosis diagnosis = [&](const std::string&, const std::shared_ptr<cdp::PageSession>&,
                                      std::stop_token) -> std::optional<std::string> {
    return ++diagnoses >= 2 ? blocked_after : std::nullopt;
  };
  const struct {
    const char* name;
    std::string script;
    json patch;
    std::function<agent::ToolResult(const json&)> builtin;
    std::optional<std::string> blocked_after;
    std::function<void(const json&, const std::optional<ActiveOverride>&)> check;
  } kCases[] = {
      {"override serves the call", valid, json::object(), builtin_valid, std::nullopt,
       [](const json& out, const std::optional<ActiveOverride>& record) {
         EXPECT_EQ(out.at("_norva_local_override").at("host_enrichment"), "not_run");
         EXPECT_EQ(record->status, OverrideStatus::Active);
       }},
      {"failing override, working built-in", "throw new Error('no cards');", json::object(), builtin_valid,
       std::nullopt,
       [](const json& out, const std::optional<ActiveOverride>& record) {
         EXPECT_EQ(out.at("builtin"), true);
         EXPECT_EQ(record->status, OverrideStatus::Stale);
         EXPECT_EQ(record->status_reason, "override_failed_builtin_succeeded");
       }},
      {"contract changed", valid, {{"tool_contract_version", 7}}, builtin_valid, std::nullopt,
       [](const json& out, const std::optional<ActiveOverride>& record) {
         EXPECT_EQ(out.at("builtin"), true);
         EXPECT_EQ(record->status, OverrideStatus::Quarantined);
         EXPECT_EQ(record->status_reason, "tool_contract_changed_from_7_to_1");
       }},
      {"upgrade, built-in works", valid, {{"validated_with_version", "0.1.0"}}, builtin_valid, std::nullopt,
       [](const json& out, const std::optional<ActiveOverride>& record) {
         EXPECT_EQ(out.at("builtin"), true);
         EXPECT_EQ(record->status_reason, "builtin_succeeded_after_version_change");
       }},
      {"upgrade, built-in broken, override works", valid, {{"validated_with_version", "0.1.0"}},
       builtin_selector_error, std::nullopt,
       [](const json& out, const std::optional<ActiveOverride>& record) {
         EXPECT_EQ(out.at("_norva_local_override").at("builtin_attempt").at("summary"),
                   "selector .feeds-container matched nothing");
         EXPECT_EQ(record->status, OverrideStatus::Active);
         EXPECT_EQ(record->validated_with_version, app_version());
         EXPECT_EQ(record->status_reason, "override_revalidated_after_builtin_failure");
       }},
      {"upgrade, both broken", "return { ok: false };", {{"validated_with_version", "0.1.0"}},
       builtin_selector_error, std::nullopt,
       [](const json& out, const std::optional<ActiveOverride>& record) {
         EXPECT_EQ(out.at("error"),
                   "built-in canary failed: selector .feeds-container matched nothing; previous override also "
                   "failed: xhs.search override must explicitly return ok:true");
         EXPECT_EQ(out.at("reason"), "local_override_result_failed");
         EXPECT_EQ(record->status, OverrideStatus::Quarantined);
       }},
      {"page blocked while the override ran", valid, json::object(), builtin_valid, "login_required",
       [](const json& out, const std::optional<ActiveOverride>& record) {
         EXPECT_EQ(out.at("failure").at("phase"), "local_override_execution");
         EXPECT_EQ(out.at("reason"), "login_required");
         EXPECT_EQ(record->status, OverrideStatus::Active);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_.path() / "xhs");
    install(c.script, c.patch);
    diagnoses = 0;
    blocked_after = c.blocked_after;
    auto inner = std::make_shared<ScriptedSiteTool>("search", c.builtin);
    LocalOverrideTool tool("xhs", root_.path(), page_, inner, diagnosis);
    const json out = call(tool, input);
    c.check(out, newest_record());
  }
}

TEST_F(OverrideToolBrowserTest, SaveAsActivatesAnOverrideTheWrappedToolThenUses) {
  testing::ScopedEnv home("NORVA_HOME", root_.path().string());
  auto search = std::make_shared<ScriptedSiteTool>(
      "search", [](const json&) { return agent::tool_result_json({{"ok", false}, {"reason", "search_failed"}}); });
  auto albums = std::make_shared<ScriptedSiteTool>("albums", [](const json&) { return agent::tool_result_json({}); });
  const SiteDiagnosis usable = [](const std::string&, const std::shared_ptr<cdp::PageSession>&, std::stop_token) {
    return std::optional<std::string>();
  };
  const auto tools = BrowserScriptTool::create("xhs", page_, {search, albums}, usable);
  ASSERT_EQ(tools.size(), 3u);
  agent::AgentTool& script_tool = *tools.back();
  EXPECT_EQ(script_tool.input_schema().at("properties").at("save_as").at("properties").at("tool").at("enum"),
            json::array({"search"}));

  // Without an override the built-in failure gains a repair hint.
  const json before = call(*tools.front(), {{"query", "tea"}});
  EXPECT_EQ(before.at("recovery").at("action"), "browser_script");

  const json refused = call(script_tool, {{"script", "return 1;"}, {"save_as", {{"tool", "albums"}}}});
  EXPECT_EQ(refused.at("reason"), "override_not_allowed");
  EXPECT_EQ(refused.at("allowed_tools"), json::array({"search"}));
  // A malformed save_as is ignored: the script just runs.
  for (const json& save_as : {json::object(), json{{"tool", "  "}}}) {
    const json plain = call(script_tool, {{"script", " return input; "}, {"save_as", save_as}});
    EXPECT_EQ(plain.at("result"), json::object());
    EXPECT_EQ(plain.at("saved"), nullptr);
  }
  const std::string script = "return { ok: true, query: input.query, notes: [" + scripted_note().dump() + "] };";
  const json saved =
      call(script_tool, {{"script", script}, {"input", {{"query", "tea"}}}, {"timeout_ms", 500000}, {"save_as", {{"tool", "search"}}}});
  ASSERT_EQ(saved.at("ok"), true) << saved.dump(2);
  EXPECT_EQ(saved.at("next_action"), "retry_the_original_tool_once");
  const std::filesystem::path candidate = saved.at("saved").at("path").get<std::string>();
  EXPECT_EQ(candidate.parent_path(), root_.path() / "tool-overrides" / "xhs" / "search" / "versions");
  ASSERT_TRUE(newest_record_in(root_.path() / "tool-overrides"));
  EXPECT_EQ(newest_record_in(root_.path() / "tool-overrides")->timeout_ms, 120000u);

  const json after = call(*tools.front(), {{"query", "tea"}});
  EXPECT_EQ(after.at("_norva_local_override").at("path"), candidate.string());
  EXPECT_EQ(search->calls, 1);

  // A call that finds the override waits while a save holds the pair's lock.
  auto held = agent::override_lock("xhs", "search")->lock(Deadline::never(), kNoStop);
  std::atomic<bool> finished = false;
  std::jthread waiting([&] {
    call(*tools.front(), {{"query", "tea"}});
    finished = true;
  });
  sleep_for(std::chrono::milliseconds(500), {});
  EXPECT_FALSE(finished.load());
  held.reset();
  waiting.join();
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace norva::sites::browser_script
