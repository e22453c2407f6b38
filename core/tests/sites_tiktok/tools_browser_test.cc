#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../cdp/page_browser_fixture.h"
#include "agent/tools/tool_context.h"
#include "core/tests/media_image/media_image_test_support.h"
#include "sites/site_definitions.h"
#include "sites/kit/page_reply.h"
#include "sites/tiktok/page/tiktok_page.h"
#include "sites/tiktok/page/timing.h"
#include "sites/tiktok/tools/site.h"
#include "sites/tiktok/tools/tiktok_tools.h"
#include "tiktok_fixture.h"
#include "util/stop.h"
#include "util/text.h"

namespace norva::sites::tiktok {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string tools_result_text(const agent::ToolResult& result) {
  return std::get<agent::TextBlock>(result.content.at(0)).text;
}

// The TikTok tool set on the fixture pages, in a Chromium in which
// www.tiktok.com is the loopback HTTPS server. Pauses are shortened; the
// waits' own minimums are not.
class TikTokToolsTest : public cdp::PageBrowserTest {
 protected:
  void SetUp() override {
    route_tiktok_fixtures(https_);
    https_.route("GET", "/", 200, "text/html; charset=utf-8",
                 "<!doctype html><title>TikTok</title><main><a href='/@ann/video/7301'>For you</a></main>");
    // A post page that fails on its first load and serves the post later;
    // its player page serves the same post without author or comments.
    std::string video = fs::read_file(tiktok_fixtures() / "video.html");
    video = text::replace_all(video, "7301", "7306");
    https_.route("GET", "/@ann/video/7306", [this, video](const httplib::Request&, httplib::Response& response) {
      if (flaky_loads_.fetch_add(1) == 0) {
        response.status = 500;
        return;
      }
      response.set_content(video, "text/html; charset=utf-8");
    });
    std::string player = text::replace_all(fs::read_file(tiktok_fixtures() / "player.html"), "7305", "7306");
    player = text::replace_all(player, "</body>", "<a href=\"/@ann\">Ann</a></body>");
    https_.route("GET", "/player/v1/7306", 200, "text/html; charset=utf-8", player);
    // Player pages whose play button reports its clicks: 7307's is covered
    // by an overlay, 7308's is not.
    for (const char* id : {"7307", "7308"}) {
      std::string page = text::replace_all(fs::read_file(tiktok_fixtures() / "player.html"), "7305", id);
      page = text::replace_all(page, "<button aria-label=\"Play video\"",
                               "<button onclick=\"fetch('/clicked' + location.pathname)\" aria-label=\"Play video\"");
      if (std::string_view(id) == "7307") page = text::replace_all(page, "display:none}", "display:block}");
      https_.route("GET", fmt::format("/player/v1/{}", id), 200, "text/html; charset=utf-8", page);
    }
    https_.route("GET", "/cover/7301.jpeg", 200, "image/jpeg",
                 fs::read_file(std::filesystem::path(NORVA_FIXTURES_DIR) / "media_samples" / "sample.jpg"));
    https_.route("GET", "/clicked/player/v1/7307", 204, "text/plain", "");
    https_.route("GET", "/clicked/player/v1/7308", 204, "text/plain", "");
    saved_timing_ = tiktok_timing();
    TikTokTiming& timing = tiktok_timing();
    timing.page_state_poll = timing.identity_poll = timing.search_poll = 50ms;
    timing.identity_failed_call_pause = timing.search_failed_call_pause = 20ms;
    timing.search_scroll_pause = timing.author_scroll_pause = timing.author_to_top_pause = 20ms;
    timing.detail_poll = timing.comment_activation_poll = timing.comment_scroll_pause = 20ms;
    timing.play_click_pause = 20ms;
    timing.video_identity_min_wait = 3s;
    timing.video_detail_max_wait = 1s;
    bind_tiktok_site();
    PageBrowserTest::SetUp();
    // TikTok's own pacing of page actions, as in a configuration that asks
    // for no pauses.
    config_set_value("browser.action_speeds.tiktok", "instant");
  }
  void TearDown() override { tiktok_timing() = saved_timing_; }

  testing::ChromiumOptions browser_options() override {
    testing::ChromiumOptions options;
    options.extra_args.push_back(tiktok_host_rules(https_.port()));
    return options;
  }

  agent::ToolContext context() const { return agent::ToolContext("tiktok-tools-run", home_.home() / "run"); }

  std::shared_ptr<agent::AgentTool> tool(const std::string& name) {
    for (auto& candidate : tiktok_tools(page_)) {
      if (candidate->name() == name) return candidate;
    }
    return nullptr;
  }

  // The tool's answer and whether it was an error result.
  std::pair<json, bool> call(const std::string& name, const json& input) {
    const agent::ToolResult result = tool(name)->call(input, context());
    return {json::parse(tools_result_text(result)), result.is_error};
  }

  json run_command(std::string_view subcommand, const json& input) {
    const SiteDefinition* definition = site_definition("tiktok");
    for (const SiteToolSpec& entry : definition->commands) {
      if (entry.subcommand == subcommand) return entry.handler(page_, input, {})({});
    }
    ADD_FAILURE() << "no command " << subcommand;
    return {};
  }

  std::vector<std::string> paths_requested() const {
    std::vector<std::string> paths;
    for (const auto& request : https_.requests()) paths.push_back(request.path);
    return paths;
  }

  testing::FixtureServer https_{testing::Tls::Yes, tiktok_certificate_names()};
  TikTokTestMediaClient media_client_{https_};
  std::atomic<int> flaky_loads_{0};
  TikTokTiming saved_timing_;
};

std::vector<std::string> ids_of(const json& cards) {
  std::vector<std::string> ids;
  for (const json& card : cards) ids.push_back(card.at("video_id"));
  return ids;
}

TEST_F(TikTokToolsTest, TheToolSetHasFiveToolsAndTheBuilderMovesTheTabToTikTok) {
  std::vector<std::string> names;
  for (const auto& each : tiktok_tools(page_)) names.push_back(each->name());
  EXPECT_EQ(names, (std::vector<std::string>{"search", "get_videos", "author_scan", "page_state",
                                             "wait_for_tiktok_login"}));

  // The tab starts on about:blank.
  const SiteToolSet built = site_definition("tiktok")->build_tools(page_, {}, {}, {});
  ASSERT_EQ(built.size(), 5u);
  EXPECT_EQ(built[4]->name(), "wait_for_tiktok_login");
  EXPECT_EQ(kTikTokPage.current_url(*page_, kNoStop), "https://www.tiktok.com/");
}

TEST_F(TikTokToolsTest, SearchOpensTheQueryAndCollectsEachCardOnce) {
  auto [found, found_error] = call("search", {{"query", "  café "}});
  EXPECT_FALSE(found_error) << found.dump(2);
  EXPECT_EQ(found.at("ok"), true);
  EXPECT_EQ(found.at("query"), "café");
  EXPECT_EQ(found.at("url"), "https://www.tiktok.com/search?q=caf%C3%A9");
  EXPECT_EQ(ids_of(found.at("cards")), (std::vector<std::string>{"7301", "7302", "7303", "7304"})) << found.dump(2);
  EXPECT_EQ(found.at("count"), 4);

  auto [two, two_error] = call("search", {{"query", "cats"}, {"num", 2}});
  EXPECT_EQ(ids_of(two.at("cards")), (std::vector<std::string>{"7301", "7302"}));

  auto [none, none_error] = call("search", {{"query", "zzqx"}});
  EXPECT_FALSE(none_error);
  EXPECT_EQ(none.at("ok"), true);
  EXPECT_EQ(none.at("count"), 0);
  EXPECT_EQ(none.at("cards"), json::array());

  auto [refused, refused_error] = call("search", {{"query", "dogs"}});
  EXPECT_TRUE(refused_error);
  EXPECT_EQ(refused.at("ok"), false);
  EXPECT_EQ(refused.at("reason"), "search_unavailable");
  EXPECT_EQ(refused.at("count"), 0);

  EXPECT_THAT([&] { call("search", {{"query", "  "}}); },
              ::testing::ThrowsMessage<Error>(::testing::StrEq("missing required argument: query")));
  EXPECT_THAT([&] { call("search", {{"query", std::string(513, 'a')}}); },
              ::testing::ThrowsMessage<Error>(::testing::StrEq("query must contain at most 512 characters")));
}

TEST_F(TikTokToolsTest, TheAuthorScanReadsTheFirstScreenOrScrollsUntilTheGridStops) {
  auto [first, first_error] = call("author_scan", {{"author", "@@ann"}});
  EXPECT_FALSE(first_error) << first.dump(2);
  EXPECT_EQ(first.at("ok"), true);
  EXPECT_EQ(first.at("profile").at("display_name"), "Ann A");
  EXPECT_EQ(ids_of(first.at("profile").at("video_cards")), (std::vector<std::string>{"7301", "7303"}));
  EXPECT_EQ(kTikTokPage.current_url(*page_, kNoStop), "https://www.tiktok.com/@ann");

  // More asked for than the grid holds: the grid stops growing and the scan
  // ends with what it has.
  auto [many, many_error] = call("author_scan", {{"author", "https://www.tiktok.com/@ann"}, {"num", 30}});
  EXPECT_EQ(many.at("ok"), true) << many.dump(2);
  EXPECT_EQ(many.at("profile").at("video_cards").size(), 2u);

  EXPECT_THAT([&] { call("author_scan", {{"author", "ann/../x y"}}); },
              ::testing::ThrowsMessage<Error>(::testing::StrEq("invalid TikTok author handle or URL")));
}

// A page script that fails in the third pass of a collection ends it, and the
// cards collected before come back with the failure instead of being lost.
TEST_F(TikTokToolsTest, AFailureInALaterPassKeepsTheCardsCollected) {
  const std::string breaking = "<script>" +
                               fs::read_file(tiktok_fixtures().parent_path() / "feed_breaks_at_third_scroll.js") +
                               "</script></body>";
  for (const auto& [path, file] : {std::pair{"/search", "search.html"}, std::pair{"/@ann", "profile.html"}}) {
    const std::string html = text::replace_all(fs::read_file(tiktok_fixtures() / file), "</body>", breaking);
    https_.route("GET", path, 200, "text/html; charset=utf-8", html);
  }

  auto [found, found_error] = call("search", {{"query", "cats"}, {"num", 20}});
  EXPECT_TRUE(found_error);
  EXPECT_EQ(found.at("ok"), false);
  EXPECT_EQ(found.at("reason"), "collection_interrupted") << found.dump(2);
  EXPECT_NE(found.at("error").get<std::string>().find("the feed broke"), std::string::npos) << found.dump(2);
  EXPECT_EQ(ids_of(found.at("cards")), (std::vector<std::string>{"7301", "7302", "7303", "7304"}));
  EXPECT_EQ(found.at("count"), 4);
  EXPECT_EQ(found.at("url"), "https://www.tiktok.com/search?q=cats");

  auto [scanned, scanned_error] = call("author_scan", {{"author", "ann"}, {"num", 30}});
  EXPECT_TRUE(scanned_error);
  EXPECT_EQ(scanned.at("reason"), "collection_interrupted") << scanned.dump(2);
  EXPECT_NE(scanned.at("error").get<std::string>().find("the feed broke"), std::string::npos);
  EXPECT_EQ(scanned.at("profile").at("handle"), "Ann");
  EXPECT_EQ(ids_of(scanned.at("profile").at("video_cards")), (std::vector<std::string>{"7301", "7303"}));
}

TEST_F(TikTokToolsTest, GetVideosReadsAPostWithItsNestedComments) {
  auto [read, read_error] =
      call("get_videos", {{"videos", json::array({" https://www.tiktok.com/@ann/video/7301 ", "", 5})}});
  EXPECT_FALSE(read_error) << read.dump(2);
  EXPECT_EQ(read.at("count"), 1);
  EXPECT_EQ(read.at("failures"), 0);
  const json& entry = read.at("videos")[0];
  EXPECT_EQ(entry.at("locator"), "https://www.tiktok.com/@ann/video/7301");
  EXPECT_EQ(entry.at("entity").at("video_id"), "7301");
  EXPECT_EQ(entry.at("entity").at("author_id"), "ann");
  const json& comments = entry.at("entity").at("top_comments");
  ASSERT_EQ(comments.size(), 2u) << entry.dump(2);
  EXPECT_EQ(comments[0].at("replies")[0].at("replies")[0].at("author"), "Dee");
  EXPECT_FALSE(entry.contains("enrichment"));

  // A locator that is no TikTok post fails its entry, not the call.
  auto [bad, bad_error] = call("get_videos", {{"videos", {"https://example.com/video/1"}}, {"num_comments", 0}});
  EXPECT_TRUE(bad_error);
  EXPECT_EQ(bad.at("videos")[0].at("reason"), "video_read_failed");
  EXPECT_EQ(bad.at("videos")[0].at("error"), "invalid TikTok video id or URL");

  const struct {
    json input;
    const char* message;
  } refusals[] = {
      {json{{"videos", "7301"}}, "videos must be a non-empty array"},
      {json{{"videos", {std::string(2049, '7')}}}, "videos entries must contain at most 2048 characters"},
      {json{{"videos", std::vector<std::string>(101, "7301")}}, "get_videos accepts at most 100 videos per call"},
      {json{{"videos", {" ", 3}}}, "videos must contain at least one id or URL"},
  };
  for (const auto& refusal : refusals) {
    EXPECT_THAT([&] { call("get_videos", refusal.input); },
                ::testing::ThrowsMessage<Error>(::testing::StrEq(refusal.message)));
  }
}

TEST_F(TikTokToolsTest, APostPageThatNeverLoadsIsReadFromThePlayerAndItsCanonicalPage) {
  // The identity wait's shortened least time bounds the wait for the page
  // that never loads. The wait also bounds each opening until TikTok
  // answers, so it leaves the player page room to open on a loaded machine.
  auto [read, read_error] =
      call("get_videos", {{"videos", {"https://www.tiktok.com/@ann/video/7306"}}, {"wait_seconds", 3}});
  ASSERT_FALSE(read_error) << read.dump(2);
  const json& entity = read.at("videos")[0].at("entity");
  EXPECT_EQ(entity.at("video_id"), "7306");
  EXPECT_EQ(entity.at("author_id"), "ann");
  // The canonical page's description, merged over the player's reading.
  EXPECT_EQ(entity.at("description"), "Cats being cats #cats #pets");
  ASSERT_EQ(entity.at("top_comments").size(), 2u) << entity.dump(2);
  EXPECT_EQ(entity.at("top_comments")[0].at("replies")[0].at("text"), "Agreed");
  const auto paths = paths_requested();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/player/v1/7306"), paths.end());
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/@ann/video/7306"), 2);
}

// Playback is started by a click only where the page reports the button as
// its own; a covered button is left alone and the read goes on. The wait
// bounds each opening until TikTok answers: these pages answer, and it leaves
// them room to open on a loaded machine.
TEST_F(TikTokToolsTest, OnlyAnUncoveredPlayButtonIsClicked) {
  auto [covered, covered_error] = call(
      "get_videos", {{"videos", {"7307"}}, {"num_comments", 0}, {"download_media", true}, {"wait_seconds", 5}});
  EXPECT_EQ(covered.at("videos")[0].at("entity").at("video_id"), "7307") << covered.dump(2);
  auto [open, open_error] = call(
      "get_videos", {{"videos", {"7308"}}, {"num_comments", 0}, {"download_media", true}, {"wait_seconds", 5}});
  EXPECT_EQ(open.at("videos")[0].at("entity").at("video_id"), "7308") << open.dump(2);
  const auto paths = paths_requested();
  EXPECT_EQ(std::find(paths.begin(), paths.end(), "/clicked/player/v1/7307"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/clicked/player/v1/7308"), paths.end());
}

// The commands run the tools the site's builder makes, as a task's do: the
// builder first brings a tab showing another page to TikTok.
TEST_F(TikTokToolsTest, TheCommandsRunTheToolsOfTheSitesBuilder) {
  ASSERT_EQ(kTikTokPage.current_url(*page_, kNoStop), "about:blank");
  const json read = run_command("get-videos", {{"videos", {"not a post id!"}}});
  EXPECT_EQ(read.at("data").at("videos")[0].at("reason"), "video_read_failed") << read.dump(2);
  EXPECT_EQ(kTikTokPage.current_url(*page_, kNoStop), "https://www.tiktok.com/");
}

TEST_F(TikTokToolsTest, TheCommandsRunTheirToolsThroughTheBoundHandlers) {
  const json state = run_command("page_state", {{"wait_seconds", 5}});
  EXPECT_EQ(state.at("command"), "page_state");
  EXPECT_EQ(kTikTokPage.current_url(*page_, kNoStop), "https://www.tiktok.com/");
  EXPECT_EQ(state.at("data").at("blank_or_throttled"), false) << state.dump(2);

  const json author = run_command("author", {{"author", "ann"}});
  EXPECT_EQ(author.at("data").at("profile").at("handle"), "Ann") << author.dump(2);

  // Transcription needs the video, so the command downloads it: the input
  // says so and the result names the media directory.
  media::image::test::LocalSpeechStandIn speech;
  const json videos = run_command(
      "get-videos", {{"videos", {"https://www.tiktok.com/@ann/video/7301"}}, {"transcribe_audio", true}});
  EXPECT_EQ(videos.at("input").at("download_media"), true) << videos.dump(2);
  EXPECT_TRUE(videos.at("run").contains("media_dir")) << videos.dump(2);
  EXPECT_EQ(videos.at("data").at("videos")[0].at("entity").at("video_id"), "7301");
  const json& entry = videos.at("data").at("videos")[0];
  EXPECT_EQ(entry.at("enrichment"), json({{"ok", true}})) << entry.dump(2);
  EXPECT_EQ(entry.at("entity").at("video").at("transcript"), "heard video.mp4");

  const json text_flag = run_command(
      "get-videos",
      {{"videos", {"https://www.tiktok.com/@ann/video/7301"}}, {"transcribe_audio", "true"}, {"num_comments", 0}});
  EXPECT_FALSE(text_flag.at("input").contains("download_media"));
}

}  // namespace
}  // namespace norva::sites::tiktok
