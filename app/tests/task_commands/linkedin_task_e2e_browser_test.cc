#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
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

using nlohmann::json;
using testing::ScriptedLlmServer;
using namespace std::chrono_literals;

constexpr auto kLinkedInRunTimeout = 90s;

// `norva --no-window` driving a headless Chromium of its own in which
// www.linkedin.com and its media host are the loopback HTTPS fixture server
// (a signed-in content search), with a scripted DeepSeek model and a
// window's event stream.
class LinkedInTaskE2eTest : public SiteTaskE2eTest {
 protected:
  LinkedInTaskE2eTest() : SiteTaskE2eTest(kLinkedInRunTimeout, "The content search holds the coffee posts.") {}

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
    // The sign-in form shown in place, as LinkedIn shows it signed out.
    page("/mynetwork/", "login.html");
    launch(fmt::format(
        "MAP www.linkedin.com:443 127.0.0.1:{0},MAP media.licdn.com:443 127.0.0.1:{0},"
        "MAP * ~NOTFOUND",
        server_.port()));
    // LinkedIn pages are paced slowly unless configured otherwise.
    const auto set = app_->invoke("config_set", {{"key", "browser.action_speeds.linkedin"}, {"value", "instant"}});
    ASSERT_EQ(set.status, 200) << set.body;
  }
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

// On the sign-in form shown in place (no sign-in route, and a link to the
// network page beside it) the task's login wait does not report a login: it
// gives the model the sentence that asks the user to sign in.
TEST_F(LinkedInTaskE2eTest, TheLoginWaitOnASignInFormShownInPlaceAsksForTheSignIn) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push(reasoned_tool_call("call_nav", "navigate_site", {{"url", "https://www.linkedin.com/mynetwork/"}}));
  model_.push(reasoned_tool_call("call_wait", "wait_for_linkedin_login", {{"timeout_seconds", 1}}));
  model_.push(ScriptedLlmServer::text_reply("Please sign in to LinkedIn in the browser."));

  const std::string id = start_task("read my linkedin network", json::array({"linkedin"}));
  ASSERT_TRUE(wait_kind(id, "completed")) << json(kinds_of(id)).dump() << "\n" << task(id).dump(2);
  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string answer = tool_answer(requests[2].body, "call_wait");
  EXPECT_NE(answer.find("\"logged_in\": false"), std::string::npos) << answer;
  EXPECT_NE(answer.find("LinkedIn login was not detected within"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Ask the user to sign in"), std::string::npos) << answer;
}

}  // namespace
}  // namespace norva
