#include <atomic>
#include <functional>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../cdp/page_browser_fixture.h"
#include "sites/site_browser_tool.h"
#include "sites/tiktok/page/records.h"
#include "sites/tiktok/page/states.h"
#include "tiktok_fixture.h"
#include "util/stop.h"

namespace norva::sites::tiktok {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The built-in package's page scripts on the fixture pages, in a Chromium in
// which www.tiktok.com and a media host are the loopback HTTPS server.
class TikTokPageScriptsTest : public cdp::PageBrowserTest {
 protected:
  void SetUp() override {
    route_tiktok_fixtures(https_);
    // A page whose document never finishes: its parser waits on a script
    // that does not come until the test lets it.
    https_.route("GET", "/slow", 200, "text/html; charset=utf-8",
                 "<!doctype html><html><body><main><a href='/x'>Loading plenty of text here</a></main>"
                 "<script src='/hang.js'></script></body></html>");
    https_.route("GET", "/hang.js", [this](const httplib::Request&, httplib::Response& response) {
      for (int i = 0; i < 300 && !release_slow_; ++i) std::this_thread::sleep_for(50ms);
      response.set_content("", "text/javascript");
    });
    PageBrowserTest::SetUp();
  }
  void TearDown() override { release_slow_ = true; }

  testing::ChromiumOptions browser_options() override {
    testing::ChromiumOptions options;
    options.extra_args.push_back(tiktok_host_rules(https_.port()));
    return options;
  }

  void open(const std::string& path) { page_->navigate("https://www.tiktok.com" + path, std::chrono::seconds(60), kNoStop); }
  json call(const std::string& tool, std::optional<json> args = std::nullopt) {
    return call_site_browser_tool(*page_, "tiktok", tool, args, kNoStop);
  }
  void run(const std::string& script) { page_->evaluate_without_snapshot(script, kNoStop); }

  std::vector<std::string> ids_of(const json& cards) {
    std::vector<std::string> ids;
    for (const json& card : cards) ids.push_back(card.at("video_id"));
    return ids;
  }

  testing::FixtureServer https_{testing::Tls::Yes};
  std::atomic<bool> release_slow_{false};
};

TEST_F(TikTokPageScriptsTest, SearchPagesTheirCardsAndGates) {
  open("/search?q=cats");
  const json cards = call("videoCards");
  // The repeated link is listed once, at its first place.
  EXPECT_EQ(ids_of(cards), (std::vector<std::string>{"7301", "7302", "7303", "7304"}));
  EXPECT_EQ(cards[0].at("url"), "https://www.tiktok.com/@ann/video/7301");
  EXPECT_EQ(cards[0].at("title"), "Cats being cats #cats");
  EXPECT_EQ(cards[0].at("author_url"), "https://www.tiktok.com/@ann");
  EXPECT_EQ(cards[0].at("likes"), "1.2K");
  EXPECT_EQ(cards[0].at("duration_seconds"), 31);
  EXPECT_EQ(cards[0].at("video_url"), "https://v16-webapp.tiktokcdn.com/media/7301.mp4");
  EXPECT_EQ(cards[0].at("cover_url"), "https://p16-sign.tiktokcdn.com/cover/7301.jpeg");
  EXPECT_EQ(cards[1].at("title"), "cover two");
  EXPECT_EQ(cards[1].at("author"), "Bob B");
  EXPECT_EQ(cards[1].at("video_url"), "https://v16-webapp.tiktokcdn.com/media/7302.mp4");
  EXPECT_EQ(cards[1].at("duration_seconds"), 2);  // "1.5" to the nearest whole second
  EXPECT_EQ(cards[2].at("video_url"), "");         // a playlist is never a video address
  EXPECT_EQ(cards[2].at("duration_seconds"), 3723);
  EXPECT_EQ(cards[3].at("duration_seconds"), 0);
  EXPECT_EQ(cards[3].at("position"), 3);
  // Every tile reads as a card record.
  EXPECT_EQ(read_tiktok_video_cards(cards.get<std::vector<json>>()).size(), 4u);

  EXPECT_EQ(ids_of(call("videoCards", json{{"author_id", "@BOB"}})), std::vector<std::string>{"7302"});
  EXPECT_EQ(ids_of(call("videoCards", json{{"limit", 2}})), (std::vector<std::string>{"7301", "7302"}));
  EXPECT_EQ(call("videoCards", json{{"limit", 0}}).size(), 4u);

  json state = call("searchState", json{{"query", "cats"}});
  EXPECT_EQ(state.at("card_count"), 3);  // looks at no more than three
  EXPECT_EQ(state.at("query_visible"), true);
  EXPECT_EQ(state.at("visible_query"), "Cats");
  EXPECT_EQ(state.at("login_required"), false);
  EXPECT_EQ(state.at("reason"), "");
  EXPECT_TRUE(tiktok_search_settled(state, "cats"));
  EXPECT_EQ(call("searchState", json{{"query", "cäts"}}).at("query_visible"), false);
  EXPECT_EQ(call("searchState").at("query_visible"), true);

  const json page = call("pageState");
  EXPECT_EQ(page.at("card_count"), 5);  // tiles, not distinct videos
  EXPECT_EQ(page.at("blank_or_throttled"), false);
  EXPECT_EQ(page.at("login_required"), false);

  // A login dialog blocks even over cards; the gate text alone does not.
  run("document.body.insertAdjacentHTML('beforeend', '<p>Log in to continue</p>')");
  EXPECT_EQ(call("pageState").at("login_required"), false);
  run("document.body.insertAdjacentHTML('beforeend', "
      "'<div role=\"dialog\" style=\"width:200px;height:100px\">Log in to TikTok</div>')");
  state = call("searchState", json{{"query", "cats"}});
  EXPECT_EQ(state.at("login_required"), true);
  EXPECT_EQ(state.at("card_count"), 3);
  EXPECT_TRUE(tiktok_search_blocked(state));
  EXPECT_EQ(tiktok_state_reason(state), "login_required");

  const json not_author = call("authorProfile");
  EXPECT_EQ(not_author.at("ok"), false);
  EXPECT_EQ(not_author.at("reason"), "not_author_profile");
  EXPECT_EQ(not_author.at("state").at("state"), "other");

  const json scrolled = call("scrollFeed", json{{"to_top", true}});
  EXPECT_EQ(scrolled.at("delta"), 0);
  EXPECT_EQ(scrolled.at("card_count"), 4);
}

TEST_F(TikTokPageScriptsTest, EmptyFailedGatedAndLoadingPages) {
  open("/search?q=zzqx");
  json state = call("searchState", json{{"query", "zzqx"}});
  EXPECT_EQ(state.at("has_no_results"), true);
  EXPECT_EQ(state.at("card_count"), 0);
  EXPECT_TRUE(tiktok_search_settled(state, "zzqx"));

  open("/search?q=dogs");
  state = call("searchState", json{{"query", "dogs"}});
  EXPECT_EQ(state.at("reason"), "search_unavailable");
  EXPECT_EQ(state.at("search_error"),
            (json{{"title", "Something went wrong"}, {"description", "Please try again later."}}));
  EXPECT_EQ(state.at("has_no_results"), false);
  EXPECT_TRUE(tiktok_search_blocked(state));

  open("/login");
  EXPECT_EQ(call("pageState").at("login_required"), true);  // the gate text on an empty page

  open("/captcha");
  state = call("pageState");
  EXPECT_EQ(state.at("challenge_required"), true);
  EXPECT_EQ(state.at("login_required"), true);
  EXPECT_EQ(tiktok_state_reason(state), "challenge_required");

  page_->send("Page.navigate", {{"url", "https://www.tiktok.com/slow"}}, kNoStop);
  const bool loading = wait_for_page(*page_, "location.pathname === '/slow' && document.readyState === 'loading' && "
                                             "!!document.querySelector('a')");
  ASSERT_TRUE(loading) << page_->evaluate_without_snapshot("location.href + ' ' + document.readyState + ' ' + "
                                                           "document.documentElement.outerHTML.length", kNoStop).dump();
  state = call("pageState");
  EXPECT_EQ(state.at("ready_state"), "loading");
  EXPECT_EQ(state.at("blank_or_throttled"), true);
  release_slow_ = true;
  ASSERT_TRUE(wait_for_page(*page_, "document.readyState === 'complete'"));
  EXPECT_EQ(call("pageState").at("blank_or_throttled"), false);  // one link and little text is not blank
}

TEST_F(TikTokPageScriptsTest, AVideoPageItsDetailAndComments) {
  open("/@ann/video/7301");
  const json state = call("videoState");
  EXPECT_EQ(state.at("ok"), true);
  EXPECT_EQ(state.at("video_id"), "7301");
  EXPECT_EQ(state.at("identity_hydrated"), true);

  json detail = call("videoDetail");
  EXPECT_EQ(detail.at("hashtags"), (json{"cats", "kittens", "pets"}));
  EXPECT_EQ(detail.at("likes"), "1.2K");         // a zero like count falls back to the page
  EXPECT_EQ(detail.at("comments_count"), "0");   // a zero comment count stands
  EXPECT_EQ(detail.at("shares"), "7");
  EXPECT_EQ(detail.at("favorites"), "33");
  EXPECT_EQ(detail.at("views"), "900");
  EXPECT_EQ(detail.at("duration_seconds"), 31);
  EXPECT_EQ(detail.at("created_at"), "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(detail.at("author"), "Ann");
  EXPECT_EQ(detail.at("author_internal_id"), "42");
  EXPECT_EQ(detail.at("author_url"), "https://www.tiktok.com/@ann");
  EXPECT_EQ(detail.at("title"), "Ann on TikTok");
  const json& video = detail.at("video");
  EXPECT_EQ(video.at("source_urls"),
            (json{"https://v16-webapp.tiktokcdn.com/media/7301.mp4",
                  "https://www.tiktok.com/aweme/v1/play/?video_id=1&mime_type=video_mp4"}));
  EXPECT_EQ(video.at("candidates")[0].at("source"), "initial_state.playAddr");
  EXPECT_EQ(video.at("candidates")[1].at("source"), "initial_state.bitrate");
  EXPECT_EQ(video.at("poster_url"), "https://p16-sign.tiktokcdn.com/cover/7301.jpeg");
  const TikTokVideo record = tiktok_from_json_value<TikTokVideo>(detail);
  EXPECT_EQ(record.video_id, "7301");

  EXPECT_EQ(call("commentActivation"), (json{{"ready", true}, {"count", 6}, {"action", ""}}));

  const json comments = call("comments", json{{"limit", 0}});
  // Eve's repeated comment is reported once and Fay's empty one not at all;
  // replies nest one list deeper than their parent.
  ASSERT_EQ(comments.size(), 2u) << comments.dump(2);
  EXPECT_EQ(comments[0].at("comment_id"), "c1");
  EXPECT_EQ(comments[0].at("author"), "Bea");
  EXPECT_EQ(comments[0].at("author_id"), "bea");
  EXPECT_EQ(comments[0].at("likes"), "12");
  EXPECT_EQ(comments[0].at("time"), "2d ago");
  ASSERT_EQ(comments[0].at("replies").size(), 1u);
  EXPECT_EQ(comments[0].at("replies")[0].at("text"), "Agreed");
  EXPECT_EQ(comments[0].at("replies")[0].at("replies")[0].at("text"), "Same");
  EXPECT_EQ(comments[1].at("text"), "Love it");
  EXPECT_EQ(comments[1].at("likes"), "3.4K");
  EXPECT_EQ(kit::read_video_comment(comments[0], "TikTokComment").replies[0].replies[0].author, "Dee");

  // Without a limit, twenty at most.
  run("const list = document.querySelector('[data-e2e=\"comment-list\"] > ul');"
      "for (let i = 0; i < 22; i += 1) list.insertAdjacentHTML('beforeend',"
      "`<li data-e2e=\"comment-item\" data-comment-id=\"x${i}\"><p data-e2e=\"comment-content\">n${i}</p></li>`);");
  const json twenty = call("comments");
  std::size_t total = 0;
  const std::function<void(const json&)> count = [&](const json& list) {
    for (const json& c : list) {
      ++total;
      count(c.at("replies"));
    }
  };
  count(twenty);
  EXPECT_EQ(total, 20u) << twenty.dump();

  const json scroll = call("scrollComments");
  EXPECT_EQ(scroll.at("clicked"), 6);
  EXPECT_EQ(scroll.at("at_end"), false);
  EXPECT_EQ(page_->evaluate_without_snapshot("document.querySelectorAll('[data-clicked]').length", kNoStop), 6);
}

TEST_F(TikTokPageScriptsTest, PlayerControlsCountOnlyWhereTheyAreOnTop) {
  open("/@ann/video/7305");
  EXPECT_EQ(call("videoState").at("ok"), true);  // identity from og:url, content from the player
  json play = call("playerPlayButton");
  EXPECT_EQ(play.at("found"), true);
  EXPECT_EQ(play.at("hit_owned"), true);
  EXPECT_NEAR(play.at("x").get<double>(), 8 + 140 + 20, 1.0);

  // A guide is dismissed before comments are opened.
  json activation = call("commentActivation");
  EXPECT_EQ(activation.at("action"), "dismiss_guide");
  EXPECT_EQ(activation.at("found"), true);
  run("document.querySelector('[role=dialog]').remove()");
  activation = call("commentActivation");
  EXPECT_EQ(activation.at("action"), "open_comments");
  EXPECT_EQ(activation.at("hit_owned"), true);

  // Covered by an overlay, the button is not offered for a click.
  run("document.getElementById('overlay').style.display = 'block'");
  play = call("playerPlayButton");
  EXPECT_EQ(play.at("found"), false);
  EXPECT_EQ(play.at("hit_owned"), false);

  // The one visible video is the player and its source a candidate; with
  // two visible videos neither is.
  auto sources = [&] {
    std::vector<std::string> out;
    const json detail = call("videoDetail");
    for (const json& c : detail.at("video").at("candidates")) out.push_back(c.at("source"));
    return out;
  };
  const auto from_player = [](const std::vector<std::string>& labels) {
    return std::ranges::any_of(labels, [](const std::string& label) { return label.starts_with("video."); });
  };
  EXPECT_TRUE(from_player(sources()));
  run("document.body.insertAdjacentHTML('beforeend', '<video width=\"100\" height=\"80\"></video>')");
  EXPECT_FALSE(from_player(sources()));
}

TEST_F(TikTokPageScriptsTest, ACreatorProfileAndItsOwnTiles) {
  open("/@ann");
  const json state = call("authorState");
  EXPECT_EQ(state.at("ok"), true);
  EXPECT_EQ(state.at("author_internal_id"), "42");
  const json profile = call("authorProfile");
  EXPECT_EQ(profile.at("handle"), "Ann");
  EXPECT_EQ(profile.at("display_name"), "Ann A");
  EXPECT_EQ(profile.at("bio"), "Cats only");
  EXPECT_EQ(profile.at("verified"), true);
  EXPECT_EQ(profile.at("followers"), "5.1K");  // zero in the state: the page's text
  EXPECT_EQ(profile.at("following"), "12");
  EXPECT_EQ(profile.at("likes"), "5000");
  EXPECT_EQ(profile.at("video_count"), "3");
  EXPECT_EQ(ids_of(profile.at("video_cards")), (std::vector<std::string>{"7301", "7303"}));
  const TikTokAuthorProfile record = tiktok_from_json_value<TikTokAuthorProfile>(profile);
  EXPECT_EQ(record.video_cards[1].duration_seconds, 45);
  EXPECT_EQ(record.video_cards[1].position, 1u);
}

}  // namespace
}  // namespace norva::sites::tiktok
