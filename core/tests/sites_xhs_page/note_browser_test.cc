// The open note on the Xiaohongshu fixture grid (testing/fixtures/sites/xhs/
// notes_grid.html) in a real Chromium: closing, card clicks, comments,
// extraction with its media stages, and publication times.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "../sites_xhs/xhs_page_fixture.h"
#include "sites/web/public_url.h"
#include "sites/xhs/page/note.h"
#include "sites/xhs/page/note_media.h"
#include "testing/error_text.h"
#include "util/stop.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

constexpr const char* kCdnHost = "sns-webpic-qc.xhscdn.com";
constexpr const char* kVideoHost = "sns-video-bd.xhscdn.com";

class XhsNoteTest : public XhsPageTest {
 protected:
  void SetUp() override {
    XhsPageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string png = fs::read_file(stdfs::path(NORVA_FIXTURES_DIR) / "media_samples" / "sample.png");
    for (int i = 0; i < 9; ++i) media_.route("GET", "/n1/" + std::to_string(i) + ".png", 200, "image/png", png);
    media_.route("GET", "/img/a.png", 200, "image/png", png);
    media_.route("GET", "/secret.png", 200, "image/png", "local secret");
    media_.route("GET", "/n7.mp4", 200, "video/mp4", "n7 video bytes");
    server_.route("GET", "/media/n5-played.mp4", 200, "video/mp4", "n5 video bytes");
    // The page scan reads no text unless a test says otherwise.
    install_recognizer("");
  }

  void open_grid(const std::string& query) {
    page_->navigate(fixture_url("notes_grid.html") + "?" + query, std::chrono::seconds(30), kNoStop);
  }

  std::vector<std::string> beacons(const std::string& what) const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) {
      if (request.path == "/log/" + what) out.push_back(request.query);
    }
    return out;
  }

  // A media state whose downloads reach the media fixture by name: the CDN
  // name resolves to a public address and lan.example to the LAN; both
  // connect to the loopback fixture, whose log shows any request made.
  std::shared_ptr<NoteMediaState> media_state() {
    XhsMediaReach reach;
    reach.resolver = [](const std::string& host, std::uint16_t, std::stop_token) {
      if (host == kCdnHost || host == kVideoHost) {
        return std::vector<web::IpAddress>{boost::asio::ip::make_address("93.184.216.34")};
      }
      if (host == "lan.example") return std::vector<web::IpAddress>{boost::asio::ip::make_address("10.0.0.7")};
      throw Error("Name or service not known");
    };
    const std::string port = std::to_string(media_.port());
    reach.test_reach.connect_to = {std::string(kCdnHost) + ":443:127.0.0.1:" + port,
                                   std::string(kVideoHost) + ":443:127.0.0.1:" + port,
                                   "lan.example:443:127.0.0.1:" + port};
    reach.test_reach.ca_file = media_.certificate_file().string();
    return xhs_site_media_dir(agent::ToolContext("run", run_.path()), nullptr, true, false, reach);
  }

  std::size_t media_requests(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : media_.requests()) n += request.path == path ? 1 : 0;
    return n;
  }

  testing::TempDir run_;
  testing::FixtureServer media_{testing::Tls::Yes, {kCdnHost, kVideoHost, "lan.example"}};
};

TEST_F(XhsNoteTest, EachCloseStrategyIsTriedInTurn) {
  const struct {
    const char* mode;
    const char* strategy;
  } cases[] = {
      {"escape", "escape"}, {"dispatch", "escape_dispatch"}, {"button", "close_button"}, {"history", "history_back"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    open_grid(std::string("close=") + c.mode);
    ASSERT_EQ(click_xhs_card(context_, "n1", std::nullopt, 4.0, kNoStop).at("ok"), true);
    set_shared_string(*context_.shared_text, "n1");
    const json closed = close_xhs_note(context_, 0, kNoStop);
    EXPECT_EQ(closed.at("ok"), true) << closed.dump(1);
    EXPECT_EQ(closed.at("strategy"), c.strategy);
    EXPECT_EQ(closed.at("state").at("detail_ready"), false);
    EXPECT_EQ(closed.contains("selector"), std::string(c.mode) == "button");
    if (closed.contains("selector")) {
      EXPECT_EQ(closed.at("selector"), ".close-circle");
    }
    EXPECT_EQ(media::image::get_shared_string(*context_.shared_text), "");
  }
  const json again = close_xhs_note(context_, 0, kNoStop);
  EXPECT_EQ(again.at("strategy"), "already_closed");
  EXPECT_FALSE(again.contains("url"));
}

TEST_F(XhsNoteTest, ANoteThatNeverClosesReportsTheStateAfterTheDispatchAndTheBlock) {
  install_recognizer("访问频繁，请稍后再试");
  open_grid("close=never&route=none");
  ASSERT_EQ(click_xhs_card(context_, std::nullopt, 0, 4.0, kNoStop).at("ok"), true);
  set_shared_string(*context_.shared_text, "n1");
  const json failed = close_xhs_note(context_, 0, kNoStop);
  EXPECT_EQ(failed.at("ok"), false);
  EXPECT_EQ(failed.at("strategy"), "close_failed");
  EXPECT_EQ(failed.at("error"),
            "Note modal did not close after Escape, JS-dispatch Escape, and close-button attempts");
  EXPECT_EQ(failed.at("state").at("detail_ready"), true);
  EXPECT_EQ(failed.at("state").at("on_detail_route"), false);
  EXPECT_EQ(failed.at("reason"), "rate_limited");
  EXPECT_EQ(failed.at("page_ocr_region"), "center_70_percent");
  EXPECT_EQ(media::image::get_shared_string(*context_.shared_text), "n1");
}

TEST_F(XhsNoteTest, CardClicksOpenTheOverlayOrSayWhyNot) {
  open_grid("close=escape");
  const json missing = click_xhs_card(context_, std::string("nope"), 4, 1.0, kNoStop);
  EXPECT_EQ(missing.at("ok"), false);
  EXPECT_EQ(missing.at("strategy"), "card_lookup_failed");
  EXPECT_EQ(missing.at("error"), "card_not_found");
  EXPECT_TRUE(beacons("card-click").empty());

  const json opened = click_xhs_card(context_, std::string("n2"), std::nullopt, 4.0, kNoStop);
  EXPECT_EQ(opened.at("ok"), true) << opened.dump(1);
  EXPECT_EQ(opened.at("strategy"), "cover_click");
  EXPECT_EQ(opened.at("target").at("note_id"), "n2");
  EXPECT_EQ(note_id_of_xhs_url(opened.at("url").get<std::string>()), "n2");
  EXPECT_EQ(beacons("card-click"), (std::vector<std::string>{"id=n2&trusted=true"}));

  open_grid("open=never");
  const json never = click_xhs_card(context_, std::string("n1"), std::nullopt, 1.0, kNoStop);
  EXPECT_EQ(never.at("ok"), false);
  EXPECT_EQ(never.at("strategy"), "card_click_failed");
  EXPECT_EQ(never.at("error"),
            "Note overlay did not open after card-click attempts; site may be throttling or layout changed");
  EXPECT_TRUE(never.contains("page_ocr_region"));
  EXPECT_EQ(beacons("card-click").size(), 3u) << "one trusted click per attempt";

  open_grid("open=login");
  const json login = click_xhs_card(context_, std::string("n1"), std::nullopt, 1.0, kNoStop);
  EXPECT_EQ(login.at("error"), "login_required");
  EXPECT_FALSE(login.contains("page_ocr_region"));
}

TEST_F(XhsNoteTest, AStaleOverlayIsRetriedTwiceThenReported) {
  open_grid("stale=1");
  const json result = open_xhs_note(context_, std::nullopt, std::string("n1"), 2.0, NoteReadOptions{}, kNoStop);
  EXPECT_EQ(result.at("ok"), false);
  EXPECT_EQ(result.at("error"), "stale_note: expected n1, got n2");
  EXPECT_EQ(result.at("perf").at("open_stale_retries"), 2);
  EXPECT_EQ(result.at("entity").at("note_id"), "n2");
  EXPECT_EQ(beacons("card-click").size(), 3u);
}

TEST_F(XhsNoteTest, CommentLoadingStopsForTheRightReason) {
  const struct {
    const char* mode;
    std::int64_t budget;
    const char* stop_reason;
    std::size_t comments;
    std::size_t first_replies;
    std::int64_t returned_total;
  } cases[] = {
      {"budget", 3, "budget_reached", 1, 2, 3},
      {"end", 0, "exhausted", 2, 0, 2},
      {"stalled", 0, "stalled", 1, 0, 1},
      {"late", 0, "exhausted", 1, 2, 3},
      {"scroll", 0, "exhausted", 9, 0, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    open_grid(std::string("show=n1&comments=") + c.mode);
    const json loaded = load_xhs_comments(context_, c.budget, 30.0, kNoStop);
    EXPECT_EQ(loaded.at("stop_reason"), c.stop_reason) << loaded.dump(1);
    ASSERT_EQ(loaded.at("comments").size(), c.comments);
    EXPECT_EQ(loaded.at("comments").at(0).at("sub_comments").size(), c.first_replies);
    EXPECT_EQ(loaded.at("returned_total"), c.returned_total);
    EXPECT_EQ(loaded.at("ready"), true);
    if (std::string(c.mode) == "end") {
      EXPECT_EQ(loaded.at("rounds"), 1);
    }
  }
  EXPECT_EQ(beacons("expand").size() >= 1, true);

  open_grid("show=n1&comments=none");
  const json none = load_xhs_comments(context_, 0, 0, kNoStop);
  EXPECT_EQ(none.at("comments"), json::array());
  EXPECT_EQ(none.at("ready"), true) << "the no-comment wording settles the probe";

  open_grid("show=n1&comments=end&short=1");
  const json not_scrollable = xhs_scroll_in_note(context_, 400, kNoStop);
  EXPECT_EQ(not_scrollable, (json{{"ok", false}, {"container", "none"}, {"delta", 0}, {"error", "note_not_scrollable"}}));
  EXPECT_EQ(page_->evaluate("window.scrollY", kNoStop), 0);
}

TEST_F(XhsNoteTest, ExtractionWarnsOnARepeatAndCutsTheImages) {
  open_grid("close=escape");
  context_.media = media_state();
  NoteReadOptions options;
  options.download_media = true;
  options.max_images = 3;
  const json opened = open_xhs_note(context_, std::nullopt, std::string("n1"), 4.0, options, kNoStop);
  ASSERT_EQ(opened.at("ok"), true) << opened.dump(1);
  const json& entity = opened.at("entity");
  EXPECT_FALSE(entity.contains("stale_warning"));
  ASSERT_EQ(entity.at("images").size(), 3u);
  EXPECT_EQ(entity.at("image_count"), 3);
  for (const json& image : entity.at("images")) {
    ASSERT_TRUE(image.contains("local_path")) << image.dump();
    EXPECT_TRUE(image.at("local_path").get<std::string>().starts_with((run_.path() / "site_media").string()));
  }
  EXPECT_EQ(entity.at("wait").at("ready"), true);
  for (const char* key : {"open_ms", "extract_ms", "download_ms"}) EXPECT_TRUE(opened.at("perf").contains(key)) << key;
  EXPECT_EQ(opened.at("perf").at("open_strategy"), "cover_click");

  const XhsNote again = extract_xhs_note_task(NoteReadOptions{}, context_, 4.0, kNoStop);
  ASSERT_TRUE(again.stale_warning);
  EXPECT_EQ(*again.stale_warning, stale_note_warning("n1"));
  EXPECT_EQ(close_xhs_note(context_, 1.0, kNoStop).at("ok"), true);

  context_.media = nullptr;
  const json unavailable = open_xhs_note(context_, std::nullopt, std::string("n2"), 4.0, options, kNoStop);
  ASSERT_EQ(unavailable.at("ok"), true);
  for (const json& image : unavailable.at("entity").at("images")) {
    EXPECT_EQ(image.at("download_error"), "media processor unavailable");
  }
}

TEST_F(XhsNoteTest, VideoNotesKeepTheirStreamsAndRefuseBlobAddresses) {
  open_grid("show=n3");
  const XhsNote streams = extract_xhs_note_task(NoteReadOptions{}, context_, 4.0, kNoStop);
  EXPECT_EQ(streams.type, "video");
  EXPECT_EQ(streams.video.value("master_url", ""), "https://sns-video-bd.xhscdn.com/n3.mp4");
  EXPECT_EQ(streams.video.value("codec", ""), "h264");

  open_grid("show=n4");
  context_.media = media_state();
  NoteReadOptions options;
  options.download_media = true;
  options.download_video_file = true;
  const XhsNote blob = extract_xhs_note_task(options, context_, 4.0, kNoStop);
  EXPECT_EQ(blob.video.value("download_error", ""),
            "downloadable video URL not found (blob: URLs cannot be downloaded)");
  EXPECT_FALSE(blob.video.contains("download_ms"));
}

// The embedded state's streams, the player and what the page fetched are all
// candidates; the best stream is the H.265 one 1080 wide, not the larger
// H.264 one nor the first H.265 one.
TEST_F(XhsNoteTest, AVideoRecordListsEveryCandidateAndPicksTheWideH265Stream) {
  open_grid("show=n5");
  const json video = extract_xhs_note_task(NoteReadOptions{}, context_, 4.0, kNoStop).video;
  const std::string cdn = std::string("https://") + kVideoHost + "/";
  const std::string backup = "https://sns-bak.xhscdn.com/";
  EXPECT_EQ(video.at("master_url"), cdn + "n5-265.mp4") << video.dump(1);
  EXPECT_EQ(video.at("url"), cdn + "n5-265.mp4");
  EXPECT_EQ(video.at("resolved_url"), cdn + "n5-265.mp4");
  EXPECT_EQ(video.at("codec"), "hevc");
  EXPECT_EQ(video.at("width"), 1080);
  EXPECT_EQ(video.at("height"), 1920);
  EXPECT_EQ(video.at("size"), 5000000);
  EXPECT_EQ(video.at("duration_s"), 21);
  EXPECT_EQ(video.at("poster_url"), std::string("https://") + kCdnHost + "/n5/poster.png");

  const auto candidate = [](const std::string& url, const char* source) {
    return json{{"url", url}, {"source", source}};
  };
  json addressed = json::array();
  std::vector<std::string> player_sources;
  for (const json& c : video.at("candidates")) {
    if (c.at("url").get<std::string>().starts_with("blob:")) {
      player_sources.push_back(c.at("source"));
    } else {
      addressed.push_back(c);
    }
  }
  EXPECT_EQ(addressed, json::array({candidate(cdn + "n5-265.mp4", "initial_state"),
                                    candidate(backup + "n5-265.mp4", "initial_state"),
                                    candidate(cdn + "n5-264.mp4", "initial_state"),
                                    candidate(backup + "n5-264.mp4", "initial_state"),
                                    candidate(cdn + "n5-265-720.mp4", "initial_state"),
                                    candidate("https://www.xiaohongshu.com/media/n5-played.mp4", "performance")}));
  // The player's object URL once, as its current or its set source.
  ASSERT_EQ(player_sources.size(), 1u);
  EXPECT_TRUE(player_sources[0] == "video.currentSrc" || player_sources[0] == "video.src") << player_sources[0];
  json urls = json::array();
  for (const json& c : video.at("candidates")) urls.push_back(c.at("url"));
  EXPECT_EQ(video.at("source_urls"), urls);

  const json& streams = video.at("state_streams");
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[0].at("codec"), "h264");
  EXPECT_EQ(streams[1].at("width"), 720);
  EXPECT_EQ(streams[2], (json{{"url", cdn + "n5-265.mp4"},
                              {"backup_urls", {backup + "n5-265.mp4"}},
                              {"width", 1080},
                              {"height", 1920},
                              {"size", 5000000},
                              {"codec", "hevc"},
                              {"format", "mp4"}}));
}

// A player on an object URL with no stream in the page state: its <source>
// address is the one downloaded.
TEST_F(XhsNoteTest, ABlobPlayerStillDownloadsFromAnotherCandidate) {
  open_grid("show=n7");
  context_.media = media_state();
  NoteReadOptions options;
  options.download_media = true;
  options.download_video_file = true;
  const XhsNote note = extract_xhs_note_task(options, context_, 4.0, kNoStop);
  const std::string address = std::string("https://") + kVideoHost + "/n7.mp4";
  EXPECT_EQ(note.video.at("master_url"), "");
  EXPECT_EQ(note.video.at("resolved_url"), address) << note.video.dump(1);
  EXPECT_EQ(note.video.at("candidates").back(), (json{{"url", address}, {"source", "source"}}));
  ASSERT_TRUE(note.video.contains("local_path")) << note.video.dump(1);
  EXPECT_EQ(fs::read_file(note.video.at("local_path").get<std::string>()), "n7 video bytes");
  EXPECT_EQ(media_requests("/n7.mp4"), 1u);
}

// Inline images, avatars and interface assets are no note images; the resize
// segment goes and an address in the query stays as the site wrote it.
TEST_F(XhsNoteTest, NoteImageAddressesAreCleanedOnThePage) {
  open_grid("show=n6");
  const XhsNote note = extract_xhs_note_task(NoteReadOptions{}, context_, 4.0, kNoStop);
  std::vector<std::string> urls;
  for (const json& image : note.images) urls.push_back(image.at("url"));
  EXPECT_EQ(urls, (std::vector<std::string>{std::string("https://") + kCdnHost + "/n6/0.png",
                                            std::string("https://") + kCdnHost + "/n6/1.png?from=http://x",
                                            "https://www.xiaohongshu.com/n6/2.png"}));
  EXPECT_EQ(note.image_count, 3);
}

TEST_F(XhsNoteTest, ImagesOutsideThePublicWebAreRefusedAndNeverRequested) {
  const std::string images = std::string("https://") + kCdnHost + "/img/a.png,https://127.0.0.1:" +
                             std::to_string(media_.port()) + "/secret.png,https://lan.example/secret.png";
  open_grid("show=n1&imgs=" + images);
  context_.media = media_state();
  NoteReadOptions options;
  options.download_media = true;
  const XhsNote note = extract_xhs_note_task(options, context_, 4.0, kNoStop);
  ASSERT_EQ(note.images.size(), 3u);
  EXPECT_TRUE(note.images[0].value("local_path", "").starts_with((run_.path() / "site_media").string()))
      << note.images[0].dump();
  EXPECT_EQ(note.images[1].value("download_error", ""), "private and local network addresses are blocked");
  EXPECT_EQ(note.images[2].value("download_error", ""), "URL host resolves to a private or local network address");
  EXPECT_EQ(media_requests("/img/a.png"), 1u);
  EXPECT_EQ(media_requests("/secret.png"), 0u);
}

TEST_F(XhsNoteTest, RecognisedImagesAreNotRecognisedAgain) {
  auto state = media_state();
  std::atomic<int> calls = 0;
  state->services.ocr.recognize_file = [&calls](const stdfs::path&, std::uint64_t key) {
    ++calls;
    runtime::OcrBatchResult result;
    result.items.push_back({key, std::string("识别文字"), ""});
    return result;
  };
  XhsNote note;
  note.images = {json{{"local_path", "/a.png"}, {"ocr_text", "已有"}}, json{{"local_path", "/b.png"}},
                 json{{"url", "https://x/c.png"}}};
  ocr_note_media(*state, note, {});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(note.images[0].at("ocr_text"), "已有");
  EXPECT_EQ(note.images[1].at("ocr_text"), "识别文字");
  EXPECT_FALSE(note.images[2].contains("ocr_text"));
}

// The date bar is read in Beijing time whatever zone the browser runs in.
TEST_F(XhsNoteTest, PublicationTimesAreBeijingTimeInAnyBrowserZone) {
  const struct {
    const char* name;
    std::int64_t now_ms;
    std::string query;
    json published;
    std::string date;
  } cases[] = {
      {"page state instant", 1789862400000, "bar=09-08&state_time=1788927240000",
       {{"at", "2026-09-09T12:14:00+08:00"}, {"date", "2026-09-09"}, {"precision", "second"}, {"source", "page_state"}},
       "09-09"},
      {"minutes ago", 1791604620000, "bar=5%E5%88%86%E9%92%9F%E5%89%8D",
       {{"at", "2026-10-10T11:52:00+08:00"}, {"date", "2026-10-10"}, {"precision", "minute"}, {"source", "date_bar"}},
       "10-10"},
      {"last year's day", 1798855200000, "bar=12-31",
       {{"date", "2026-12-31"}, {"precision", "day"}, {"source", "date_bar"}}, "2026-12-31"},
      {"no such day", 1791604620000, "bar=02-30", {{"precision", "unknown"}, {"source", "none"}}, "02-30"},
  };
  for (const char* zone : {"America/Phoenix", "Pacific/Kiritimati"}) {
    SCOPED_TRACE(zone);
    page_->send("Emulation.setTimezoneOverride", {{"timezoneId", zone}}, kNoStop);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string clock = fmt::format(
          "(() => {{ const fixed = {}; const Real = Date; class Fixed extends Real {{ constructor(...a) {{ "
          "if (a.length === 0) super(fixed); else super(...a); }} static now() {{ return fixed; }} }} "
          "window.Date = Fixed; }})();",
          c.now_ms);
      const json script = page_->send("Page.addScriptToEvaluateOnNewDocument", {{"source", clock}}, kNoStop);
      open_grid("show=n1&" + c.query);
      const json note = call_xhs_page_script(context_, "note", std::nullopt, kNoStop);
      json published = note.at("published");
      published.erase("label");
      published.erase("timezone");
      EXPECT_EQ(published, c.published) << note.dump(1);
      EXPECT_EQ(note.at("date"), c.date);
      EXPECT_EQ(note.at("published").at("timezone"), "Asia/Shanghai");
      page_->send("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", script.at("identifier")}}, kNoStop);
    }
    const json clock = page_->send(
        "Page.addScriptToEvaluateOnNewDocument",
        {{"source", "(() => { const R = Date; Date.now = () => 1791604620000; })();"}}, kNoStop);
    open_grid("show=n1&bar=%E7%BC%96%E8%BE%91%E4%BA%8E%203%E5%A4%A9%E5%89%8D%20%E5%8C%97%E4%BA%AC");
    const json edited = call_xhs_page_script(context_, "note", std::nullopt, kNoStop);
    EXPECT_EQ(edited.at("date_edited"), true);
    EXPECT_EQ(edited.at("ip_location"), "北京");
    EXPECT_EQ(edited.at("edited").at("precision"), "day");
    EXPECT_EQ(edited.at("edited").at("source"), "date_bar");
    EXPECT_EQ(edited.at("edited").at("date"), "2026-10-07");
    EXPECT_EQ(edited.at("published").at("source"), "none");
    page_->send("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", clock.at("identifier")}}, kNoStop);
  }
}

}  // namespace
}  // namespace norva::sites::xhs
