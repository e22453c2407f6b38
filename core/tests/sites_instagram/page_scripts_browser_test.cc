#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "../cdp/page_browser_fixture.h"
#include "agent/tools/run_state.h"
#include "sites/instagram/hosts.h"
#include "sites/instagram/site_facts.h"
#include "sites/site_definitions.h"
#include "sites/site_browser_run.h"
#include "sites/site_browser_tool.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::sites::instagram {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kMp4Bytes = std::string("\0\0\0\x18" "ftypisom\0\0\0\0moov", 20);

// A real Chromium in which www.instagram.com and its CDN host are the
// loopback HTTPS fixture server, answering with the Instagram fixture pages.
class InstagramPageScriptsTest : public cdp::PageBrowserTest {
 protected:
  void SetUp() override {
    const stdfs::path dir = stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "instagram";
    const auto page = [&](const std::string& path, const std::string& file) {
      const std::string html = fs::read_file(dir / file);
      https_.route("GET", path, [html](const httplib::Request&, httplib::Response& response) {
        response.set_content(html, "text/html; charset=utf-8");
      });
    };
    page("/", "home_signed_in.html");
    page("/accounts/login/", "home_signed_out.html");
    page("/challenge/", "challenge.html");
    page("/explore/search/keyword/", "keyword.html");
    page("/p/VidPost01/", "post.html");
    page("/p/TeaPost01/", "post_dialog.html");
    page("/tea.master/", "profile.html");
    page("/hidden.one/", "private_profile.html");
    page("/direct/limited/", "rate_limited.html");
    https_.route("GET", "/blank/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<!doctype html><body><p>" + std::string(20, 'x') + "</p></body>", "text/html");
    });
    // The CDN answers the page's own fetch with its credentials.
    https_.route("GET", "/o1/v/t16/f2/m86/clip.mp4", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("Access-Control-Allow-Origin", "https://www.instagram.com");
      response.set_header("Access-Control-Allow-Credentials", "true");
      response.set_content(kMp4Bytes, "video/mp4");
    });
    // The site's facts (media hosts, archive kinds) as start-up binds them.
    bind_site_facts(kInstagramSiteId, instagram_site_facts());
    PageBrowserTest::SetUp();
  }

  testing::ChromiumOptions browser_options() override {
    testing::ChromiumOptions options;
    options.extra_args.push_back(fmt::format(
        "--host-resolver-rules=MAP www.instagram.com:443 127.0.0.1:{0},MAP scontent.cdninstagram.com:443 "
        "127.0.0.1:{0},MAP * ~NOTFOUND",
        https_.port()));
    return options;
  }

  void open(const std::string& path) { page_->navigate("https://www.instagram.com" + path, std::chrono::seconds(15), kNoStop); }
  json call(const std::string& tool, const json& args = json::object()) {
    return call_site_browser_tool(*page_, "instagram", tool, args, kNoStop);
  }
  void show_cover() { page_->evaluate("document.getElementById('cover').style.display = 'block'", kNoStop); }
  // The clicks the page saw, each with whether it was trusted.
  json clicks() { return json::parse(page_->evaluate("JSON.stringify(window.__clicks)", kNoStop).get<std::string>()); }

  testing::FixtureServer https_{testing::Tls::Yes};
};

TEST_F(InstagramPageScriptsTest, SignInAndGatesAreReadFromThePage) {
  // The signed-in rail also carries a Log In link: Messages wins.
  open("/");
  EXPECT_EQ(call("loginState"), (json{{"ok", true}, {"login", "in"}, {"url", "https://www.instagram.com/"}}));
  json state = call("pageState");
  EXPECT_EQ(state["ok"], true);
  EXPECT_EQ(state["page_type"], "home");
  EXPECT_EQ(state["authenticated"], true);
  EXPECT_EQ(state["login_gate_present"], false);
  // A login dialog hidden in the document is still a gate.
  page_->evaluate(
      "document.body.insertAdjacentHTML('beforeend', '<div role=\"dialog\" style=\"display:none\">Log in to see "
      "more</div>')", kNoStop);
  state = call("pageState");
  EXPECT_EQ(state["login_gate_present"], true);
  EXPECT_EQ(state["ok"], false);

  // The sign-in route keeps the query of the search it interrupted.
  open("/accounts/login/?next=%2Fexplore%2Fsearch%2Fkeyword%2F%3Fq%3Dmatcha");
  EXPECT_EQ(call("loginState")["login"], "out");
  state = call("searchState");
  EXPECT_EQ(state["status"], "login_required");
  EXPECT_EQ(state["query"], "matcha");
  EXPECT_EQ(state["ok"], false);
  EXPECT_EQ(call("pageState")["page_type"], "login");

  open("/challenge/");
  state = call("pageState");
  EXPECT_EQ(state["challenge_required"], true);
  EXPECT_EQ(state["page_type"], "challenge");
  EXPECT_EQ(call("searchState")["status"], "challenge_required");

  // A rate-limit heading alone is a rate limit; beside results it is not.
  open("/direct/limited/");
  EXPECT_EQ(call("pageState")["rate_limited"], true);
  open("/explore/search/keyword/?q=tea");
  ASSERT_TRUE(wait_for_page(*page_, "document.querySelectorAll('#grid [role=listitem]').length === 4"));
  EXPECT_EQ(call("pageState")["rate_limited"], false);

  // Neither chrome: unknown, and 20 characters of text are neither hydrated nor blank.
  open("/blank/");
  EXPECT_EQ(call("loginState")["login"], "unknown");
  state = call("pageState");
  EXPECT_EQ(state["ok"], true);
  EXPECT_EQ(state["body_text_len"], 20);
  EXPECT_EQ(state["hydrated"], false);
  EXPECT_EQ(state["blank_or_throttled"], false);
}

TEST_F(InstagramPageScriptsTest, KeywordResultsSettleBeforeTheyCount) {
  open("/explore/search/keyword/?q=tea");
  ASSERT_TRUE(wait_for_page(*page_, "document.querySelectorAll('#grid [role=listitem]').length === 4"));
  // The first reading of a surface is never settled; nor is one taken less
  // than 800 ms after it.
  const auto started = std::chrono::steady_clock::now();
  json first = call("searchState", {{"query", "tea"}});
  EXPECT_EQ(first["status"], "hydrating");
  EXPECT_EQ(first["ok"], false);
  EXPECT_EQ(first["result_count"], 4);
  json second = call("searchState", {{"query", "tea"}});
  if (std::chrono::steady_clock::now() - started < 800ms) {
    EXPECT_EQ(second["status"], "hydrating");
  }
  std::this_thread::sleep_for(900ms);
  // Letter case and white space do not make another query.
  json settled = call("searchState", {{"query", "  TEA "}});
  EXPECT_EQ(settled["status"], "results") << settled.dump();
  EXPECT_EQ(settled["ok"], true);
  EXPECT_EQ(settled["query_matches"], true);
  EXPECT_EQ(settled["valid_route"], true);
  EXPECT_EQ(call("searchState", {{"query", "coffee"}})["status"], "query_mismatch");
  // The same post linked twice is one candidate; the grid's order is kept.
  const json results = call("searchResults", {{"limit", 0}});
  ASSERT_EQ(results.size(), 4u) << results.dump(2);
  EXPECT_EQ(results[0], (json{{"kind", "post"},
                              {"id", "TeaPost01"},
                              {"url", "https://www.instagram.com/p/TeaPost01/"},
                              {"title", "Green tea in a glass cup"},
                              {"subtitle", ""},
                              {"thumbnail_url", "https://scontent.cdninstagram.com/v/t51.2885-15/tea1.jpg"},
                              {"video_url", ""},
                              {"media_description", "Green tea in a glass cup"},
                              {"position", 1}}));
  EXPECT_EQ(results[1]["kind"], "reel");
  EXPECT_EQ(results[1]["video_url"], "https://scontent.cdninstagram.com/o1/v/t16/f2/m86/reel2.mp4");
  // A generic media label is no title.
  EXPECT_EQ(results[2]["id"], "TeaPost03");
  EXPECT_EQ(results[2]["title"], "");
  EXPECT_EQ(results[3]["position"], 4);
  EXPECT_EQ(call("searchResults", {{"limit", 500}}).size(), 4u);
  EXPECT_EQ(call("searchResults", {{"limit", 2}}).size(), 2u);
  // A new card restarts the wait.
  page_->evaluate(
      "document.getElementById('grid').insertAdjacentHTML('beforeend', '<div role=\\\"listitem\\\"><a "
      "href=\\\"/p/TeaPost05/\\\">Fifth</a></div>')", kNoStop);
  EXPECT_EQ(call("searchState", {{"query", "tea"}})["status"], "hydrating");

  // An explicit no-results text is an empty result; nothing else is.
  open("/explore/search/keyword/?q=nothingfound");
  const json empty = call("searchState", {{"query", "nothingfound"}});
  EXPECT_EQ(empty["status"], "empty");
  EXPECT_EQ(empty["ok"], true);
  EXPECT_EQ(call("setSearchQuery", {{"query", "   "}}), (json{{"ok", false}, {"status", "invalid_query"}, {"query", ""}}));
}

TEST_F(InstagramPageScriptsTest, TargetsAreOwnedOrFailClosed) {
  open("/explore/search/keyword/?q=tea");
  ASSERT_TRUE(wait_for_page(*page_, "document.querySelectorAll('#grid [role=listitem]').length === 4"));
  const json card = call("clickResult", {{"id", "TeaPost04"}});
  ASSERT_EQ(card["ok"], true) << card.dump();
  EXPECT_EQ(card["target"], "img");
  EXPECT_EQ(card["hit_owned"], true);
  page_->click_at(card["x"].get<double>(), card["y"].get<double>(), kNoStop);
  EXPECT_EQ(clicks(), json::parse(R"([{"trusted":true,"id":"IMG"}])"));
  EXPECT_EQ(call("clickResult", {{"id", "Missing01"}}),
            (json{{"ok", false}, {"error", "card_not_found"}, {"id", "Missing01"}}));
  // Under a covering layer no point is handed out.
  show_cover();
  EXPECT_EQ(call("clickResult", {{"id", "TeaPost04"}}),
            (json{{"ok", false}, {"error", "card_click_point_obscured"}, {"id", "TeaPost04"}, {"hit_owned", false}}));

  // The search control: located, clicked by the host, then open.
  open("/");
  const json control = call("openSearch");
  ASSERT_EQ(control["status"], "search_control") << control.dump();
  EXPECT_EQ(control["ok"], false);
  EXPECT_EQ(control["hit_owned"], true);
  page_->click_at(control["x"].get<double>(), control["y"].get<double>(), kNoStop);
  EXPECT_EQ(call("openSearch"), (json{{"ok", true}, {"already_open", true}, {"status", "search_open"}}));
  EXPECT_EQ(call("setSearchQuery", {{"query", "tea"}}), (json{{"ok", true}, {"status", "query_set"}, {"query", "tea"}}));
  json accounts = call("accountSuggestions", {{"query", "tea"}});
  EXPECT_EQ(accounts["status"], "hydrating");
  EXPECT_EQ(accounts["accounts"], json::array());
  ASSERT_TRUE(wait_for_page(*page_, "document.querySelectorAll('#suggestions a').length === 3"));
  call("accountSuggestions", {{"query", "tea"}});
  std::this_thread::sleep_for(900ms);
  accounts = call("accountSuggestions", {{"query", "tea"}});
  ASSERT_EQ(accounts["status"], "results") << accounts.dump();
  EXPECT_EQ(accounts["count"], 3);
  EXPECT_EQ(accounts["accounts"][0], (json{{"position", 1},
                                           {"username", "tea.master"},
                                           {"name", "Tea Master"},
                                           {"url", "https://www.instagram.com/tea.master/"},
                                           {"subtitle", "Brewing guides"},
                                           {"avatar_url", "https://scontent.cdninstagram.com/t51.2885-19/tea.master.jpg"}}));
  open("/");
  show_cover();
  EXPECT_EQ(call("openSearch"),
            (json{{"ok", false}, {"already_open", false}, {"status", "search_control_obscured"}, {"hit_owned", false}}));

  // The post dialog's close controls.
  open("/p/TeaPost01/");
  const json close = call("closeOverlay");
  EXPECT_EQ(close["ok"], true) << close.dump();
  EXPECT_EQ(close["label"], "Close");
  EXPECT_EQ(close["hit_owned"], true);
  const json close_post = call("closePostTarget");
  EXPECT_EQ(close_post["ok"], true);
  EXPECT_EQ(close_post["shortcode"], "TeaPost01");
  show_cover();
  EXPECT_EQ(call("closeOverlay"),
            (json{{"ok", false}, {"error", "close_button_obscured"}, {"dialog", true}, {"hit_owned", false}}));
  EXPECT_EQ(call("closePostTarget")["status"], "post_close_control_obscured");
  EXPECT_EQ(call("commentEditorTarget", {{"shortcode", "TeaPost01"}})["status"], "comment_editor_obscured");
  EXPECT_EQ(call("commentSubmitTarget", {{"shortcode", "TeaPost01"}})["status"], "comment_submit_obscured");
  EXPECT_EQ(clicks(), json::array());
}

TEST_F(InstagramPageScriptsTest, AnOpenedPostAndItsComments) {
  open("/p/VidPost01/");
  const json detail = call("postDetail");
  EXPECT_EQ(detail["ok"], true) << detail.dump(2);
  EXPECT_EQ(detail["status"], "reel");
  EXPECT_EQ(detail["kind"], "reel");
  EXPECT_EQ(detail["url"], "https://www.instagram.com/p/VidPost01/");
  EXPECT_EQ(detail["caption"], "Morning matcha ritual");
  EXPECT_EQ(detail["author"],
            (json{{"username", "tea.master"}, {"url", "https://www.instagram.com/tea.master/"}}));
  EXPECT_EQ(detail["published_at"], "2026-03-01T08:00:00.000Z");
  EXPECT_EQ(detail["video_url"], "https://scontent.cdninstagram.com/o1/v/t16/f2/m86/clip.mp4");
  // The Reel's still folds into its video as the poster.
  EXPECT_EQ(detail["media"], json::parse(R"([{"type":"video",
      "url":"https://scontent.cdninstagram.com/o1/v/t16/f2/m86/clip.mp4",
      "poster_url":"https://scontent.cdninstagram.com/v/t51.2885-15/still.jpg","alt":""}])"));
  // "Liked by ... and others" hides the likes; the description's count is not used for them.
  EXPECT_EQ(detail["engagement"]["likes"], nullptr);
  EXPECT_EQ(detail["engagement"]["provenance"]["likes"],
            (json{{"value", nullptr}, {"source", "hidden"}, {"approximate", false}}));
  EXPECT_EQ(detail["engagement"]["comments"], 5);
  EXPECT_EQ(detail["engagement"]["provenance"]["comments"]["source"], "metadata");
  EXPECT_EQ(detail["engagement"]["visible_comments"], 3);
  EXPECT_EQ(detail["missing_fields"], json::array({"likes"}));
  EXPECT_EQ(detail["complete"], false);

  // The indented reply nests under the comment above it.
  const json comments = call("comments", {{"limit", 0}});
  ASSERT_EQ(comments.size(), 2u) << comments.dump(2);
  EXPECT_EQ(comments[0]["id"], "1790001");
  EXPECT_EQ(comments[0]["text"], "Beautiful whisking");
  EXPECT_EQ(comments[0]["author"]["username"], "matcha.lab");
  EXPECT_EQ(comments[0]["likes"], 3);
  ASSERT_EQ(comments[0]["replies"].size(), 1u);
  EXPECT_EQ(comments[0]["replies"][0]["text"], "Thank you!");
  EXPECT_EQ(comments[1]["id"], "1790003");
  const json more = call("scrollComments");
  EXPECT_EQ(more["at_end"], true);
  EXPECT_EQ(more["clicked"], 0);

  // Through the site runner the collector saves the video into the run.
  norva::testing::TempDir run;
  auto state = std::make_shared<agent::RunState>("task");
  const agent::ToolContext context =
      agent::ToolContext("run", run.path()).with_run_state(state).with_tool_name("run_site_browser_tool");
  const json saved = run_paginated_browser_tool(page_, context, "instagram", "postDetail", std::nullopt, true);
  ASSERT_EQ(saved["media"].size(), 1u) << saved.dump(2);
  EXPECT_EQ(saved["media"][0]["downloaded"], true) << saved.dump(2);
  const stdfs::path file = saved["media"][0]["local_path"].get<std::string>();
  EXPECT_EQ(file, run.path() / "artifacts/instagram/001_instagram_VidPost01_video_1.mp4");
  EXPECT_EQ(fs::read_file(file), kMp4Bytes);
}

TEST_F(InstagramPageScriptsTest, CommentReadBackCountsOnlyTheUsersOwnCopies) {
  open("/p/TeaPost01/");
  const json detail = call("postDetail");
  EXPECT_EQ(detail["engagement"]["likes"], 87);
  EXPECT_EQ(detail["engagement"]["provenance"]["likes"]["source"], "visible");
  EXPECT_EQ(detail["engagement"]["comments"], 2);
  const json commented = call("commentState");
  EXPECT_EQ(commented["ok"], true);
  EXPECT_EQ(commented["count"], 2);

  const json others = call("renderedCommentState", {{"shortcode", "TeaPost01"}, {"text", "Lovely tea!"}});
  EXPECT_EQ(others["status"], "comment_not_visible") << others.dump();
  EXPECT_EQ(others["count"], 0);
  EXPECT_EQ(others["total_exact_count"], 1);
  EXPECT_EQ(others["actor"], (json{{"id", "tester"}, {"display_name", "@tester"}}));
  const json own = call("renderedCommentState", {{"shortcode", "TeaPost01"}, {"text", "Great photo"}});
  EXPECT_EQ(own["status"], "comment_visible");
  EXPECT_EQ(own["ids"], json::array({"1802"}));
  EXPECT_EQ(call("renderedCommentState", {{"shortcode", "TeaPost04"}, {"text", "Great photo"}})["status"],
            "wrong_post");

  const json editor = call("commentEditorTarget", {{"shortcode", "TeaPost01"}});
  EXPECT_EQ(editor["status"], "comment_editor_ready");
  EXPECT_EQ(editor["hit_owned"], true);
  const json submit = call("commentSubmitTarget", {{"shortcode", "TeaPost01"}});
  EXPECT_EQ(submit["status"], "comment_submit_ready") << submit.dump();
  EXPECT_EQ(submit.value("text", ""), "Post");
  EXPECT_EQ(call("commentDraftState", {{"shortcode", "TeaPost01"}})["value"], "");
  // A second Post control beside the editor makes the target ambiguous.
  page_->evaluate(
      "document.getElementById('comment-form').insertAdjacentHTML('beforeend', '<div role=\"button\">Post</div>')", kNoStop);
  EXPECT_EQ(call("commentSubmitTarget", {{"shortcode", "TeaPost01"}})["status"], "ambiguous_comment_submit");
}

TEST_F(InstagramPageScriptsTest, ProfilesAndThePrivatePadlock) {
  open("/tea.master/");
  json profile = call("profileDetail");
  EXPECT_EQ(profile["status"], "hydrating");
  std::this_thread::sleep_for(900ms);
  profile = call("profileDetail");
  EXPECT_EQ(profile["status"], "profile") << profile.dump(2);
  EXPECT_EQ(profile["ok"], true);
  EXPECT_EQ(profile["display_name"], "Tea Master");
  EXPECT_EQ(profile["bio"], "Brewing guides and slow mornings");
  // The header's counts win; what the header lacks comes from the description.
  EXPECT_EQ(profile["post_count"], 12);
  EXPECT_EQ(profile["followers"], 1500);
  EXPECT_EQ(profile["following"], 77);
  EXPECT_EQ(profile["external_url"], "https://teamaster.example/shop");
  EXPECT_EQ(profile["reels_url"], "https://www.instagram.com/tea.master/reels/");
  EXPECT_FALSE(profile.contains("private"));
  // Another owner's post and a second link to one post are left out.
  const json posts = call("profilePosts");
  ASSERT_EQ(posts.size(), 2u) << posts.dump(2);
  EXPECT_EQ(posts[0]["shortcode"], "TeaPost01");
  EXPECT_EQ(posts[1]["kind"], "reel");
  EXPECT_EQ(posts[1]["view_count_source"], "unavailable");

  open("/hidden.one/");
  const json locked = call("profileDetail");
  EXPECT_EQ(locked["status"], "profile");
  EXPECT_EQ(locked["private"], true);
  EXPECT_EQ(locked["private_notice"], "This profile is private\nFollow to see their photos and videos.");
  EXPECT_EQ(locked["post_count"], 0);
  EXPECT_EQ(call("scrollPosts")["ok"], true);
  open("/p/VidPost01/");
  EXPECT_EQ(call("profileDetail")["status"], "not_profile");
}

// Smaller edge cases, each on a fixture page changed in place.
TEST_F(InstagramPageScriptsTest, CardDialogAndProfileEdges) {
  open("/explore/search/keyword/?q=tea");
  ASSERT_TRUE(wait_for_page(*page_, "document.querySelectorAll('#grid [role=listitem]').length === 4"));
  // An unknown shortcode falls back to the index; a negative index finds nothing.
  const json third = call("postCardTarget", {{"shortcode", "Missing01"}, {"index", 2}});
  EXPECT_EQ(third["ok"], true) << third.dump();
  EXPECT_EQ(third["shortcode"], "TeaPost03");
  EXPECT_EQ(third["target"], "cover");
  EXPECT_EQ(call("postCardTarget", {{"shortcode", "Missing01"}, {"index", -1}}),
            (json{{"ok", false}, {"status", "post_card_not_found"}, {"shortcode", "Missing01"}}));
  // A card whose image is hidden is clicked on the link itself.
  page_->evaluate("document.querySelector('a[href=\"/p/TeaPost04/\"] img').style.display = 'none'", kNoStop);
  const json link = call("clickResult", {{"id", "TeaPost04"}});
  EXPECT_EQ(link["ok"], true) << link.dump();
  EXPECT_EQ(link["target"], "link");
  EXPECT_EQ(link["width"], 200);

  // The search control must sit in the navigation rail.
  open("/");
  page_->evaluate("document.querySelector('nav').style.left = '421px'", kNoStop);
  EXPECT_EQ(call("openSearch"), (json{{"ok", false}, {"status", "search_control_not_found"}}));

  // A post opened as a page is not an opened overlay.
  open("/p/VidPost01/");
  const json opened = call("postOpenState", {{"shortcode", "VidPost01"}});
  EXPECT_EQ(opened["status"], "full_page_navigation");
  EXPECT_EQ(opened["ok"], false);
  EXPECT_EQ(call("postOpenState", {{"shortcode", "OtherPost1"}})["status"], "wrong_post");

  open("/p/TeaPost01/");
  // Two profile links in the navigation: the signed-in user is unknown.
  page_->evaluate(
      "document.querySelector('nav').insertAdjacentHTML('beforeend', '<a href=\"/second.user/\" "
      "aria-label=\"Profile\">Profile</a>')", kNoStop);
  EXPECT_EQ(call("renderedCommentState", {{"shortcode", "TeaPost01"}, {"text", "Great photo"}}),
            (json{{"ok", false}, {"status", "current_user_unknown"}, {"visible", false}, {"count", 0},
                  {"ids", json::array()}}));
  // A Reel in the overlay whose player shows only a byte range: one video
  // item without address, its still as the poster.
  page_->evaluate(
      "document.querySelector('[role=dialog] article img').outerHTML = '<video muted "
      "src=\"https://scontent.cdninstagram.com/o1/v/t16/r.mp4?bytestart=0&byteend=999\"></video><img "
      "src=\"https://scontent.cdninstagram.com/v/t51.2885-15/still2.jpg\" alt=\"Still\">'", kNoStop);
  const json reel = call("postDetail");
  EXPECT_EQ(reel["kind"], "reel");
  EXPECT_EQ(reel["video_url"], "");
  EXPECT_EQ(reel["media"], json::parse(R"([{"type":"video","url":"",
      "poster_url":"https://scontent.cdninstagram.com/v/t51.2885-15/still2.jpg","alt":""}])"));
  // No labelled button, and a Close icon far right of the dialog: not the dialog's.
  page_->evaluate(
      "document.getElementById('close').remove();"
      "const right = document.querySelector('[role=dialog]').getBoundingClientRect().right;"
      "document.body.insertAdjacentHTML('beforeend', '<svg aria-label=\"Close\" width=\"18\" height=\"18\" "
      "style=\"position:fixed;top:20px;left:' + (right + 400) + 'px\"><rect width=\"18\" height=\"18\"/></svg>')", kNoStop);
  EXPECT_EQ(call("closePostTarget"), (json{{"ok", false}, {"status", "post_close_control_unowned"}}));

  // A Reels-grid view reading is taken; a like count beside the icon is not.
  open("/tea.master/");
  page_->evaluate(
      "document.querySelector('.grid').insertAdjacentHTML('beforeend', "
      "'<a href=\"/reel/ViewReel1/\"><img src=\"https://scontent.cdninstagram.com/v/t51.2885-15/v1.jpg\" alt=\"\">"
      "<div><span><svg aria-label=\"View count icon\" width=\"12\" height=\"12\"><rect width=\"12\" "
      "height=\"12\"/></svg></span><span>1.2 M</span></div></a>"
      "<a href=\"/reel/ViewReel2/\"><img src=\"https://scontent.cdninstagram.com/v/t51.2885-15/v2.jpg\" alt=\"\">"
      "<div><span><svg aria-label=\"View Count Icon\" width=\"12\" height=\"12\"><rect width=\"12\" "
      "height=\"12\"/></svg></span><span>12 likes</span></div></a>')", kNoStop);
  const json posts = call("profilePosts");
  ASSERT_EQ(posts.size(), 4u) << posts.dump(2);
  EXPECT_EQ(posts[2]["view_count"], 1200000);
  EXPECT_EQ(posts[2]["view_count_text"], "1.2 M");
  EXPECT_EQ(posts[2]["view_count_approximate"], true);
  EXPECT_EQ(posts[2]["view_count_source"], "visible_reels_grid");
  EXPECT_EQ(posts[3]["view_count"], nullptr);
  EXPECT_EQ(posts[3]["view_count_source"], "unavailable");
  EXPECT_FALSE(posts[3].contains("view_count_text"));
}

}  // namespace
}  // namespace norva::sites::instagram
