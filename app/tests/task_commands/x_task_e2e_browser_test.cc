#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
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

namespace stdfs = std::filesystem;
using nlohmann::json;
using testing::ScriptedLlmServer;
using namespace std::chrono_literals;

constexpr auto kXRunTimeout = 90s;

// The three posts of the search fixture page.
const std::vector<std::string> kSearchIds = {"1790000000000000001", "1790000000000000002", "1790000000000000003"};

// `norva --no-window` driving a headless Chromium of its own in which x.com
// is the loopback HTTPS fixture server, with a scripted DeepSeek model and a
// window's event stream.
class XTaskE2eTest : public ::testing::Test {
 protected:
  void start_app() {
    const stdfs::path fixtures = stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "x";
    const std::string search = fs::read_file(fixtures / "search.html");
    server_.route("GET", "/search", [search](const httplib::Request&, httplib::Response& response) {
      response.set_content(search, "text/html; charset=utf-8");
    });
    testing::ChromiumOptions options;
    options.extra_args.push_back(fmt::format(
        "--host-resolver-rules=MAP x.com 127.0.0.1:{0},MAP twitter.com 127.0.0.1:{0},MAP www.x.com 127.0.0.1:{0},"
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
    const auto deadline = std::chrono::steady_clock::now() + kXRunTimeout;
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
    reply["choices"][0]["message"]["reasoning_content"] = "The latest posts answer the question.";
    return reply;
  }

  json task(const std::string& task_id) { return app_->invoke("agent_task_get", {{"taskId", task_id}}).json(); }

  testing::FixtureServer server_{testing::Tls::Yes};
  ScriptedLlmServer model_;
  std::optional<testing::ChromiumBrowser> chromium_;
  std::optional<testing::NorvaApp> app_;
  std::optional<testing::EventStreamReader> stream_;
};

// A task on X opens the latest search by address and reads its posts with
// the built-in X package's collector; the result reaches the model and the
// run's artifacts.
TEST_F(XTaskE2eTest, ASearchTaskReadsTheLatestPostsThroughTheXPackage) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push(reasoned_tool_call("call_nav", "navigate_site",
                                 {{"url", "https://x.com/search?q=coffee&src=typed_query&f=live"}}));
  model_.push(reasoned_tool_call("call_search", "run_site_browser_tool",
                                 {{"site_id", "x"}, {"tool_name", "searchResults"}, {"args", {{"limit", 3}}}}));
  model_.push(ScriptedLlmServer::text_reply("Three recent posts talk about coffee."));

  const std::string id = start_task("what are people saying about coffee on X?", json::array({"x"}));
  ASSERT_TRUE(wait_kind(id, "completed")) << json(kinds_of(id)).dump() << "\n" << task(id).dump(2);
  const json done = task(id);
  EXPECT_EQ(done.at("final_text"), "Three recent posts talk about coffee.");

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The navigation's report carries the built-in X package.
  EXPECT_NE(requests[1].body.find("window.NorvaXPageScripts"), std::string::npos);
  const json third = json::parse(requests[2].body);
  const json& messages = third.at("messages");
  const auto result = std::find_if(messages.begin(), messages.end(), [](const json& message) {
    return message.value("role", "") == "tool" && message.value("tool_call_id", "") == "call_search";
  });
  ASSERT_NE(result, messages.end()) << third.dump(2);
  const std::string content = result->at("content").is_string() ? result->at("content").get<std::string>()
                                                                 : result->at("content").dump();
  for (const std::string& post : kSearchIds) EXPECT_NE(content.find(post), std::string::npos) << post << "\n" << content;

  // The collected posts are kept in the run as an artifact of the tool.
  const stdfs::path run_dir(done.at("run_dir").get<std::string>());
  std::optional<stdfs::path> artifact;
  for (const auto& entry : stdfs::recursive_directory_iterator(run_dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().parent_path().filename() == "artifacts" &&
        std::regex_match(name, std::regex(R"(\d{3}_x_searchResults\.json)"))) {
      artifact = entry.path();
    }
  }
  ASSERT_TRUE(artifact.has_value()) << run_dir;
  const json posts = json::parse(fs::read_file(*artifact));
  ASSERT_TRUE(posts.is_array()) << posts.dump();
  std::vector<std::string> ids;
  for (const json& post : posts) ids.push_back(post.at("id"));
  EXPECT_EQ(ids, kSearchIds);

  const auto fetched = server_.requests();
  EXPECT_TRUE(std::any_of(fetched.begin(), fetched.end(), [](const auto& r) {
    return r.path == "/search" && r.query.find("f=live") != std::string::npos;
  }));
}

}  // namespace
}  // namespace norva
