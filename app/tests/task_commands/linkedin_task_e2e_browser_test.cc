#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/chromium.h"
#include "testing/fixture_server.h"
#include "testing/norva_app.h"
#include "testing/scripted_llm_server.h"
#include "util/fs.h"

namespace norva {
namespace {

using nlohmann::json;
using testing::ScriptedLlmServer;
using namespace std::chrono_literals;

constexpr auto kLinkedInRunTimeout = 90s;

// `norva --no-window` driving a headless Chromium of its own in which
// www.linkedin.com and its media host are the loopback HTTPS fixture server
// (a signed-in content search), with a scripted DeepSeek model and a
// window's event stream.
class LinkedInTaskE2eTest : public ::testing::Test {
 protected:
  void start_app() {
    const std::filesystem::path fixtures = std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "linkedin";
    const auto page = [&](const std::string& path, const std::string& file) {
      const std::string html = fs::read_file(fixtures / file);
      server_.route("GET", path, [html](const httplib::Request&, httplib::Response& response) {
        response.set_content(html, "text/html; charset=utf-8");
      });
    };
    page("/", "feed.html");
    page("/feed/", "feed.html");
    page("/search/results/content/", "search_content.html");
    testing::ChromiumOptions options;
    options.extra_args.push_back(fmt::format(
        "--host-resolver-rules=MAP www.linkedin.com:443 127.0.0.1:{0},MAP media.licdn.com:443 127.0.0.1:{0},"
        "MAP * ~NOTFOUND",
        server_.port()));
    chromium_.emplace(options);
    std::vector<std::pair<std::string, std::string>> env;
    env.emplace_back("NORVA_CDP_URL", "http://127.0.0.1:" + std::to_string(chromium_->port()));
    env.emplace_back("NORVA_DEEPSEEK_BASE_URL", model_.base_url());
    env.emplace_back("DEEPSEEK_API_KEY", "sk-e2e-test");
    app_.emplace(testing::NorvaApp::Options{.env = std::move(env)});
    stream_.emplace(*app_);
    ASSERT_TRUE(stream_->wait_connected(10s));
    // LinkedIn pages are paced slowly unless configured otherwise.
    const auto set = app_->invoke("config_set", {{"key", "browser.action_speeds.linkedin"}, {"value", "instant"}});
    ASSERT_EQ(set.status, 200) << set.body;
  }

  std::string start_task(const std::string& text, const json& sites) {
    const auto reply = app_->invoke("agent_task_start", {{"task", text}, {"sites", sites}, {"provider", "deepseek"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json().at("task_id").get<std::string>();
  }

  std::vector<std::string> kinds_of(const std::string& task_id) {
    std::vector<std::string> kinds;
    for (const auto& event : stream_->wait_for("agent_task:event", 0, 0ms)) {
      const json payload = json::parse(event.data);
      if (payload.value("task_id", "") == task_id) kinds.push_back(payload.at("kind"));
    }
    return kinds;
  }

  // Waits until the task has had an event of `kind`; false when it ended otherwise or the time ran out.
  bool wait_kind(const std::string& task_id, const std::string& kind) {
    const auto deadline = std::chrono::steady_clock::now() + kLinkedInRunTimeout;
    for (;;) {
      const auto kinds = kinds_of(task_id);
      if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) return true;
      if (std::find(kinds.begin(), kinds.end(), "failed") != kinds.end()) return false;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  // A DeepSeek tool call carries its reasoning, which the history must keep.
  static json reasoned_tool_call(const std::string& id, const std::string& name, const json& arguments) {
    json reply = ScriptedLlmServer::tool_calls_reply({{id, name, arguments}});
    reply["choices"][0]["message"]["reasoning_content"] = "The content search holds the coffee posts.";
    return reply;
  }

  // The content of the tool message answering `call_id` in a model request.
  static std::string tool_answer(const std::string& body, const std::string& call_id) {
    const json request = json::parse(body);
    for (const json& message : request.at("messages")) {
      if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == call_id) {
        return message.at("content").is_string() ? message.at("content").get<std::string>()
                                                  : message.at("content").dump();
      }
    }
    return {};
  }

  json task(const std::string& task_id) { return app_->invoke("agent_task_get", {{"taskId", task_id}}).json(); }

  // The names of the tools a model request offers, in order.
  static std::vector<std::string> offered_tools(const std::string& body) {
    const json request = json::parse(body);
    std::vector<std::string> names;
    for (const json& tool : request.at("tools")) names.push_back(tool.at("function").at("name"));
    return names;
  }

  testing::FixtureServer server_{testing::Tls::Yes};
  ScriptedLlmServer model_;
  std::optional<testing::ChromiumBrowser> chromium_;
  std::optional<testing::NorvaApp> app_;
  std::optional<testing::EventStreamReader> stream_;
};

// A task with LinkedIn selected gets the LinkedIn login wait; the model opens
// a content search, reads two posts through the package's searchResults
// (their ids live only in the page framework's props) and answers citing the
// archived posts.
TEST_F(LinkedInTaskE2eTest, AContentSearchTaskArchivesThePostsAsNotes) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push(reasoned_tool_call("call_nav", "navigate_site",
                                 {{"url", "https://www.linkedin.com/search/results/content/?keywords=coffee"}}));
  model_.push(reasoned_tool_call("call_results", "run_site_browser_tool",
                                 {{"site_id", "linkedin"}, {"tool_name", "searchResults"}, {"args", {{"limit", 2}}}}));
  const std::string answer =
      "Two coffee posts: [single origin](note:linkedin:7001) and [roasting notes](note:linkedin:7002).";
  model_.push(ScriptedLlmServer::text_reply(answer));

  const std::string id = start_task("find coffee posts on linkedin", json::array({"linkedin"}));
  ASSERT_TRUE(wait_kind(id, "completed")) << json(kinds_of(id)).dump() << "\n" << task(id).dump(2);
  EXPECT_EQ(task(id).at("final_text"), answer);

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto tools = offered_tools(requests[0].body);
  const auto wait = std::find(tools.begin(), tools.end(), "wait_for_linkedin_login");
  ASSERT_NE(wait, tools.end()) << json(tools).dump();
  EXPECT_LT(wait, std::find(tools.begin(), tools.end(), "navigate_site")) << json(tools).dump();
  // The catalogue's reading tools are not a task's: it reads through the package.
  EXPECT_EQ(std::find(tools.begin(), tools.end(), "related_people"), tools.end()) << json(tools).dump();

  const json results = json::parse(tool_answer(requests[2].body, "call_results"));
  ASSERT_TRUE(results.is_array()) << results.dump(2);
  ASSERT_EQ(results.size(), 2u) << results.dump(2);
  EXPECT_EQ(results[0].at("url"), "https://www.linkedin.com/feed/update/urn:li:activity:7001/");
  EXPECT_EQ(results[1].at("id"), "7002");

  const json notes = app_->invoke("agent_task_notes", {{"taskId", id}}).json();
  std::set<std::string> ids;
  for (const json& note : notes) ids.insert(note.value("note_id", ""));
  for (const char* cited : {"linkedin:7001", "linkedin:7002"}) {
    EXPECT_TRUE(ids.contains(cited)) << cited << "\n" << notes.dump(2);
  }
}

}  // namespace
}  // namespace norva
