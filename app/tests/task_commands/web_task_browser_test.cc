#include <gtest/gtest.h>

#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/chromium.h"
#include "testing/fixture_server.h"
#include "testing/norva_app.h"
#include "testing/scripted_llm_server.h"
#include "util/fs.h"

namespace norva {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using testing::ScriptedLlmServer;
using namespace std::chrono_literals;

constexpr auto kWebRunTimeout = 90s;
constexpr const char* kPageSentence = "The harbour light at Kettleness was relit on 3 March 1921 by Ada Thorne.";

// A web task through the application: `norva_web_fixture_app` (norva with
// the tests' public-web policy: names under .example stand for a public
// address, and connections to the site server's loopback port count as
// public) driving its own headless Chromium, which sends every name to
// 127.0.0.1. The secret server is loopback and stays private to the policy.
class WebTaskTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    secret_.route("GET", "/secret", 200, "text/html", "<html><body><p>PRIVATE LOOPBACK TEXT</p></body></html>");
    site_.route("GET", "/article", 200, "text/html",
                std::string("<html><head><title>Harbour lights</title></head><body><h1>Harbour lights</h1><p>") +
                    kPageSentence + "</p></body></html>");
    const std::string secret = secret_.url("/secret");
    site_.route("GET", "/moved", [secret](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(secret, 302);
    });
    chromium_.emplace();
    testing::NorvaApp::Options options;
    options.binary = testing::norva_app_binary().parent_path() / "norva_web_fixture_app";
    options.env = {{"NORVA_CDP_URL", "http://127.0.0.1:" + std::to_string(chromium_->port())},
                   {"NORVA_KIMI_BASE_URL", model_.base_url()},
                   {"KIMI_API_KEY", "sk-test-e2e-0123456789abcdef"},
                   {"NORVA_TEST_PUBLIC_PORTS", std::to_string(site_.port())}};
    app_.emplace(std::move(options));
  }

  std::string site_url(const std::string& path) const {
    return "http://news.example:" + std::to_string(site_.port()) + path;
  }

  std::string start(const std::string& text) {
    const json sources = json::array({GetParam()});
    const auto reply = app_->invoke("agent_task_start", {{"task", text}, {"sites", sources}, {"provider", "kimi"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json().value("task_id", "");
  }

  // The task once it ended, or its last state at the time-out.
  json wait_done(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + kWebRunTimeout;
    json task;
    do {
      task = app_->invoke("agent_task_get", {{"taskId", id}}).json();
      const std::string status = task.value("status", "");
      if (status != "queued" && status != "running") return task;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return task;
  }

  // The tool names of the run's call records, in call order.
  static std::vector<std::string> recorded_tools(const stdfs::path& run_dir) {
    std::vector<stdfs::path> folders;
    for (const auto& entry : stdfs::directory_iterator(run_dir / "tools")) folders.push_back(entry.path());
    std::sort(folders.begin(), folders.end());
    std::vector<std::string> names;
    for (const auto& folder : folders) {
      names.push_back(json::parse(fs::read_file(folder / "tool.json")).at("tool").get<std::string>());
    }
    return names;
  }

  ScriptedLlmServer model_;
  testing::FixtureServer site_;
  testing::FixtureServer secret_;
  std::optional<testing::ChromiumBrowser> chromium_;
  std::optional<testing::NorvaApp> app_;
};

TEST_P(WebTaskTest, ReadsAPublicPageAndAnswersFromIt) {
  model_.push(ScriptedLlmServer::tool_calls_reply({{"call_nav", "web_navigate", {{"url", site_url("/article")}}},
                                                   {"call_read", "web_read", {{"wait_ms", 0}}}}));
  model_.push(ScriptedLlmServer::text_reply(std::string("From the page: ") + kPageSentence));
  const std::string id = start("when was the Kettleness harbour light relit?");
  const json done = wait_done(id);
  ASSERT_EQ(done.at("status"), "completed") << done.dump() << app_->stderr_text();
  EXPECT_NE(done.at("final_text").get<std::string>().find(kPageSentence), std::string::npos);

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request offers the web tools and carries the research notes.
  const std::string first = requests[0].body;
  for (const char* name : {"web_navigate", "web_read", "web_collect_links", "web_click", "web_type", "web_back"}) {
    EXPECT_NE(first.find(std::string("\"") + name + "\""), std::string::npos) << name;
  }
  EXPECT_NE(first.find("# Public Web research"), std::string::npos);
  if (std::string(GetParam()) == "auto") {
    EXPECT_NE(first.find("\"navigate_site\""), std::string::npos);
  }
  // The second carries the page's text as the read's result.
  EXPECT_NE(requests[1].body.find(kPageSentence), std::string::npos);
  EXPECT_EQ(recorded_tools(done.at("run_dir").get<std::string>()),
            (std::vector<std::string>{"web_navigate", "web_read"}));
  EXPECT_TRUE(secret_.requests().empty());
}

TEST_P(WebTaskTest, ARedirectToLoopbackIsRefusedBeforeItLeaves) {
  model_.push(ScriptedLlmServer::tool_calls_reply({{"call_nav", "web_navigate", {{"url", site_url("/moved")}}}}));
  model_.push(ScriptedLlmServer::text_reply("The page was blocked."));
  const std::string id = start("open the moved page");
  const json done = wait_done(id);
  ASSERT_EQ(done.at("status"), "completed") << done.dump() << app_->stderr_text();

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string second = requests[1].body;
  EXPECT_NE(second.find("blocked page " + secret_.url("/secret") +
                        ": private and local network addresses are blocked; the tab was reset to about:blank"),
            std::string::npos)
      << second;
  EXPECT_EQ(second.find("PRIVATE LOOPBACK TEXT"), std::string::npos);
  EXPECT_TRUE(secret_.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Sources, WebTaskTest, ::testing::Values("web", "auto"));

using WebTaskBrowserLossTest = WebTaskTest;

// The browser dies while the model thinks: the next browser tool finds it
// gone, recovery cannot bring it back, and the run summarises what it had.
// That answer is kept, but the task ends "interrupted", not "completed": it
// did not finish, and the person can continue it once the browser is back.
TEST_P(WebTaskBrowserLossTest, ARunCutShortByALostBrowserEndsInterrupted) {
  model_.push(ScriptedLlmServer::tool_calls_reply({{"call_nav", "web_navigate", {{"url", site_url("/article")}}}}));
  model_.push_held(ScriptedLlmServer::tool_calls_reply({{"call_read", "web_read", {{"wait_ms", 0}}}}));
  const std::string partial = "Partial: the article was opened but could not be read.";
  model_.push(ScriptedLlmServer::text_reply(partial));
  const std::string id = start("when was the Kettleness harbour light relit?");
  ASSERT_TRUE(model_.wait_for_requests(2, std::chrono::duration_cast<std::chrono::milliseconds>(kWebRunTimeout)));
  chromium_->kill();
  model_.release();

  const json done = wait_done(id);
  ASSERT_EQ(done.at("status"), "interrupted") << done.dump() << app_->stderr_text();
  EXPECT_EQ(done.at("final_text"), partial);
  EXPECT_EQ(done.at("partial"), true);
  EXPECT_FALSE(done.value("degraded_reason", "").empty()) << done.dump();
  const json run = json::parse(fs::read_file(stdfs::path(done.at("run_dir").get<std::string>()) / "run.json"));
  EXPECT_EQ(run.at("status"), "completed") << run.dump();
  EXPECT_EQ(run.at("degraded_reason"), done.at("degraded_reason"));
}

INSTANTIATE_TEST_SUITE_P(Sources, WebTaskBrowserLossTest, ::testing::Values("web"));

}  // namespace
}  // namespace norva
