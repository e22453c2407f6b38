#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

constexpr auto kInstagramRunTimeout = 90s;

enum class Root { SignedIn, SignedOut };

// `norva --no-window` driving a headless Chromium of its own in which
// www.instagram.com and its CDN host are the loopback HTTPS fixture server
// (the home page, signed in or signed out until the test signs in, and a
// keyword search grid), with a scripted DeepSeek model and a window's event
// stream.
class InstagramTaskE2eTest : public SiteTaskE2eTest {
 protected:
  InstagramTaskE2eTest() : SiteTaskE2eTest(kInstagramRunTimeout, "The keyword grid holds the tea posts.") {}

  void start_app(Root root = Root::SignedIn) {
    const std::filesystem::path fixtures = std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "instagram";
    const auto page = [&](const std::string& path, const std::string& file) {
      const std::string html = fs::read_file(fixtures / file);
      server_.route("GET", path, [html](const httplib::Request&, httplib::Response& response) {
        response.set_content(html, "text/html; charset=utf-8");
      });
    };
    if (root == Root::SignedIn) {
      page("/", "home_signed_in.html");
    } else {
      // The signed-out root page takes the signed-in rail in place once the
      // sign-in switch answers "in".
      page("/", "home_signing_in.html");
      server_.route("GET", "/__fixture/sign-in", [this](const httplib::Request&, httplib::Response& response) {
        const auto at = sign_in_at_.load();
        const bool in = at != Clock::time_point{} && Clock::now() >= at;
        response.set_content(in ? "in" : "out", "text/plain");
      });
    }
    page("/explore/search/keyword/", "keyword.html");
    page("/reel/VidPost01/", "post.html");
    launch(fmt::format(
        "MAP www.instagram.com:443 127.0.0.1:{0},MAP scontent.cdninstagram.com:443 "
        "127.0.0.1:{0},MAP * ~NOTFOUND",
        server_.port()));
  }

  using Clock = std::chrono::steady_clock;
  // When the person at the browser has signed in; unset: not yet.
  std::atomic<Clock::time_point> sign_in_at_{Clock::time_point{}};
};

// A task with Instagram selected: the run checks the sign-in on the signed-in
// home page with the built-in package's loginState and tells the model so;
// the model opens the keyword grid, reads three candidates through the
// package's searchResults, and answers citing the archived posts.
TEST_F(InstagramTaskE2eTest, AKeywordSearchTaskArchivesTheGridPostsAsNotes) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push(reasoned_tool_call("call_nav", "navigate_site",
                                 {{"url", "https://www.instagram.com/explore/search/keyword/?q=tea"}}));
  model_.push(reasoned_tool_call("call_grid", "run_site_browser_tool",
                                 {{"site_id", "instagram"}, {"tool_name", "searchResults"}, {"args", {{"limit", 3}}}}));
  const std::string answer =
      "Three tea posts: [green tea](note:instagram:TeaPost01), [a whisking Reel](note:instagram:TeaReel02) and "
      "[another](note:instagram:TeaPost03).";
  model_.push(ScriptedLlmServer::text_reply(answer));

  const std::string id = start_task("find tea posts on instagram", json::array({"instagram"}));
  ASSERT_TRUE(wait_kind(id, "completed")) << json(kinds_of(id)).dump() << "\n" << task(id).dump(2);
  EXPECT_EQ(task(id).at("final_text"), answer);

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The sign-in check read "in" before the model started.
  EXPECT_NE(requests[0].body.find("## Instagram sign-in"), std::string::npos);
  EXPECT_NE(requests[0].body.find("A fresh check just now shows Instagram is already signed in."), std::string::npos);
  // The navigation's report carries the package's notes.
  EXPECT_NE(tool_answer(requests[1].body, "call_nav").find("Instagram research workflow"), std::string::npos);
  // The grid as the model read it: three candidates in grid order.
  const json grid = json::parse(tool_answer(requests[2].body, "call_grid"));
  ASSERT_TRUE(grid.is_array()) << grid.dump(2);
  ASSERT_EQ(grid.size(), 3u) << grid.dump(2);
  EXPECT_EQ(grid[0].at("id"), "TeaPost01");
  EXPECT_EQ(grid[1].at("kind"), "reel");

  // The answer's citations open the archived posts.
  const json notes = app_->invoke("agent_task_notes", {{"taskId", id}}).json();
  std::set<std::string> ids;
  for (const json& note : notes) ids.insert(note.value("note_id", ""));
  for (const char* cited : {"instagram:TeaPost01", "instagram:TeaReel02", "instagram:TeaPost03"}) {
    EXPECT_TRUE(ids.contains(cited)) << cited << "\n" << notes.dump(2);
  }
  const auto fetched = server_.requests();
  EXPECT_TRUE(std::any_of(fetched.begin(), fetched.end(), [](const auto& r) { return r.path == "/"; }));
}

// A task reads one Reel by its address: the model opens the post and reads
// it with the package's postDetail; the answer carries the Reel's author,
// caption and playable video, and the post is archived for its citation.
// The catalogue's writing and collecting tools are not a task's: the task
// gets the login wait and the site-skill tools only.
TEST_F(InstagramTaskE2eTest, APostTaskReadsTheReelAndItsVideo) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push(reasoned_tool_call("call_nav", "navigate_site", {{"url", "https://www.instagram.com/reel/VidPost01/"}}));
  model_.push(reasoned_tool_call("call_post", "run_site_browser_tool",
                                 {{"site_id", "instagram"}, {"tool_name", "postDetail"}}));
  const std::string answer = "tea.master's [Morning matcha ritual](note:instagram:VidPost01) is a Reel.";
  model_.push(ScriptedLlmServer::text_reply(answer));

  const std::string id = start_task("read this instagram reel", json::array({"instagram"}));
  ASSERT_TRUE(wait_kind(id, "completed")) << json(kinds_of(id)).dump() << "\n" << task(id).dump(2);
  EXPECT_EQ(task(id).at("final_text"), answer);

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const json post = json::parse(tool_answer(requests[2].body, "call_post"));
  EXPECT_EQ(post.at("author").at("username"), "tea.master") << post.dump(2);
  EXPECT_EQ(post.at("caption"), "Morning matcha ritual");
  EXPECT_EQ(post.at("video_url"), "https://scontent.cdninstagram.com/o1/v/t16/f2/m86/clip.mp4");
  const auto tools = offered_tools(requests[0].body);
  for (const char* catalogue_only : {"comment", "get_posts", "search_accounts"}) {
    EXPECT_EQ(std::find(tools.begin(), tools.end(), catalogue_only), tools.end()) << catalogue_only;
  }

  const json notes = app_->invoke("agent_task_notes", {{"taskId", id}}).json();
  std::set<std::string> ids;
  for (const json& note : notes) ids.insert(note.value("note_id", ""));
  EXPECT_TRUE(ids.contains("instagram:VidPost01")) << notes.dump(2);
}

// A task with Instagram selected on a signed-out browser: the run's check
// reads "out" on the sign-in page and gives the model the signed-out section
// and the login wait; the model calls the wait, which asks the person to sign
// in through the thread's sign-in row; the person signs in while it waits,
// and the wait's answer lets the task go on to its end.
TEST_F(InstagramTaskE2eTest, ASignedOutTaskWaitsForTheSignIn) {
  NORVA_REQUIRE_CHROMIUM();
  start_app(Root::SignedOut);
  model_.push(reasoned_tool_call("call_wait", "wait_for_instagram_login", {{"timeout_seconds", 60}}));
  const std::string answer = "Instagram is signed in now; the tea search can start.";
  model_.push(ScriptedLlmServer::text_reply(answer));

  const std::string id = start_task("find tea posts on instagram", json::array({"instagram"}));
  ASSERT_TRUE(model_.wait_for_requests(1, kInstagramRunTimeout));
  // The person signs in once the wait asked for it in the thread, while the
  // wait is under way.
  const auto give_up = Clock::now() + kInstagramRunTimeout;
  while (sign_in_requests(id).empty() && Clock::now() < give_up) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sign_in_requests(id), std::vector<std::string>{"instagram_login_required"});
  sign_in_at_ = Clock::now();
  ASSERT_TRUE(wait_kind(id, "completed")) << json(kinds_of(id)).dump() << "\n" << task(id).dump(2);
  EXPECT_EQ(task(id).at("final_text"), answer);

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("Instagram is signed out in the connected Chrome, and the login page is open."),
            std::string::npos);
  const auto tools = offered_tools(requests[0].body);
  const auto wait = std::find(tools.begin(), tools.end(), "wait_for_instagram_login");
  ASSERT_NE(wait, tools.end()) << json(tools).dump();
  // The login wait comes before the site-skill tools.
  EXPECT_LT(wait, std::find(tools.begin(), tools.end(), "navigate_site")) << json(tools).dump();

  const json waited = json::parse(tool_answer(requests[1].body, "call_wait"));
  EXPECT_EQ(waited.at("logged_in"), true) << waited.dump(2);
  EXPECT_FALSE(waited.contains("timed_out")) << waited.dump(2);
  // Signed in while the wait polled.
  EXPECT_EQ(waited.at("message"), "Instagram login detected. Continue the original task.");
}

}  // namespace
}  // namespace norva
