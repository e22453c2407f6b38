#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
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

constexpr auto kDouyinRunTimeout = 90s;

// `norva --no-window` driving a headless Chromium of its own in which
// www.douyin.com and Douyin's media host v3-web.douyinvod.com are the
// loopback HTTPS fixture server, with a scripted DeepSeek model and a
// window's event stream.
class DouyinTaskE2eTest : public SiteTaskE2eTest {
 protected:
  DouyinTaskE2eTest() : SiteTaskE2eTest(kDouyinRunTimeout, "The author page lists the works.") {}

  void start_app() {
    const stdfs::path fixtures = stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "dy";
    const std::string author = fs::read_file(fixtures / "author.html");
    server_.route("GET", "/user/MS4wLjABAAAAcat", [author](const httplib::Request&, httplib::Response& response) {
      response.set_content(author, "text/html; charset=utf-8");
    });
    const std::string mp4 = fs::read_file(fixtures / "tiny.mp4");
    for (const char* id : {"7401", "7402"}) {
      server_.route("GET", fmt::format("/media/{}.mp4", id), [mp4](const httplib::Request&, httplib::Response& response) {
        // The page reads the file across origins, as from the real CDN.
        response.set_header("Access-Control-Allow-Origin", "https://www.douyin.com");
        response.set_header("Access-Control-Allow-Credentials", "true");
        response.set_content(mp4, "video/mp4");
      });
    }
    // A signed-out page whose account switch is the server's: the page asks
    // it and shows the account once it says signed in.
    server_.route("GET", "/discover", [login = fs::read_file(fixtures / "login.html")](const httplib::Request&,
                                                                                      httplib::Response& response) {
      response.set_content(login, "text/html; charset=utf-8");
    });
    // The result list of a search made in the site's own box.
    server_.route("GET", "/search/cats", [search = fs::read_file(fixtures / "search.html")](const httplib::Request&,
                                                                                           httplib::Response& response) {
      std::string html = search;
      html.replace(html.find("__MODE__"), 8, "{}");
      response.set_content(html, "text/html; charset=utf-8");
    });
    // A work with its comments, one of them with a reply.
    std::string work = fs::read_file(fixtures / "work.html");
    work.replace(work.find("</body>"), 7,
                 "<div data-e2e='comment-list'><div data-e2e='comment-item' data-comment-id='c1'>"
                 "<a href='/user/MS4wFan'>阿猫</a><span data-e2e='comment-level-1'>橘猫最可爱</span>"
                 "<ul><li data-e2e='comment-item' data-comment-id='c2'><a href='/user/MS4wLjABAAAAcat'>猫猫</a>"
                 "<span data-e2e='comment-level-1'>谢谢喜欢</span></li></ul></div></div></body>");
    server_.route("GET", "/video/7400000000000000001", [work](const httplib::Request&, httplib::Response& response) {
      response.set_content(work, "text/html; charset=utf-8");
    });
    server_.route("GET", "/passport/status", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(json{{"signed_in", signed_in_.load()}}.dump(), "application/json");
    });
    launch(fmt::format(
        "MAP www.douyin.com 127.0.0.1:{0},MAP v.douyin.com 127.0.0.1:{0},"
        "MAP v3-web.douyinvod.com 127.0.0.1:{0},MAP * ~NOTFOUND",
        server_.port()));
  }

  std::atomic<bool> signed_in_{false};
};

// A Douyin task opens an author page through the generic site tools, reads
// two work cards with the built-in package, keeps them as notes and saves
// their videos from the media host into the run in the background.
TEST_F(DouyinTaskE2eTest, ATaskReadsDouyinWorksAndSavesTheirVideos) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push(reasoned_tool_call("call_nav", "navigate_site", {{"url", "https://www.douyin.com/user/MS4wLjABAAAAcat"}}));
  model_.push(reasoned_tool_call("call_cards", "run_site_browser_tool",
                                 {{"site_id", "dy"}, {"tool_name", "videoCards"}, {"args", {{"limit", 2}}}}));
  // The answer waits until the videos are saved, so the run's tab is still there.
  model_.push_held(ScriptedLlmServer::text_reply("Two cat works."));

  const std::string id = start_task("find this author's cat videos on douyin", json::array({"dy"}));
  ASSERT_TRUE(model_.wait_for_requests(3, kDouyinRunTimeout)) << json(kinds_of(id)).dump();
  const stdfs::path run_dir = task(id).at("run_dir").get<std::string>();
  const bool saved = wait_for_file(run_dir / "site_media" / "dy_7400000000000000001" / "video.mp4") &&
                     wait_for_file(run_dir / "site_media" / "dy_7400000000000000002" / "video.mp4");
  model_.release();
  ASSERT_TRUE(wait_kind(id, "completed")) << json(kinds_of(id)).dump() << "\n" << task(id).dump(2);
  EXPECT_EQ(task(id).at("final_text"), "Two cat works.");
  ASSERT_TRUE(saved) << task(id).dump(2);
  EXPECT_EQ(fs::read_file(run_dir / "site_media" / "dy_7400000000000000001" / "video.mp4"),
            fs::read_file(stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "dy" / "tiny.mp4"));

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].body.find("7400000000000000002"), std::string::npos);
  EXPECT_EQ(requests[2].body.find("7400000000000000004"), std::string::npos);

  const auto notes = app_->invoke("agent_task_notes", {{"taskId", id}});
  ASSERT_EQ(notes.status, 200) << notes.body;
  std::vector<std::string> ids;
  for (const json& note : notes.json()) ids.push_back(note.value("note_id", ""));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"dy:7400000000000000001", "dy:7400000000000000002"})) << notes.body;
}

// A Douyin task is offered Douyin's login wait; on a signed-out page the
// model hands the sign-in to the person at the browser, and once they have
// signed in the wait tells the model so and the task goes on.
TEST_F(DouyinTaskE2eTest, ASignedOutTaskWaitsForTheDouyinLogin) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push(reasoned_tool_call("call_nav", "navigate_site", {{"url", "https://www.douyin.com/discover"}}));
  model_.push(reasoned_tool_call("call_wait", "wait_for_douyin_login", json::object()));
  model_.push(reasoned_tool_call("call_search", "navigate_site",
                                 {{"url", "https://www.douyin.com/search/cats?source=input"}}));
  model_.push(reasoned_tool_call("call_cards", "run_site_browser_tool",
                                 {{"site_id", "dy"}, {"tool_name", "videoCards"}, {"args", {{"limit", 5}}}}));
  model_.push(ScriptedLlmServer::text_reply("Three cat works after signing in."));

  const std::string id = start_task("find cat videos on douyin", json::array({"dy"}));
  ASSERT_TRUE(model_.wait_for_requests(2, kDouyinRunTimeout)) << json(kinds_of(id)).dump();
  EXPECT_NE(model_.requests()[0].body.find("\"wait_for_douyin_login\""), std::string::npos);
  signed_in_ = true;
  ASSERT_TRUE(wait_kind(id, "completed")) << json(kinds_of(id)).dump() << "\n" << task(id).dump(2);
  EXPECT_EQ(task(id).at("final_text"), "Three cat works after signing in.");

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_NE(requests[2].body.find("Douyin login detected. Re-run the original tool and continue."), std::string::npos)
      << requests[2].body;
  EXPECT_NE(requests[2].body.find("\\\"logged_in\\\": true"), std::string::npos) << requests[2].body;
  // The signed-in search's works, the live card left out.
  EXPECT_NE(requests[4].body.find("7500000000000000003"), std::string::npos);
  EXPECT_EQ(requests[4].body.find("7500000000000000009"), std::string::npos);
  const auto notes = app_->invoke("agent_task_notes", {{"taskId", id}});
  ASSERT_EQ(notes.status, 200) << notes.body;
  EXPECT_EQ(notes.json().size(), 3u) << notes.body;
}

// A Douyin task opens a work page, reads the work and its comments with the
// built-in package, and the model answers from what the page showed.
TEST_F(DouyinTaskE2eTest, ATaskReadsADouyinWorkAndItsComments) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push(
      reasoned_tool_call("call_nav", "navigate_site", {{"url", "https://www.douyin.com/video/7400000000000000001"}}));
  model_.push(reasoned_tool_call("call_detail", "run_site_browser_tool",
                                 {{"site_id", "dy"}, {"tool_name", "videoDetail"}, {"args", json::object()}}));
  model_.push(reasoned_tool_call("call_comments", "run_site_browser_tool",
                                 {{"site_id", "dy"}, {"tool_name", "comments"}, {"args", {{"limit", 5}}}}));
  model_.push(ScriptedLlmServer::text_reply("The work by 猫猫 has one comment thread."));

  const std::string id = start_task("read this douyin work and its comments", json::array({"dy"}));
  ASSERT_TRUE(wait_kind(id, "completed")) << json(kinds_of(id)).dump() << "\n" << task(id).dump(2);
  EXPECT_EQ(task(id).at("final_text"), "The work by 猫猫 has one comment thread.");

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The work's detail: its author's sec_uid and its video on the media host.
  EXPECT_NE(requests[2].body.find("MS4wLjABAAAAcat"), std::string::npos) << requests[2].body;
  EXPECT_NE(requests[2].body.find("v3-web.douyinvod.com/media/7401.mp4"), std::string::npos);
  // The comment and, nested under it, the author's reply.
  const json comments = json::parse(requests[3].body);
  const std::string last = comments.at("messages").back().dump();
  EXPECT_NE(last.find("橘猫最可爱"), std::string::npos) << last;
  EXPECT_NE(last.find("replies"), std::string::npos) << last;
  EXPECT_NE(last.find("谢谢喜欢"), std::string::npos) << last;
}

}  // namespace
}  // namespace norva
