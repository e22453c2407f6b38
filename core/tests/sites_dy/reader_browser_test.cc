#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <boost/asio/ip/address.hpp>

#include "../cdp/page_browser_fixture.h"
#include "../media_image/media_image_test_support.h"
#include "agent/tools/tool_context.h"
#include "sites/dy/page/author.h"
#include "sites/dy/page/timing.h"
#include "sites/dy/page/video.h"
#include "sites/browser_script/override_store.h"
#include "sites/dy/tools/dy_tools.h"
#include "sites/site_definitions.h"
#include "sites/web/public_url.h"
#include "testing/test_env.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/stop.h"
#include "util/text.h"

// ONNX Runtime keeps two small processor-description blocks for the life of
// the process; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace norva::sites::dy {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

json tool_output(const agent::ToolResult& result) {
  return json::parse(std::get<agent::TextBlock>(result.content.at(0)).text);
}

std::string reader_fixture(const std::string& name) {
  return fs::read_file(std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "dy" / name);
}

// A work page like the fixture's, for work `id`, with `extra` in its body.
std::string work_page(const std::string& id, const std::string& extra, const std::string& head = "") {
  std::string html = reader_fixture("work.html");
  html.replace(html.find("</head>"), 7, head + "</head>");
  html.replace(html.find("</body>"), 7, extra + "</body>");
  (void)id;
  return html;
}

// A creator page with `works` cards and the works count `count`.
std::string author_page(int works, const std::string& count) {
  std::string cards;
  for (int i = 1; i <= works; ++i) {
    const std::string id = fmt::format("74100000000000000{:02}", i);
    cards += fmt::format(
        "<li class='card' data-aweme-id='{0}'><a href='/video/{0}'><div class='videoImage'>"
        "<video src='https://v3-web.douyinvod.com/media/7401.mp4' muted></video><span>0:1{1}</span></div>"
        "<p>work {1}</p></a></li>",
        id, i % 10);
  }
  return fmt::format(
      "<!doctype html><html><head><meta charset='utf-8'><title>猫猫的抖音 - 抖音</title>"
      "<style>.card{{display:block;width:220px;height:140px;margin:4px}}video{{width:200px;height:100px}}</style>"
      "</head><body><div data-e2e='user-detail'><div data-e2e='user-info'><h1 data-e2e='user-title'>猫猫</h1>"
      "</div></div><p>作品 {0}</p><ul data-e2e='user-post-list'>{1}</ul></body></html>",
      count, cards);
}

// Work pages and creator pages on the loopback server, in a Chromium in
// which www.douyin.com and the media host are that server.
class DouyinReaderTest : public cdp::PageBrowserTest {
 protected:
  void SetUp() override {
    saved_timing_ = dy_timing();
    DyTiming& timing = dy_timing();
    timing.identity_poll = 50ms;
    timing.identity_retry = 50ms;
    timing.detail_poll = 50ms;
    timing.comment_scroll_pause = 20ms;
    timing.author_top_pause = 20ms;
    timing.author_scroll_pause = 20ms;
    timing.author_empty_pause = 20ms;
    timing.author_refresh_pause = 50ms;

    const auto page = [this](std::string path, std::string html) {
      https_.route("GET", path, [html = std::move(html)](const httplib::Request&, httplib::Response& response) {
        response.set_content(html, "text/html; charset=utf-8");
      });
    };
    page("/video/7400000000000000001", reader_fixture("work.html"));
    // While the document is replaced the first state reads fail.
    page("/video/7400000000000000005",
         work_page("7400000000000000005", "",
                   "<script>{const all = Document.prototype.querySelectorAll; let failures = 0;"
                   "Document.prototype.querySelectorAll = function (selector) {"
                   "  if (selector === 'video' && failures < 4) { failures += 1; window.__stateFailures = failures; "
                   "throw new Error('Execution context was destroyed'); }"
                   "  return all.call(this, selector); };}</script>"));
    page("/video/7400000000000000006",
         work_page("7400000000000000006",
                   "<div data-e2e='comment-list'>"
                   "<div data-e2e='comment-item' data-comment-id='c1'><a href='/user/u1'>阿猫</a>"
                   "<span data-e2e='comment-level-1'>好可爱</span>"
                   "<ul><li data-e2e='comment-item' data-comment-id='c2'><a href='/user/u2'>阿狗</a>"
                   "<span data-e2e='comment-level-1'>同意</span></li></ul></div>"
                   "<div data-e2e='comment-item' data-comment-id='c3'><a href='/user/u3'>小鱼</a>"
                   "<span data-e2e='comment-level-1'>想养</span></div></div>"
                   "<script>document.querySelector('[data-e2e=\"player-container\"]').insertAdjacentHTML("
                   "'beforeend', '<span data-e2e=\"feed-comment-icon\">3</span>')</script>"));
    page("/video/7400000000000000007",
         work_page("7400000000000000007",
                   "<script>document.querySelector('[data-e2e=\"player-container\"]').insertAdjacentHTML("
                   "'beforeend', '<span data-e2e=\"feed-comment-icon\">0</span>')</script>"));
    page("/video/7400000000000000008",
         "<!doctype html><meta charset='utf-8'><title>抖音</title><p>登录后查看更多精彩内容</p>");
    page("/video/7400000000000000009",
         "<!doctype html><meta charset='utf-8'><title>抖音</title>"
         "<div id='captcha_container' style='width:300px;height:200px'>拖动滑块完成拼图</div>");
    // A work whose player names a poster on Douyin's image host.
    page("/video/7400000000000000010",
         work_page("7400000000000000010",
                   "<script>document.getElementById('one').setAttribute('poster', "
                   "'https://p3-pc.douyinpic.com/poster.png')</script>"));
    page("/poster-text", "<!doctype html><body style='margin:0;background:#fff'>"
                         "<h1 style='font:bold 64px sans-serif;margin:40px'>CATS DAILY</h1></body>");
    page("/user/MS4wLjABAAAAcat", reader_fixture("author.html"));
    page("/", reader_fixture("search.html").replace(reader_fixture("search.html").find("__MODE__"), 8, "{}"));
    page("/user/MS4wDog", reader_fixture("refresh.html"));
    page("/user/MS4wTwelve", author_page(12, "12"));
    page("/user/MS4wBreaks", text::replace_all(author_page(12, "12"), "</body>",
                                               "<script>" +
                                                   fs::read_file(std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" /
                                                                 "feed_breaks_at_third_scroll.js") +
                                                   "</script></body>"));
    page("/user/MS4wNone", author_page(0, "0"));
    PageBrowserTest::SetUp();
    config_set_value("browser.action_speeds.dy", "instant");
  }

  void TearDown() override { dy_timing() = saved_timing_; }

  testing::ChromiumOptions browser_options() override {
    testing::ChromiumOptions options;
    options.extra_args.push_back(fmt::format(
        "--host-resolver-rules=MAP www.douyin.com 127.0.0.1:{0},MAP v3-web.douyinvod.com 127.0.0.1:{0},"
        "MAP * ~NOTFOUND",
        https_.port()));
    return options;
  }

  // The media client of get_videos reaching the media fixture by name; the
  // names resolve to a public address through the policy's resolver.
  DouyinMediaClientFactory media_client() const {
    return [this] {
      DouyinMediaClient client;
      client.hop_check = web::public_url_hop_check([](const std::string&, std::uint16_t, std::stop_token) {
        return std::vector<web::IpAddress>{boost::asio::ip::make_address("93.184.216.34")};
      });
      for (const char* host : {"v3-web.douyinvod.com", "p3-pc.douyinpic.com"}) {
        client.connect_to.push_back(fmt::format("{}:443:127.0.0.1:{}", host, media_.port()));
      }
      client.ca_file = media_.certificate_file().string();
      return client;
    };
  }

  json read(const std::string& id, std::uint64_t comments, bool audio = false) {
    return read_douyin_video(*page_, id, 1, comments, audio, kNoStop);
  }

  testing::FixtureServer https_{testing::Tls::Yes};
  testing::FixtureServer media_{testing::Tls::Yes, {"v3-web.douyinvod.com", "p3-pc.douyinpic.com"}};
  DyTiming saved_timing_;
};

TEST_F(DouyinReaderTest, AWorkIsReadWhileItsDocumentIsStillBeingReplaced) {
  const json result = read("7400000000000000005", 0);
  ASSERT_EQ(result.at("ok"), true) << result.dump();
  EXPECT_EQ(result.at("entity").at("video_id"), "7400000000000000005");
  EXPECT_EQ(result.at("entity").at("author_id"), "MS4wLjABAAAAcat");
  EXPECT_EQ(result.at("entity").at("video").at("resolved_url"), "https://v3-web.douyinvod.com/media/7401.mp4");
  EXPECT_EQ(result.at("entity").at("top_comments"), json::array());
  // The first state reads did fail.
  EXPECT_EQ(page_->evaluate_without_snapshot("window.__stateFailures", kNoStop), 4);
}

TEST_F(DouyinReaderTest, TheIdentityWaitAndTheOpenOfAShownUrl) {
  const std::string url = "https://www.douyin.com/video/7400000000000000001";
  DouyinOpened opened = open_douyin_url(*page_, url, kNoStop);
  EXPECT_TRUE(opened.navigated);
  EXPECT_EQ(opened.previous_url, "about:blank");
  // Already shown, up to the fragment: no navigation.
  page_->evaluate_without_snapshot("window.__kept = true", kNoStop);
  opened = open_douyin_url(*page_, url + "#comments", kNoStop);
  EXPECT_FALSE(opened.navigated);
  EXPECT_EQ(page_->evaluate_without_snapshot("window.__kept", kNoStop), true);

  const json timeout = wait_for_page_identity(*page_, "videoState", "video_id", "7499", 1, opened, kNoStop);
  EXPECT_EQ(timeout.at("reason"), "navigation_timeout");
  EXPECT_EQ(timeout.at("expected_identity"), "7499");
  EXPECT_EQ(timeout.at("observed_url"), url);
  EXPECT_EQ(timeout.at("observed_state").at("video_id"), "7400000000000000001");
  // Any identity will do when none is expected.
  EXPECT_EQ(wait_for_page_identity(*page_, "videoState", "video_id", "", 1, opened, kNoStop).at("ok"), true);
}

TEST_F(DouyinReaderTest, CommentsComeWithTheirRepliesAndAZeroCountNeedsNone) {
  json result = read("https://www.douyin.com/video/7400000000000000006", 8);
  ASSERT_EQ(result.at("ok"), true) << result.dump();
  const json& comments = result.at("entity").at("top_comments");
  ASSERT_EQ(comments.size(), 2u) << comments.dump();
  EXPECT_EQ(comments[0].at("comment_id"), "c1");
  EXPECT_EQ(comments[0].at("text"), "好可爱");
  ASSERT_EQ(comments[0].at("replies").size(), 1u);
  EXPECT_EQ(comments[0].at("replies")[0].at("text"), "同意");
  EXPECT_EQ(comments[1].at("author"), "小鱼");

  result = read("7400000000000000006", 1);
  EXPECT_EQ(result.at("entity").at("top_comments").size(), 1u);

  result = read("7400000000000000007", 8);
  ASSERT_EQ(result.at("ok"), true) << result.dump();
  EXPECT_EQ(result.at("entity").at("comments_count"), "0");
  EXPECT_EQ(result.at("entity").at("top_comments"), json::array());

  // A count that is not "0" and no comment found: the read is incomplete.
  result = read("7400000000000000001", 8);
  EXPECT_EQ(result.at("reason"), "video_detail_incomplete");
  EXPECT_EQ(result.at("missing"), json{"comments"});
}

TEST_F(DouyinReaderTest, ALoginWallMustLastButACaptchaIsReportedAtOnce) {
  auto started = Clock::now();
  json result = read("7400000000000000008", 0);
  EXPECT_EQ(result.at("reason"), "login_required") << result.dump();
  EXPECT_GE(Clock::now() - started, 2s);
  EXPECT_EQ(result.at("state").at("login_required"), true);

  result = read("7400000000000000009", 0);
  EXPECT_EQ(result.at("reason"), "challenge_required") << result.dump();

  // Audio is asked for and the work has none: the read waits for it a
  // little, then goes on without it.
  started = Clock::now();
  result = read_douyin_video(*page_, "7400000000000000001", 30, 0, true, kNoStop);
  EXPECT_EQ(result.at("ok"), true) << result.dump();
  EXPECT_GE(Clock::now() - started, 2s);
  EXPECT_EQ(result.at("entity").at("video").at("audio_url"), "");

  EXPECT_THROW(read("not a work", 0), Error);
}

TEST_F(DouyinReaderTest, AuthorScansCollectTheWorksGrid) {
  // First screen: the first pass that finds a card ends it.
  json result = scan_douyin_author(*page_, "MS4wLjABAAAAcat", std::nullopt, 5, kNoStop);
  ASSERT_EQ(result.at("ok"), true) << result.dump();
  EXPECT_EQ(result.at("profile").at("display_name"), "猫猫");
  // Only the cards in the viewport count, and the first pass had one.
  EXPECT_FALSE(result.at("profile").at("video_cards").empty());
  EXPECT_LE(result.at("profile").at("video_cards").size(), 2u);

  // More asked for than the creator has: the grid stops growing.
  result = scan_douyin_author(*page_, "https://www.douyin.com/user/MS4wTwelve", 30, 5, kNoStop);
  ASSERT_EQ(result.at("ok"), true) << result.dump();
  EXPECT_EQ(result.at("profile").at("video_cards").size(), 12u);
  result = scan_douyin_author(*page_, "MS4wTwelve", 5, 5, kNoStop);
  ASSERT_EQ(result.at("profile").at("video_cards").size(), 5u);
  EXPECT_EQ(result.at("profile").at("video_cards")[0].at("video_id"), "7410000000000000001");

  // No works at all.
  result = scan_douyin_author(*page_, "MS4wNone", 10, 5, kNoStop);
  ASSERT_EQ(result.at("ok"), true) << result.dump();
  EXPECT_EQ(result.at("profile").at("video_cards"), json::array());

  // A works list refused before and after its refresh.
  result = scan_douyin_author(*page_, "MS4wDog", std::nullopt, 5, kNoStop);
  EXPECT_EQ(result.at("ok"), false);
  EXPECT_EQ(result.at("reason"), "author_videos_refused") << result.dump();
  EXPECT_EQ(result.at("profile").at("display_name"), "狗狗");
  EXPECT_EQ(result.at("state").at("logged_out"), true);
  EXPECT_EQ(page_->evaluate_without_snapshot("document.title", kNoStop), "refreshed");

  EXPECT_THROW(scan_douyin_author(*page_, "not/an author", std::nullopt, 5, kNoStop), Error);
}

// A page script that fails in the third pass of the works grid ends the scan;
// the cards read before come back with the profile and the failure.
TEST_F(DouyinReaderTest, AFailureInALaterPassOfTheAuthorScanKeepsTheCards) {
  const json result = scan_douyin_author(*page_, "MS4wBreaks", 30, 5, kNoStop);
  EXPECT_EQ(result.at("ok"), false) << result.dump(2);
  EXPECT_EQ(result.at("reason"), "collection_interrupted");
  EXPECT_NE(result.at("error").get<std::string>().find("the feed broke"), std::string::npos) << result.dump(2);
  EXPECT_EQ(result.at("profile").at("author_id"), "MS4wBreaks");
  EXPECT_FALSE(result.at("profile").at("video_cards").empty());
}

TEST_F(DouyinReaderTest, TheToolSetAndGetVideos) {
  const SiteToolSet five = douyin_tools(page_);
  std::vector<std::string> names;
  for (const auto& tool : five) names.push_back(tool->name());
  EXPECT_EQ(names, (std::vector<std::string>{"search", "get_videos", "author_scan", "page_state", "wait_for_login"}));
  EXPECT_EQ(five[4]->input_schema(), (json{{"type", "object"}, {"properties", json::object()}}));
  const SiteToolSet six = douyin_site_tools(page_, {}, {}, {});
  ASSERT_EQ(six.size(), 6u);
  EXPECT_EQ(six[5]->name(), "browser_script");
  EXPECT_NE(six[5]->description().find(
                "Persistent search results must explicitly return ok:true, preserve query, and return non-empty, "
                "usable video cards before activation."),
            std::string::npos);

  testing::TempDir tmp;
  const agent::ToolContext context("dy-test", tmp.path());
  json summary = tool_output(five[1]->call(
      {{"videos", {" 7400000000000000001 ", "no such work!", 5, "7400000000000000007"}}, {"num_comments", 0}},
      context));
  EXPECT_EQ(summary.at("count"), 3);
  EXPECT_EQ(summary.at("failures"), 1);
  EXPECT_EQ(summary.at("ok"), false);
  EXPECT_EQ(summary.at("videos")[0].at("locator"), "7400000000000000001");
  EXPECT_EQ(summary.at("videos")[0].at("ok"), true);
  EXPECT_FALSE(summary.at("videos")[0].contains("enrichment"));
  EXPECT_EQ(summary.at("videos")[1].at("reason"), "video_read_failed");
  EXPECT_EQ(summary.at("videos")[1].at("locator"), "no such work!");
  EXPECT_EQ(summary.at("videos")[1].at("error"), "invalid Douyin video id or URL");

  // The media folder cannot be made: every read work says so.
  std::ofstream(tmp.path() / "blocked") << "a file, not a folder";
  const agent::ToolContext blocked = context.with_tool_dir(tmp.path() / "blocked");
  summary = tool_output(
      five[1]->call({{"videos", {"7400000000000000001", "bad id!"}}, {"num_comments", 0}, {"ocr", true}}, blocked));
  EXPECT_EQ(summary.at("failures"), 2);
  EXPECT_EQ(summary.at("videos")[0].at("reason"), "enrichment_initialization_failed");
  EXPECT_EQ(summary.at("videos")[0].at("enrichment").at("reason"), "enrichment_initialization_failed");
  EXPECT_EQ(summary.at("videos")[1].at("reason"), "video_read_failed");

  for (const json& bad : {json::object(), json{{"videos", "7400000000000000001"}}}) {
    EXPECT_THROW(five[1]->call(bad, context), Error);
  }
  EXPECT_THROW(five[1]->call({{"videos", {" ", 3}}}, context), Error);

  summary = tool_output(five[2]->call({{"author", "MS4wTwelve"}, {"num", 3}, {"wait_seconds", 5}}, context));
  EXPECT_EQ(summary.at("profile").at("video_cards").size(), 3u);
}

TEST_F(DouyinReaderTest, GetVideosSavesThePosterAndVideoAndReadsThePostersText) {
  media::image::test::use_private_ocr_cache();
  // A poster with printed text: a screenshot of a page that shows it.
  page_->navigate("https://www.douyin.com/poster-text", std::chrono::seconds(60), kNoStop);
  const std::string poster =
      crypto::base64_decode(page_->send("Page.captureScreenshot", {{"format", "png"}}, kNoStop).at("data").get<std::string>());
  media_.route("GET", "/poster.png", 200, "image/png", poster);
  const std::string mp4 = reader_fixture("tiny.mp4");
  media_.route("GET", "/media/7401.mp4", 200, "video/mp4", mp4);

  testing::TempDir tmp;
  const agent::ToolContext context("dy-media", tmp.path());
  const auto tool = new_dy_get_videos_tool(page_, {}, media_client());
  const json summary = tool_output(tool->call(
      {{"videos", {"7400000000000000010"}}, {"num_comments", 0}, {"ocr", true}, {"download_media", true}}, context));
  ASSERT_EQ(summary.at("ok"), true) << summary.dump(2);
  const json& video = summary.at("videos")[0].at("entity").at("video");
  EXPECT_EQ(summary.at("videos")[0].at("enrichment"), (json{{"ok", true}}));
  const std::filesystem::path folder = tmp.path() / "site_media" / "7400000000000000010";
  EXPECT_EQ(fs::read_file(folder / "post.jpg"), poster);
  EXPECT_EQ(fs::read_file(video.at("local_path").get<std::string>()), mp4);
  EXPECT_EQ(std::filesystem::path(video.at("local_path").get<std::string>()).parent_path(), folder);
  EXPECT_NE(video.value("poster_ocr", "").find("CATS"), std::string::npos) << video.dump(2);
}

TEST_F(DouyinReaderTest, TheBoundSubcommandsRunTheirTools) {
  testing::TempHome home;
  bind_dy_site();
  const auto command = [](std::string_view name) {
    for (const SiteToolSpec& entry : site_definition("dy")->commands) {
      if (entry.subcommand == name) return entry.handler;
    }
    throw Error("no such command");
  };
  // Transcribing asks for the video too, so the run tells where media go.
  json result = command("get-videos")(page_, {{"videos", {"bad id!"}}, {"transcribe_audio", true}}, {})({});
  EXPECT_EQ(result.at("command"), "get-videos");
  EXPECT_EQ(result.at("input").at("download_media"), true);
  EXPECT_TRUE(result.at("run").contains("media_dir")) << result.dump(2);
  EXPECT_EQ(result.at("data").at("videos")[0].at("reason"), "video_read_failed");

  // page_state brings the blank tab to Douyin before the tool reads it.
  page_->navigate("about:blank", std::chrono::seconds(10), kNoStop);
  result = command("page_state")(page_, {{"wait_seconds", 5}}, {})({});
  EXPECT_EQ(result.at("data").at("url"), "https://www.douyin.com/") << result.dump(2);
  EXPECT_EQ(result.at("data").at("blank_or_throttled"), false);

  result = command("author")(page_, {{"author", "MS4wTwelve"}, {"num", 2}, {"wait_seconds", 5}}, {})({});
  EXPECT_EQ(result.at("data").at("profile").at("video_cards").size(), 2u);
}

// The commands run the tools the site's builder makes, as a task's do: a
// local override activated for `search` answers the search command too.
TEST_F(DouyinReaderTest, TheCommandsRunTheToolsOfTheSitesBuilder) {
  testing::TempHome home;
  bind_dy_site();
  const browser_script::OverrideStore store(norva_home() / "tool-overrides");
  const std::filesystem::path versions = store.ensure_dir("dy", "search") / "versions";
  fs::write_file_atomic(versions / "cand.js",
                        "return {ok: true, query: input.query, cards: [{video_id: '7499000000000000001', "
                        "url: 'https://www.douyin.com/video/7499000000000000001', title: 'from the override'}]};");
  store.activate("dy", "search", versions / "cand.js", "https://www.douyin.com/", 20000);

  page_->navigate("https://www.douyin.com/", std::chrono::seconds(60), kNoStop);
  const SiteToolSpec* search = nullptr;
  for (const SiteToolSpec& entry : site_definition("dy")->commands) {
    if (entry.subcommand == "search") search = &entry;
  }
  ASSERT_NE(search, nullptr);
  const json result = search->handler(page_, {{"query", "cats"}, {"num", 1}, {"wait_seconds", 5}}, {})({});
  const json& data = result.at("data");
  ASSERT_EQ(data.at("cards").size(), 1u) << result.dump(2);
  EXPECT_EQ(data.at("cards")[0].at("title"), "from the override");
  EXPECT_TRUE(data.contains("_norva_local_override")) << result.dump(2);
}

}  // namespace
}  // namespace norva::sites::dy
