#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "site_task_e2e.h"
#include "testing/chromium.h"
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
// is the loopback HTTPS fixture server (the search page, and X's page
// application, signed out until the test signs it in), with a scripted
// DeepSeek model and a window's event stream.
class XTaskE2eTest : public SiteTaskE2eTest {
 protected:
  XTaskE2eTest() : SiteTaskE2eTest(kXRunTimeout, "The latest posts answer the question.") {}

  void start_app() {
    const stdfs::path fixtures = stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "x";
    const std::string search = fs::read_file(fixtures / "search.html");
    server_.route("GET", "/search", [search](const httplib::Request&, httplib::Response& response) {
      response.set_content(search, "text/html; charset=utf-8");
    });
    const std::string app = fs::read_file(fixtures / "app.html");
    for (const char* path : {"/home", "/notifications", "/me", "/i/flow/login"}) {
      server_.route("GET", path, [app](const httplib::Request&, httplib::Response& response) {
        response.set_content(app, "text/html; charset=utf-8");
      });
    }
    server_.route("GET", "/fixture/state", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(json{{"signed_in", signed_in_.load()}}.dump(), "application/json");
    });
    server_.route("GET", "/fixture/log", 200, "text/plain", "");
    launch(fmt::format(
        "MAP x.com 127.0.0.1:{0},MAP twitter.com 127.0.0.1:{0},MAP www.x.com 127.0.0.1:{0},"
        "MAP * ~NOTFOUND",
        server_.port()));
  }

  // Where a tool stands among the tools a model request offers; -1 when absent.
  static std::ptrdiff_t offered_at(const std::string& body, const std::string& name) {
    std::ptrdiff_t at = 0;
    for (const json& tool : json::parse(body).value("tools", json::array())) {
      if (tool.at("function").at("name") == name) return at;
      ++at;
    }
    return -1;
  }

  std::atomic<bool> signed_in_{false};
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


// A task with X selected meets a signed-out X: the model opens the X home,
// waits for the sign-in, which the person completes in the browser, and then
// reads the timeline through the X package. An "auto" task is offered the
// same wait.
TEST_F(XTaskE2eTest, ATaskWaitsForTheXSignInAndThenReadsTheTimeline) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push(reasoned_tool_call("call_nav", "navigate_site", {{"url", "https://x.com/home"}}));
  model_.push(reasoned_tool_call("call_wait", "wait_for_x_login", {{"timeout_seconds", 120}}));
  model_.push(reasoned_tool_call("call_feed", "run_site_browser_tool",
                                 {{"site_id", "x"}, {"tool_name", "feedPosts"}, {"args", {{"limit", 2}}}}));
  const std::string answer = "Your X home starts with Alice's \"Morning coffee\" and Bob's \"Lunch notes\".";
  model_.push(ScriptedLlmServer::text_reply(answer));

  const std::string id = start_task("what is on my X home timeline?", json::array({"x"}));
  // The person signs in once the model has asked to wait for it.
  const auto deadline = std::chrono::steady_clock::now() + kXRunTimeout;
  while (model_.requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  signed_in_ = true;
  ASSERT_TRUE(wait_kind(id, "completed")) << json(kinds_of(id)).dump() << "\n" << task(id).dump(2);
  EXPECT_EQ(task(id).at("final_text"), answer);

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 4u);
  ASSERT_GE(offered_at(requests[0].body, "wait_for_x_login"), 0) << requests[0].body;
  EXPECT_LT(offered_at(requests[0].body, "wait_for_x_login"), offered_at(requests[0].body, "navigate_site"));
  const json waited = json::parse(tool_answer(requests[2].body, "call_wait"));
  EXPECT_EQ(waited.at("logged_in"), true) << waited.dump(2);
  const json feed = json::parse(tool_answer(requests[3].body, "call_feed"));
  ASSERT_TRUE(feed.is_array()) << feed.dump(2);
  ASSERT_EQ(feed.size(), 2u) << feed.dump(2);
  EXPECT_EQ(feed[0].at("text"), "Morning coffee");
  EXPECT_EQ(feed[1].at("id"), "4002");

  // An "auto" task is offered the wait too.
  model_.push(ScriptedLlmServer::text_reply("Nothing to read."));
  const std::string automatic = start_task("say hello", json::array({"auto"}));
  ASSERT_TRUE(wait_kind(automatic, "completed")) << json(kinds_of(automatic)).dump();
  const auto later = model_.requests();
  ASSERT_EQ(later.size(), 5u);
  ASSERT_GE(offered_at(later[4].body, "wait_for_x_login"), 0) << later[4].body;
  EXPECT_LT(offered_at(later[4].body, "wait_for_x_login"), offered_at(later[4].body, "navigate_site"));
}

}  // namespace
}  // namespace norva
