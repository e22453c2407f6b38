#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "site_task_e2e.h"
#include "sites/actions/action_receipt.h"
#include "testing/chromium.h"
#include "testing/fixture_server.h"
#include "testing/norva_app.h"
#include "testing/scripted_llm_server.h"
#include "testing/xhs_login_flip.h"
#include "util/fs.h"

namespace norva {
namespace {

using nlohmann::json;
using testing::ScriptedLlmServer;
using namespace std::chrono_literals;

constexpr auto kXhsRunTimeout = 90s;

// The shared site task harness with www.xiaohongshu.com as the fixture
// server, its note pages and a comment endpoint that counts what was posted.
class XhsTaskE2eTest : public SiteTaskE2eTest {
 protected:
  XhsTaskE2eTest() : SiteTaskE2eTest(kXhsRunTimeout, "The page tells whether the account is signed in.") {}

  // `explore_file`: the page served as the explore page.
  void start_app(const std::string& explore_file = "explore_signed_in.html") {
    const std::filesystem::path fixtures = std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "xhs";
    server_.mount("/xhs", fixtures);
    const std::string explore = fs::read_file(fixtures / explore_file);
    server_.route("GET", "/explore", [explore](const httplib::Request&, httplib::Response& response) {
      response.set_content(explore, "text/html; charset=utf-8");
    });
    // An author's profile whose first cards open their note in an overlay;
    // signed in, or as login_ is when profile_follows_login_.
    const std::string profile = fs::read_file(fixtures / "author_profile.html");
    server_.route("GET", "/user/profile/coffee8",
                  [profile, login = login_, follow = profile_follows_login_](const httplib::Request&,
                                                                            httplib::Response& response) {
                    std::string page = profile;
                    for (const auto& [placeholder, value] : std::vector<std::pair<std::string, std::string>>{
                             {"{{VARIANT}}", "verified"},
                             {"{{TOTAL}}", "20"},
                             {"{{PAGE}}", "6"},
                             {"{{SIGNED}}", !follow || login.signed_in() ? "in" : "out"},
                             {"{{DEAD}}", ""}}) {
                      page.replace(page.find(placeholder), placeholder.size(), value);
                    }
                    response.set_content(page, "text/html; charset=utf-8");
                  });
    const std::string note_page = fs::read_file(fixtures / "note_page.html");
    for (const char* id : {"img1", "vid1"}) {
      server_.route("GET", std::string("/explore/") + id,
                    [note_page](const httplib::Request&, httplib::Response& response) {
                      response.set_content(note_page, "text/html; charset=utf-8");
                    });
    }
    // The comment note: counts the comment POSTs and keeps what was posted.
    const std::string comment_page = fs::read_file(fixtures / "comment_note.html");
    server_.route("GET", "/explore/c1", [comment_page](const httplib::Request&, httplib::Response& response) {
      response.set_content(comment_page, "text/html; charset=utf-8");
    });
    server_.route("GET", "/api/fixture/comments", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      response.set_content(posted_.dump(), "application/json");
    });
    server_.route("POST", "/api/sns/web/v1/comment/post",
                  [this](const httplib::Request& request, httplib::Response& response) {
                    const json body = json::parse(request.body);
                    std::lock_guard lock(mutex_);
                    const std::string id = "new" + std::to_string(posted_.size() + 1);
                    posted_.push_back({{"id", id}, {"text", body.at("content")}, {"author", body.at("author")}});
                    response.set_content(json{{"id", id}}.dump(), "application/json");
                  });
    // The results page: a grid whose cards open their note in an overlay.
    const std::string grid = fs::read_file(fixtures / "notes_grid.html");
    for (const char* path : {"/search_result", "/search_result/"}) {
      server_.route("GET", path, [grid](const httplib::Request&, httplib::Response& response) {
        response.set_content(grid, "text/html; charset=utf-8");
      });
    }
    launch(fmt::format("MAP www.xiaohongshu.com 127.0.0.1:{},MAP * ~NOTFOUND", server_.port()));
  }

  static bool lists(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  std::size_t posts() {
    std::lock_guard lock(mutex_);
    return posted_.size();
  }

  std::mutex mutex_;
  json posted_ = json::array();  // guarded by mutex_
  // Signed out until the test signs in; install() after start_app() makes it
  // the explore page.
  testing::XhsLoginFlip login_;
  // Set before start_app: the author's profile is signed in as login_ is.
  bool profile_follows_login_ = false;
};

// A task that names Xiaohongshu meets a signed-out explore page: the model
// waits for the sign-in, which the person completes in the browser, and the
// wait reports it.
TEST_F(XhsTaskE2eTest, ATaskWaitsForTheXiaohongshuSignIn) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  login_.install(server_);
  model_.push(reasoned_tool_call("call_nav", "navigate_site", {{"url", "https://www.xiaohongshu.com/explore"}}));
  model_.push(reasoned_tool_call("call_wait", "wait_for_login", {{"timeout_seconds", 120}}));
  model_.push(ScriptedLlmServer::text_reply("You are signed in to Xiaohongshu now."));

  const std::string id = start_task("sign me in to xiaohongshu", json::array({"xhs"}));
  // The person signs in once the model has asked to wait for it.
  const auto deadline = std::chrono::steady_clock::now() + kXhsRunTimeout;
  while (model_.requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  login_.sign_in();
  ASSERT_TRUE(wait_kind(id, "completed")) << json(kinds_of(id)).dump() << "\n" << task(id).dump(2);
  EXPECT_EQ(task(id).at("final_text"), "You are signed in to Xiaohongshu now.");

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::vector<std::string> offered = offered_tools(requests[0].body);
  for (const char* name : {"album", "albums", "wait_for_login", "wait_for_rate_limit"}) {
    EXPECT_TRUE(lists(offered, name)) << name << " " << json(offered).dump();
  }
  const json waited = json::parse(tool_answer(requests[2].body, "call_wait"));
  EXPECT_EQ(waited.at("logged_in"), true) << waited.dump(2);
}

// An automatic task reaches Xiaohongshu through the generic site tools and
// the built-in package: it opens the explore page and reads the login state
// with the package's own page script.
TEST_F(XhsTaskE2eTest, AnAutomaticTaskReadsTheXiaohongshuLoginState) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push(reasoned_tool_call("call_nav", "navigate_site", {{"url", "https://www.xiaohongshu.com/explore"}}));
  model_.push(
      reasoned_tool_call("call_login", "run_site_browser_tool", {{"site_id", "xhs"}, {"tool_name", "loginState"}}));
  model_.push(ScriptedLlmServer::text_reply("You are signed in to Xiaohongshu."));

  const std::string id = start_task("am I signed in to xiaohongshu?", json::array({"auto"}));
  ASSERT_TRUE(wait_kind(id, "completed")) << json(kinds_of(id)).dump() << "\n" << task(id).dump(2);
  EXPECT_EQ(task(id).at("final_text"), "You are signed in to Xiaohongshu.");

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The navigation's report carries the package's notes and tools.
  EXPECT_NE(requests[1].body.find("Xiaohongshu Macro-Agent Knowledge"), std::string::npos);
  EXPECT_NE(requests[1].body.find("loginState"), std::string::npos);
  // The tool's answer, as the model sees it: a JSON text inside the request.
  const json third = json::parse(requests[2].body);
  const json& messages = third.at("messages");
  const auto result = std::find_if(messages.begin(), messages.end(), [](const json& message) {
    return message.value("role", "") == "tool" && message.value("tool_call_id", "") == "call_login";
  });
  ASSERT_NE(result, messages.end()) << third.dump(2);
  const std::string content = result->at("content").is_string() ? result->at("content").get<std::string>()
                                                                 : result->at("content").dump();
  EXPECT_NE(content.find(R"("login": "in")"), std::string::npos) << content;
  const auto fetched = server_.requests();
  EXPECT_TRUE(std::any_of(fetched.begin(), fetched.end(), [](const auto& r) { return r.path == "/explore"; }));
}

// A task that names Xiaohongshu gets the site's agent tools and notes: the
// model opens the explore page and reads it with the site's browser script.
TEST_F(XhsTaskE2eTest, ATaskNamingXiaohongshuRunsTheSiteBrowserScript) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push(reasoned_tool_call("call_nav", "navigate_site", {{"url", "https://www.xiaohongshu.com/explore"}}));
  model_.push(reasoned_tool_call("call_script", "browser_script", {{"script", "return await norva.pageInfo();"}}));
  model_.push(ScriptedLlmServer::text_reply("The explore page is open."));

  const std::string id = start_task("what is on the xiaohongshu explore page?", json::array({"xhs"}));
  ASSERT_TRUE(wait_kind(id, "completed")) << json(kinds_of(id)).dump() << "\n" << task(id).dump(2);
  EXPECT_EQ(task(id).at("final_text"), "The explore page is open.");

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].body.find("Xiaohongshu Macro-Agent Knowledge"), std::string::npos);
  EXPECT_TRUE(lists(offered_tools(requests[0].body), "browser_script")) << json(offered_tools(requests[0].body));
  const json third = json::parse(requests[2].body);
  const json& messages = third.at("messages");
  const auto result = std::find_if(messages.begin(), messages.end(), [](const json& message) {
    return message.value("role", "") == "tool" && message.value("tool_call_id", "") == "call_script";
  });
  ASSERT_NE(result, messages.end()) << third.dump(2);
  const std::string content = result->at("content").is_string() ? result->at("content").get<std::string>()
                                                                 : result->at("content").dump();
  EXPECT_NE(content.find("小红书 - 你的生活兴趣社区"), std::string::npos) << content;
}

// A Xiaohongshu task reads two notes by id and token with get_notes and
// answers citing them: the notes are the run's, the full result is its
// artifact, and the model got the compact one pointing at it.
TEST_F(XhsTaskE2eTest, ATaskReadsNotesWithGetNotesAndCitesThem) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  const json locators = json::array({{{"note_id", "img1"}, {"xsec_token", "tok+1="}},
                                     {{"note_id", "vid1"}, {"xsec_token", "tok2"}}});
  model_.push(reasoned_tool_call("call_notes", "get_notes", {{"notes", locators}, {"num_comments", 2}}));
  const std::string answer = "The beans smell of citrus [note:img1]; the video shows latte art [note:vid1].";
  model_.push(ScriptedLlmServer::text_reply(answer));

  const std::string id = start_task("what do these two xiaohongshu notes say?", json::array({"xhs"}));
  ASSERT_TRUE(wait_kind(id, "completed")) << json(kinds_of(id)).dump() << "\n" << task(id).dump(2);
  EXPECT_EQ(task(id).at("final_text"), answer);
  EXPECT_TRUE(lists(offered_tools(model_.requests().at(0).body), "get_notes"));

  const auto notes = app_->invoke("agent_task_notes", {{"taskId", id}});
  ASSERT_EQ(notes.status, 200) << notes.body;
  std::vector<std::string> ids;
  for (const json& note : notes.json()) ids.push_back(note.value("note_id", ""));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"img1", "vid1"})) << notes.body;

  const std::filesystem::path run_dir = task(id).at("run_dir").get<std::string>();
  std::optional<std::filesystem::path> artifact;
  for (const auto& entry : std::filesystem::directory_iterator(run_dir / "artifacts")) {
    if (entry.path().filename().string().ends_with("_xhs_get_notes_img1.json")) artifact = entry.path();
  }
  ASSERT_TRUE(artifact) << "no get_notes artifact in " << run_dir;
  const json full = json::parse(fs::read_file(*artifact));
  EXPECT_EQ(full.at("sampling").at("successful"), 2) << full.dump(1);
  EXPECT_EQ(full.at("notes")[0].at("entity").at("title"), "咖啡豆推荐");
  // The fixture's media addresses are address literals: refused, not fetched.
  const json& image = full.at("notes")[0].at("entity").at("images").at(0);
  EXPECT_TRUE(image.contains("download_error")) << image.dump();

  const std::string request = fs::read_file(run_dir / "llm" / "002.request.json");
  EXPECT_NE(request.find("xhs_get_notes_img1.json"), std::string::npos);
  EXPECT_NE(request.find("extra_note_properties"), std::string::npos);
  EXPECT_NE(request.find("柑橘香气"), std::string::npos);
  const auto fetched = server_.requests();
  EXPECT_TRUE(std::any_of(fetched.begin(), fetched.end(), [](const auto& r) { return r.path == "/explore/img1"; }));
  EXPECT_FALSE(std::any_of(fetched.begin(), fetched.end(),
                           [](const auto& r) { return r.path.starts_with("/xhs-media/"); }));
}

// A Xiaohongshu task searches with the agent set's search tool: the tool
// submits the keyword, opens the first two result cards one after the other
// and reads them; the model answers citing both notes, which are the run's,
// and the full result is the run's search artifact.
TEST_F(XhsTaskE2eTest, ATaskSearchesXiaohongshuAndCitesTheNotesItRead) {
  NORVA_REQUIRE_CHROMIUM();
  // The signed-in home feed with its search box.
  start_app("search_composer_trusted.html");
  model_.push(reasoned_tool_call("call_search", "search", {{"query", "咖啡"}, {"num_notes", 2}}));
  const std::string answer = "Coffee tastes good today [note:n1]; a second note agrees [note:n2].";
  model_.push(ScriptedLlmServer::text_reply(answer));

  const std::string id = start_task("what does xiaohongshu say about coffee?", json::array({"xhs"}));
  ASSERT_TRUE(wait_kind(id, "completed")) << json(kinds_of(id)).dump() << "\n" << task(id).dump(2);
  EXPECT_EQ(task(id).at("final_text"), answer);
  EXPECT_TRUE(lists(offered_tools(model_.requests().at(0).body), "search"));

  const auto notes = app_->invoke("agent_task_notes", {{"taskId", id}});
  ASSERT_EQ(notes.status, 200) << notes.body;
  std::vector<std::string> ids;
  for (const json& note : notes.json()) ids.push_back(note.value("note_id", ""));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"n1", "n2"})) << notes.body;

  // Both notes were reported while they were read.
  std::vector<std::string> reading;
  for (const auto& event : stream_->wait_for("agent_task:event", 0, 0ms)) {
    const json payload = json::parse(event.data);
    if (payload.value("task_id", "") != id || payload.value("kind", "") != "tool_progress") continue;
    const std::string text = payload.dump();
    if (text.find(R"("reading")") != std::string::npos) reading.push_back(text);
  }
  for (const char* index : {R"("item_index":1)", R"("item_index":2)"}) {
    EXPECT_TRUE(std::any_of(reading.begin(), reading.end(),
                            [index](const std::string& text) { return text.find(index) != std::string::npos; }))
        << index << " in " << json(reading).dump(1);
  }

  const std::filesystem::path run_dir = task(id).at("run_dir").get<std::string>();
  std::optional<std::filesystem::path> artifact;
  for (const auto& entry : std::filesystem::directory_iterator(run_dir / "artifacts")) {
    if (entry.path().filename().string().ends_with("_xhs_search_咖啡.json")) artifact = entry.path();
  }
  ASSERT_TRUE(artifact) << "no search artifact in " << run_dir;
  const json full = json::parse(fs::read_file(*artifact));
  EXPECT_EQ(full.at("ok"), true) << full.dump(1);
  ASSERT_EQ(full.at("notes").size(), 2u);
  EXPECT_EQ(full.at("notes")[0].at("entity").at("title"), "咖啡笔记");
  EXPECT_EQ(full.at("sampling").at("selected"), 2);

  const std::string request = fs::read_file(run_dir / "llm" / "002.request.json");
  EXPECT_NE(request.find("xhs_search_"), std::string::npos);
  EXPECT_NE(request.find("今天的咖啡很好喝"), std::string::npos);
  const auto fetched = server_.requests();
  EXPECT_TRUE(std::any_of(fetched.begin(), fetched.end(),
                          [](const auto& r) { return r.path.starts_with("/search_result"); }));
}

// A Xiaohongshu task scans an author while the browser is signed out: the
// scan answers "login_required", the model waits for the sign-in, the person
// signs in meanwhile, and the repeated scan reads the author's notes, which
// the answer cites and the run keeps.
TEST_F(XhsTaskE2eTest, ASignedOutAuthorScanWaitsForTheLoginAndThenReadsTheNotes) {
  NORVA_REQUIRE_CHROMIUM();
  profile_follows_login_ = true;
  start_app();
  login_.install(server_);
  const json scan_input = {{"author_id", "coffee8"}, {"num_notes", 2}, {"num_comments", 1}};
  model_.push(reasoned_tool_call("call_scan", "author_scan", scan_input));
  model_.push(reasoned_tool_call("call_wait", "wait_for_login", {{"timeout_seconds", 60}}));
  model_.push(reasoned_tool_call("call_rescan", "author_scan", scan_input));
  const std::string answer = "Pour-over needs a fine grind [note:n1]; milk at sixty degrees for latte art [note:n2].";
  model_.push(ScriptedLlmServer::text_reply(answer));

  const std::string id = start_task("what does the xiaohongshu author coffee8 post about?", json::array({"xhs"}));
  // The person signs in once the wait has begun.
  const auto deadline = std::chrono::steady_clock::now() + kXhsRunTimeout;
  for (;;) {
    const auto kinds = kinds_of(id);
    if (std::count(kinds.begin(), kinds.end(), "tool_call") >= 2) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << json(kinds).dump();
    ASSERT_EQ(std::count(kinds.begin(), kinds.end(), "failed"), 0) << task(id).dump(2);
    std::this_thread::sleep_for(100ms);
  }
  login_.sign_in();
  ASSERT_TRUE(wait_kind(id, "completed")) << json(kinds_of(id)).dump() << "\n" << task(id).dump(2);
  EXPECT_EQ(task(id).at("final_text"), answer);

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string signed_out = tool_answer(requests[1].body, "call_scan");
  EXPECT_NE(signed_out.find(R"("reason": "login_required")"), std::string::npos) << signed_out;
  // Mostly "Login detected"; "Already logged in" when the sign-in came before
  // the wait's first look at the page.
  const std::string waited = tool_answer(requests[2].body, "call_wait");
  EXPECT_NE(waited.find(R"("logged_in": true)"), std::string::npos) << waited;
  const std::string scanned = tool_answer(requests[3].body, "call_rescan");
  EXPECT_NE(scanned.find("磨豆要细一点"), std::string::npos) << scanned;
  EXPECT_NE(scanned.find("xhs_author_scan_coffee8.json"), std::string::npos) << scanned;

  const auto notes = app_->invoke("agent_task_notes", {{"taskId", id}});
  ASSERT_EQ(notes.status, 200) << notes.body;
  std::vector<std::string> ids;
  for (const json& note : notes.json()) ids.push_back(note.value("note_id", ""));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"n1", "n2"})) << notes.body;
}

// "auto" takes Xiaohongshu's agent tools too, now that the build binds them.
TEST_F(XhsTaskE2eTest, AnAutomaticTaskOffersTheXiaohongshuBrowserScript) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push(ScriptedLlmServer::text_reply("Nothing to do."));

  const std::string id = start_task("say hello", json::array({"auto"}));
  ASSERT_TRUE(wait_kind(id, "completed")) << json(kinds_of(id)).dump() << "\n" << task(id).dump(2);
  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(lists(offered_tools(requests[0].body), "browser_script")) << json(offered_tools(requests[0].body));
}

// A Xiaohongshu task comments on a note: the one send is a trusted click
// reserved in a receipt under the app's home, and the model sees the result.
TEST_F(XhsTaskE2eTest, ATaskCommentsOnANoteOnce) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  const std::string url = "https://www.xiaohongshu.com/explore/c1?xsec_token=tok";
  model_.push(
      reasoned_tool_call("call_comment", "comment", {{"note", url}, {"text", "好喝！"}, {"wait_seconds", 10}}));
  model_.push(ScriptedLlmServer::text_reply("Commented."));

  const std::string id = start_task("comment 好喝！ on this xiaohongshu note: " + url, json::array({"xhs"}));
  ASSERT_TRUE(wait_kind(id, "completed")) << json(kinds_of(id)).dump() << "\n" << task(id).dump(2);
  EXPECT_EQ(task(id).at("final_text"), "Commented.");
  EXPECT_EQ(posts(), 1u);

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(lists(offered_tools(requests[0].body), "comment"));
  const json second = json::parse(requests[1].body);
  const json& messages = second.at("messages");
  const auto result = std::find_if(messages.begin(), messages.end(), [](const json& message) {
    return message.value("role", "") == "tool" && message.value("tool_call_id", "") == "call_comment";
  });
  ASSERT_NE(result, messages.end()) << second.dump(2);
  const std::string content = result->at("content").is_string() ? result->at("content").get<std::string>()
                                                                 : result->at("content").dump();
  EXPECT_NE(content.find(R"("status": "committed")"), std::string::npos) << content;
  EXPECT_NE(content.find(R"("submit_click_count": 1)"), std::string::npos) << content;

  const std::filesystem::path receipts = app_->home() / ".norva" / "actions" / "receipts";
  std::vector<sites::actions::ActionReceipt> found;
  for (const auto& entry : std::filesystem::directory_iterator(receipts)) {
    found.push_back(sites::actions::ActionReceipt::from_json_text(fs::read_file(entry.path())));
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].status, sites::actions::SocialActionStatus::kReconciled);
  EXPECT_EQ(found[0].target.id, "c1");
}

}  // namespace
}  // namespace norva
