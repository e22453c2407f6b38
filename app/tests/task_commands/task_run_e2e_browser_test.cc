#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent/runs/conversation.h"
#include "testing/chromium.h"
#include "testing/norva_app.h"
#include "testing/scripted_llm_server.h"
#include "util/fs.h"

namespace norva {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using testing::ScriptedLlmServer;
using namespace std::chrono_literals;

constexpr auto kRunTimeout = 60s;

// `norva --no-window` driving a headless Chromium of its own through
// NORVA_CDP_URL, with a scripted DeepSeek model, and a window's event stream.
class TaskRunE2eTest : public ::testing::Test {
 protected:
  // Over `home` when given (a restart), else a fresh one; the browser stays
  // the same across restarts.
  void start_app(std::vector<std::pair<std::string, std::string>> env = {},
                 std::optional<stdfs::path> home = std::nullopt) {
    if (!chromium_) chromium_.emplace();
    // A test's own endpoint wins.
    if (std::none_of(env.begin(), env.end(), [](const auto& entry) { return entry.first == "NORVA_CDP_URL"; })) {
      env.emplace_back("NORVA_CDP_URL", "http://127.0.0.1:" + std::to_string(chromium_->port()));
    }
    env.emplace_back("NORVA_DEEPSEEK_BASE_URL", model_.base_url());
    env.emplace_back("DEEPSEEK_API_KEY", "sk-e2e-test");
    env.emplace_back("NORVA_TELEMETRY", "on");
    app_.emplace(testing::NorvaApp::Options{.env = std::move(env), .home = std::move(home)});
    stream_.emplace(*app_);
    ASSERT_TRUE(stream_->wait_connected(10s));
  }

  std::string start_task(const std::string& text, const json& sites = json::array({"web"})) {
    const auto reply = app_->invoke("agent_task_start", {{"task", text}, {"sites", sites}, {"provider", "deepseek"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json().at("status"), "queued");
    return reply.json().at("task_id").get<std::string>();
  }

  // The live events of one task so far.
  std::vector<json> events_of(const std::string& task_id, const std::string& name = "agent_task:event") {
    std::vector<json> out;
    for (const auto& event : stream_->wait_for(name, 0, 0ms)) {
      json payload = json::parse(event.data);
      if (payload.value("task_id", "") == task_id) out.push_back(std::move(payload));
    }
    return out;
  }
  std::vector<std::string> kinds_of(const std::string& task_id) {
    std::vector<std::string> kinds;
    for (const auto& event : events_of(task_id)) kinds.push_back(event.at("kind"));
    return kinds;
  }
  // Waits until the task has had `count` events of `kind`.
  bool wait_kind(const std::string& task_id, const std::string& kind, std::size_t count = 1,
                 std::chrono::seconds timeout = kRunTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto kinds = kinds_of(task_id);
      if (static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind)) >= count) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }
  json task(const std::string& task_id) { return app_->invoke("agent_task_get", {{"taskId", task_id}}).json(); }

  // The browser's page targets.
  json browser_pages() {
    httplib::Client client("127.0.0.1", chromium_->port());
    const auto result = client.Get("/json/list");
    return result && result->status == 200 ? json::parse(result->body) : json::array();
  }
  std::optional<json> page_with_id(const std::string& target_id) {
    for (const auto& page : browser_pages()) {
      if (page.value("id", "") == target_id) return page;
    }
    return std::nullopt;
  }

  ScriptedLlmServer model_;
  std::optional<testing::ChromiumBrowser> chromium_;
  std::optional<testing::NorvaApp> app_;
  std::optional<testing::EventStreamReader> stream_;
};

TEST_F(TaskRunE2eTest, ATaskCompletesAndAReplyAddsASecondTurn) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push(ScriptedLlmServer::text_reply("Two cafés are open."));
  const std::string id = start_task("find coffee");
  ASSERT_TRUE(wait_kind(id, "completed")) << json(kinds_of(id)).dump();

  const auto events = events_of(id);
  std::vector<std::string> kinds;
  for (const auto& event : events) kinds.push_back(event.at("kind"));
  ASSERT_GE(kinds.size(), 6u);
  EXPECT_EQ((std::vector<std::string>(kinds.begin(), kinds.begin() + 4)),
            (std::vector<std::string>{"queued", "tab", "running", "started"}))
      << json(kinds).dump();
  EXPECT_EQ(kinds[kinds.size() - 2], "done");
  EXPECT_EQ(kinds.back(), "completed");
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "assistant"), kinds.end()) << json(kinds).dump();
  EXPECT_EQ(events[1].at("text"), "chrome tab marked as controlled by norva");
  EXPECT_EQ(events[2].at("text"), "task started");
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_GT(events[i].at("sequence").get<std::uint64_t>(), events[i - 1].at("sequence").get<std::uint64_t>());
  }
  const json done = task(id);
  EXPECT_EQ(done.at("status"), "completed");
  EXPECT_EQ(done.at("final_text"), "Two cafés are open.");
  const json timeline = app_->invoke("agent_task_events", {{"taskId", id}}).json();
  ASSERT_FALSE(timeline.empty());

  // The reply: a new turn that the model sees after the first one. Its
  // answer is held until the test lets it go, so a second reply meets the
  // turn still running.
  model_.push_held(ScriptedLlmServer::text_reply("Tea is served at both."));
  const auto reply = app_->invoke("agent_task_reply", {{"taskId", id}, {"message", "and tea?"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json().at("status"), "queued");
  EXPECT_EQ(reply.json().at("current_message"), "and tea?");
  const auto again = app_->invoke("agent_task_reply", {{"taskId", id}, {"message", "and cake?"}});
  EXPECT_EQ(again.json(), "task is still running — wait for it to finish before replying");
  model_.release();
  ASSERT_TRUE(wait_kind(id, "completed", 2)) << json(kinds_of(id)).dump();

  const auto after = events_of(id);
  const auto queued = std::find_if(after.begin(), after.end(), [](const json& e) { return e.at("text") == "reply queued"; });
  ASSERT_NE(queued, after.end());
  EXPECT_GT(queued->at("sequence").get<std::uint64_t>(), events.back().at("sequence").get<std::uint64_t>());

  const json second = task(id);
  EXPECT_EQ(second.at("final_text"), "Tea is served at both.");
  EXPECT_EQ(second.at("task"), "find coffee");
  const stdfs::path session(second.at("session_dir").get<std::string>());
  EXPECT_EQ(stdfs::path(second.at("run_dir").get<std::string>()).filename().string().rfind("turn-02_", 0), 0u);
  EXPECT_EQ(agent::load_conversation_session(session).runs.size(), 2u);
  ASSERT_EQ(model_.requests().size(), 2u);
  EXPECT_NE(model_.requests()[1].body.find("Two cafés are open."), std::string::npos);
}

// "auto" takes every site, including those whose tool modules this build
// lacks: the run goes on with the generic site tools.
TEST_F(TaskRunE2eTest, AnAutomaticTaskRunsWithTheToolsThisBuildHas) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push(ScriptedLlmServer::text_reply("Nothing new today."));
  const std::string id = start_task("what is new", json::array({"auto"}));
  ASSERT_TRUE(wait_kind(id, "completed")) << json(kinds_of(id)).dump();
  EXPECT_EQ(task(id).at("final_text"), "Nothing new today.");
  ASSERT_EQ(model_.requests().size(), 1u);
  EXPECT_NE(model_.requests()[0].body.find("run_site_browser_tool"), std::string::npos);
}

TEST_F(TaskRunE2eTest, CancellingARunningTaskStopsItAndClosesItsTab) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push_hang();
  const std::string id = start_task("find coffee");
  ASSERT_TRUE(wait_kind(id, "running"));
  ASSERT_TRUE(model_.wait_for_requests(1, kRunTimeout));
  const std::string target_id = task(id).at("target_id").get<std::string>();
  const auto page = page_with_id(target_id);
  ASSERT_TRUE(page.has_value()) << browser_pages().dump();
  EXPECT_EQ(page->at("title").get<std::string>().rfind("◼ norva · task:", 0), 0u) << page->dump();

  const auto reply = app_->invoke("agent_task_cancel", {{"taskId", id}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json().at("status"), "cancelled");
  ASSERT_TRUE(wait_kind(id, "cancelled"));
  for (int i = 0; i < 100 && page_with_id(target_id); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(page_with_id(target_id).has_value());

  const json cancelled = task(id);
  EXPECT_EQ(cancelled.at("status"), "cancelled");
  const stdfs::path run_dir(cancelled.at("run_dir").get<std::string>());
  std::string status;
  for (int i = 0; i < 100 && status != "cancelled"; ++i) {
    std::this_thread::sleep_for(100ms);
    status = json::parse(fs::read_file_if_exists(run_dir / "run.json").value_or("{}")).value("status", "");
  }
  EXPECT_EQ(status, "cancelled");
  std::this_thread::sleep_for(1s);  // nothing else arrives for the stopped run
  const auto kinds = kinds_of(id);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "cancelled"), 1) << json(kinds).dump();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "failed"), 0) << json(kinds).dump();
}

// norva killed while two runs have their tabs open: a start with a browser
// endpoint configured closes the tabs those runs left behind at once, before
// any task or connection; and a start that found no browser keeps them on
// record, so that they are still closed after a second crash.
TEST_F(TaskRunE2eTest, TheTabsOfRunsKilledWithNorvaCloseAsSoonAsABrowserAnswers) {
  NORVA_REQUIRE_CHROMIUM();
  testing::TempDir home;
  const auto kill_with_tabs_open = [&] {
    start_app({}, home.path());
    model_.push_hang();
    model_.push_hang();
    const std::vector<std::string> ids = {start_task("find coffee"), start_task("find tea")};
    EXPECT_TRUE(model_.wait_for_requests(2, kRunTimeout));
    std::vector<std::string> tabs;
    for (const std::string& id : ids) {
      EXPECT_TRUE(wait_kind(id, "running"));
      const json running = task(id);
      EXPECT_TRUE(running.contains("target_id")) << running.dump();
      tabs.push_back(running.value("target_id", ""));
      EXPECT_TRUE(page_with_id(tabs.back()).has_value()) << browser_pages().dump();
    }
    app_->stop(SIGKILL);
    stream_.reset();
    app_.reset();
    // Nothing of norva runs now; the browser keeps the tabs.
    for (const std::string& tab : tabs) EXPECT_TRUE(page_with_id(tab).has_value()) << tab;
    return std::make_pair(ids, tabs);
  };
  const auto any_left = [&](const std::vector<std::string>& tabs) {
    return std::any_of(tabs.begin(), tabs.end(), [&](const std::string& tab) { return page_with_id(tab).has_value(); });
  };
  const auto closed_within = [&](const std::vector<std::string>& tabs, std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (any_left(tabs) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    return !any_left(tabs);
  };

  const auto [ids, tabs] = kill_with_tabs_open();
  start_app({}, home.path());
  EXPECT_TRUE(closed_within(tabs, 5s)) << browser_pages().dump();
  for (const std::string& id : ids) EXPECT_EQ(task(id).at("status"), "interrupted");
  // Off the record once closed.
  const stdfs::path tabs_file = home.path() / ".norva" / "app" / "run_tabs.json";
  for (int i = 0; i < 50 && stdfs::exists(tabs_file); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stdfs::exists(tabs_file)) << fs::read_file_if_exists(tabs_file).value_or("");
  stream_.reset();
  app_.reset();

  // The second time no browser answers at the next start, which dies too.
  const auto [more_ids, more_tabs] = kill_with_tabs_open();
  start_app({{"NORVA_CDP_URL", "http://127.0.0.1:1"}}, home.path());
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(page_with_id(more_tabs[0]).has_value());
  app_->stop(SIGKILL);
  stream_.reset();
  app_.reset();
  start_app({}, home.path());
  EXPECT_TRUE(closed_within(more_tabs, 5s)) << browser_pages().dump();
}

TEST_F(TaskRunE2eTest, ARefusedModelKeyFailsTheTask) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push({{"error", {{"message", "Authentication Fails, Your api key is invalid"}, {"type", "authentication_error"}}}},
              401);
  const std::string id = start_task("find coffee");
  ASSERT_TRUE(wait_kind(id, "failed")) << json(kinds_of(id)).dump();
  const json failed = task(id);
  EXPECT_EQ(failed.at("status"), "failed");
  const std::string error = failed.at("error").get<std::string>();
  EXPECT_NE(error.find("401"), std::string::npos) << error;
  EXPECT_EQ(events_of(id).back().at("text"), error);
  const stdfs::path run_dir(failed.at("run_dir").get<std::string>());
  EXPECT_EQ(json::parse(fs::read_file(run_dir / "run.json")).at("status"), "failed");
}

TEST_F(TaskRunE2eTest, WithOneBrowserRunTheSecondTaskWaitsForTheFirst) {
  NORVA_REQUIRE_CHROMIUM();
  start_app({{"NORVA_MAX_BROWSER_RUNS", "1"}});
  model_.push_hang();
  const std::string first = start_task("find coffee");
  ASSERT_TRUE(wait_kind(first, "running"));
  ASSERT_TRUE(model_.wait_for_requests(1, kRunTimeout));

  model_.push(ScriptedLlmServer::text_reply("Tea houses listed."));
  const std::string second = start_task("find tea");
  std::this_thread::sleep_for(4s);  // a few 1.5 s waits
  EXPECT_EQ(task(second).at("status"), "queued");
  EXPECT_EQ(kinds_of(second), std::vector<std::string>{"queued"});

  ASSERT_EQ(app_->invoke("agent_task_cancel", {{"taskId", first}}).status, 200);
  ASSERT_TRUE(wait_kind(second, "completed")) << json(kinds_of(second)).dump();
  EXPECT_EQ(task(second).at("final_text"), "Tea houses listed.");
}

TEST_F(TaskRunE2eTest, ClosingTheTasksTabInterruptsIt) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push_hang();
  const std::string id = start_task("find coffee");
  ASSERT_TRUE(wait_kind(id, "running"));
  ASSERT_TRUE(model_.wait_for_requests(1, kRunTimeout));
  const std::string target_id = task(id).at("target_id").get<std::string>();
  httplib::Client client("127.0.0.1", chromium_->port());
  ASSERT_TRUE(client.Get("/json/close/" + target_id));

  ASSERT_TRUE(wait_kind(id, "interrupted")) << json(kinds_of(id)).dump();
  const json interrupted = task(id);
  EXPECT_EQ(interrupted.at("status"), "interrupted");
  EXPECT_EQ(interrupted.at("error"), "chrome tab was closed by user");
  const stdfs::path run_dir(interrupted.at("run_dir").get<std::string>());
  EXPECT_EQ(json::parse(fs::read_file(run_dir / "run.json")).at("status"), "interrupted");
  bool terminal = false;
  for (const auto& event : stream_->wait_for("cdp:recovery_changed", 1, 10s)) {
    const json payload = json::parse(event.data);
    terminal = terminal || (payload.at("status") == "terminal" && payload.at("kind") == "target_closed_by_user");
  }
  EXPECT_TRUE(terminal);
}

}  // namespace
}  // namespace norva
