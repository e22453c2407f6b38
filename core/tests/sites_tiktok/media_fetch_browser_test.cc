#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../cdp/page_browser_fixture.h"
#include "agent/tools/tool_context.h"
#include "core/tests/media_image/media_image_test_support.h"
#include "media/common/media_files.h"
#include "sites/tiktok/page/timing.h"
#include "sites/tiktok/tools/media_fetch.h"
#include "sites/tiktok/tools/tiktok_tools.h"
#include "tiktok_fixture.h"
#include "util/error.h"
#include "util/stop.h"
#include "util/text.h"

// The OCR engine's runtime keeps a few CPU-description blocks for the
// process's lifetime.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace norva::sites::tiktok {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kMedia = "https://v16-webapp.tiktokcdn.com";
constexpr const char* kCookie = "tt_media=granted";
// The site's own domain also serves media; only the tab holds its cookie.
constexpr const char* kCookieUrl = "https://www.tiktok.com/m/cookie.mp4";

// Media routes on TikTok's media hosts: the direct client reaches them through
// connect-to entries, the tab through Chromium's host rules (which leave the
// poster host, the private host and the off-list host unresolvable). The
// media host's answers may be read from TikTok's pages, as from the real CDN;
// the redirects may not.
class TikTokMediaFetchTest : public cdp::PageBrowserTest {
 protected:
  void SetUp() override {
    media::image::test::use_private_ocr_cache();
    mp4_ = fs::read_file(tiktok_fixtures() / "tiny.mp4");
    jpg_ = fs::read_file(stdfs::path(NORVA_FIXTURES_DIR) / "media_samples" / "sample.jpg");
    https_.route("GET", "/", 200, "text/html; charset=utf-8", "<!doctype html><title>TikTok</title>");
    const auto media = [](std::string type, std::string body) {
      return [type, body](const httplib::Request&, httplib::Response& response) {
        allow_tiktok(response);
        response.set_content(body, type);
      };
    };
    https_.route("GET", "/m/ok.mp4", media("video/mp4", mp4_));
    https_.route("GET", "/m/octet.mp4", media("Binary/Octet-Stream", mp4_));
    https_.route("GET", "/m/plain.mp4", media("text/plain", mp4_));
    https_.route("GET", "/m/list.mp4",
                 media("application/octet-stream", "\xEF\xBB\xBF\r\n\n#EXTM3U\n#EXT-X-VERSION:3\n"));
    https_.route("GET", "/m/short.mp4", media("video/mp4", mp4_.substr(0, 11)));
    https_.route("GET", "/m/poster.jpg", media("image/webp", jpg_));
    https_.route("GET", "/m/Index.M3U8", media("video/mp4", mp4_));
    // Only the browser holds the cookie this answer needs.
    https_.route("GET", "/m/cookie.mp4", [this](const httplib::Request& request, httplib::Response& response) {
      allow_tiktok(response);
      if (request.get_header_value("Cookie").find(kCookie) == std::string::npos) {
        response.status = 403;
        return;
      }
      response.set_content(mp4_, "video/mp4");
    });
    https_.route("GET", "/m/off.mp4", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("https://cdn.example.org/m/ok.mp4");
    });
    for (int hop = 1; hop <= 5; ++hop) {
      https_.route("GET", fmt::format("/hop/{}", hop), [hop](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(hop == 1 ? fmt::format("{}/m/ok.mp4", kMedia)
                                       : fmt::format("{}/hop/{}", kMedia, hop - 1));
      });
    }
    PageBrowserTest::SetUp();
    // TikTok's own pacing of page actions, as in a configuration that asks
    // for no pauses.
    config_set_value("browser.action_speeds.tiktok", "instant");
    page_->navigate("https://www.tiktok.com/", std::chrono::seconds(30), kNoStop);
    const json set = page_->send("Network.setCookie", {{"name", "tt_media"},
                                                       {"value", "granted"},
                                                       {"domain", "www.tiktok.com"},
                                                       {"path", "/"},
                                                       {"secure", true},
                                                       {"sameSite", "None"}}, kNoStop);
    ASSERT_EQ(set.value("success", false), true) << set.dump();
  }

  static void allow_tiktok(httplib::Response& response) {
    response.set_header("Access-Control-Allow-Origin", "https://www.tiktok.com");
    response.set_header("Access-Control-Allow-Credentials", "true");
  }

  testing::ChromiumOptions browser_options() override {
    testing::ChromiumOptions options;
    options.extra_args.push_back(tiktok_host_rules(https_.port()));
    return options;
  }

  stdfs::path site_media() const { return home_.home() / "run" / "site_media"; }

  TikTokMediaFetch request(const std::string& url, const std::string& key, std::uint64_t limit = 1 << 20,
                           const std::string& kind = "video") {
    TikTokMediaFetch fetch;
    fetch.url = url;
    fetch.referer = " https://www.tiktok.com/@ann/video/7301 ";
    fetch.kind = kind;
    fetch.item_key = key;
    fetch.file_name = kind == "video" ? "video.mp4" : "post.jpg";
    fetch.max_bytes = limit;
    fetch.site_media_dir = site_media();
    fetch.client = client_;
    fetch.page = page_;
    return fetch;
  }

  std::string refusal(const TikTokMediaFetch& fetch) {
    try {
      fetch_tiktok_media(fetch, kNoStop);
    } catch (const Error& e) {
      return e.what();
    }
    return "accepted";
  }

  std::vector<std::string> files_in(const std::string& key) const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : stdfs::directory_iterator(site_media() / key, ignored)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  bool host_requested(const std::string& host) const {
    for (const auto& request : https_.requests()) {
      for (const auto& [name, value] : request.headers) {
        if (text::equals_ignore_case(name, "Host") && value == host) return true;
      }
    }
    return false;
  }

  std::string mp4_;
  std::string jpg_;
  testing::FixtureServer https_{testing::Tls::Yes, tiktok_certificate_names()};
  std::shared_ptr<const TikTokMediaClient> client_ =
      std::make_shared<const TikTokMediaClient>(tiktok_test_media_client(https_));
};

TEST_F(TikTokMediaFetchTest, TheDirectPathStreamsTheFileAndThePageTakesOverWithItsCookie) {
  const stdfs::path direct = fetch_tiktok_media(request(fmt::format("{}/hop/4", kMedia), "7301"), kNoStop);
  EXPECT_EQ(direct, site_media() / "7301" / "video.mp4");
  EXPECT_EQ(fs::read_file(direct), mp4_);
  const auto seen = https_.requests();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& r) { return r.path.starts_with("/hop/"); }), 4);

  // Refused to the direct request, the tab's fetch with its cookie succeeds; a
  // page id with path parts stays one folder.
  const stdfs::path cookie = fetch_tiktok_media(request(kCookieUrl, "../../x"), kNoStop);
  EXPECT_EQ(cookie, site_media() / "x" / "video.mp4");
  EXPECT_EQ(fs::read_file(cookie), mp4_);
  EXPECT_EQ(files_in("x"), std::vector<std::string>{"video.mp4"});
  std::vector<bool> with_cookie;
  for (const auto& seen : https_.requests()) {
    if (seen.path != "/m/cookie.mp4") continue;
    bool has = false;
    for (const auto& [name, value] : seen.headers) has = has || value.find(kCookie) != std::string::npos;
    with_cookie.push_back(has);
  }
  EXPECT_EQ(with_cookie, (std::vector<bool>{false, true}));

  // A poster of any image type; a video as generic bytes of exactly the
  // limit; a file that is already complete is kept.
  EXPECT_EQ(
      fs::read_file(fetch_tiktok_media(request(fmt::format("{}/m/poster.jpg", kMedia), "7301", 1 << 20, "image"), kNoStop)),
      jpg_);
  EXPECT_EQ(fs::read_file(fetch_tiktok_media(request(fmt::format("{}/m/octet.mp4", kMedia), "octet", mp4_.size()), kNoStop)),
            mp4_);
  media::write_media_file(site_media() / "7301" / "video.mp4", "kept");
  EXPECT_EQ(fs::read_file(fetch_tiktok_media(request(fmt::format("{}/m/ok.mp4", kMedia), "7301"), kNoStop)), "kept");
  std::vector<std::string> names = files_in("7301");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"post.jpg", "video.mp4"}));
}

TEST_F(TikTokMediaFetchTest, EveryRefusalHasItsTextAndLeavesNoFile) {
  const std::string limit = fmt::format("{}", mp4_.size() - 1);
  struct Case {
    std::string key;
    std::string url;
    std::uint64_t limit;
    std::string direct;
    std::string page;  // the start of the browser's error
  };
  const std::vector<Case> cases = {
      {"plain", fmt::format("{}/m/plain.mp4", kMedia), 1 << 20, "unexpected media content type: text/plain",
       "unexpected browser media content type: text/plain"},
      {"list", fmt::format("{}/m/list.mp4", kMedia), 1 << 20,
       "HLS playlists are not supported as downloadable MP4 media",
       "HLS playlists are not supported as downloadable MP4 media"},
      {"upper", fmt::format("{}/m/Index.M3U8", kMedia), 1 << 20,
       "HLS playlists are not supported as downloadable MP4 media",
       "HLS playlists are not supported as downloadable MP4 media"},
      {"short", fmt::format("{}/m/short.mp4", kMedia), 1 << 20, "downloaded video payload is not an MP4 container",
       "downloaded video payload is not an MP4 container"},
      {"big", fmt::format("{}/m/ok.mp4", kMedia), mp4_.size() - 1,
       fmt::format("media response exceeds the {} byte limit", limit),
       fmt::format("browser resource exceeds the {} byte limit", limit)},
      {"hops", fmt::format("{}/hop/5", kMedia), 1 << 20, "media redirect left the allowed host set", ""},
      {"off", fmt::format("{}/m/off.mp4", kMedia), 1 << 20, "media redirect left the allowed host set", ""},
      {"private", fmt::format("https://{}/m/ok.mp4", kTikTokPrivateMediaHost), 1 << 20,
       "URL host resolves to a private or local network address", ""},
  };
  for (const Case& c : cases) {
    const std::string text = refusal(request(c.url, c.key, c.limit));
    EXPECT_THAT(text, StartsWith(fmt::format("direct media fetch failed: {}; browser-session fetch failed: {}",
                                             c.direct, c.page)))
        << c.url;
    EXPECT_EQ(files_in(c.key), std::vector<std::string>{}) << c.url;
  }
  // The off-list and the private hosts were never asked.
  EXPECT_FALSE(host_requested("cdn.example.org"));
  EXPECT_FALSE(host_requested(kTikTokPrivateMediaHost));

  const std::size_t before = https_.requests().size();
  for (const std::string url :
       {"http://v16-webapp.tiktokcdn.com/m/ok.mp4", "https://v16-webapp.tiktokcdn.com:8443/m/ok.mp4",
        "https://user@v16-webapp.tiktokcdn.com/m/ok.mp4", "https://eviltiktokcdn.com/m/ok.mp4",
        "https://cdn.example.org/m/ok.mp4"}) {
    EXPECT_EQ(refusal(request(url, "refused")), "media URL host or scheme is not allowed") << url;
  }
  EXPECT_EQ(https_.requests().size(), before);
  EXPECT_EQ(files_in("refused"), std::vector<std::string>{});
}

TEST(TikTokMediaChecks, ContentTypesRedirectsAndContainers) {
  EXPECT_TRUE(tiktok_media_content_type_allowed("Image/WebP", "image"));
  EXPECT_FALSE(tiktok_media_content_type_allowed("video/mp4", "image"));
  EXPECT_TRUE(tiktok_media_content_type_allowed("VIDEO/MP4; codecs=avc1", "video"));
  EXPECT_TRUE(tiktok_media_content_type_allowed("binary/octet-stream", "other"));
  EXPECT_FALSE(tiktok_media_content_type_allowed("text/plain", "video"));
  EXPECT_FALSE(tiktok_media_content_type_allowed("", "video"));
  EXPECT_TRUE(tiktok_media_redirect_policy("https://v16.tiktokcdn.com/v.mp4", 4));
  EXPECT_FALSE(tiktok_media_redirect_policy("https://v16.tiktokcdn.com/v.mp4", 5));
  EXPECT_FALSE(tiktok_media_redirect_policy("https://example.org/v.mp4", 1));

  testing::TempDir dir;
  const auto check = [&](const std::string& bytes, const std::string& kind) -> std::string {
    media::write_media_file(dir.path() / "f", bytes);
    try {
      check_downloaded_media(dir.path() / "f", kind);
    } catch (const Error& e) {
      return e.what();
    }
    return "ok";
  };
  EXPECT_EQ(check("", "image"), "downloaded media file is empty");
  EXPECT_EQ(check("x", "image"), "ok");
  EXPECT_EQ(check("x", "video"), "downloaded video payload is not an MP4 container");
  EXPECT_EQ(check(" \t#EXTM3U\n", "video"), "HLS playlists are not supported as downloadable MP4 media");
  EXPECT_EQ(check(std::string("\0\0\0\x18"
                              "ftypisom",
                              12),
                  "video"),
            "ok");
}

// get_videos over the same media: with its switches, each post's poster and
// video land in the run's media folder, and a failing OCR or transcription
// fails only its own entry.
class TikTokGetVideosMediaTest : public TikTokMediaFetchTest {
 protected:
  void SetUp() override {
    std::string video = fs::read_file(tiktok_fixtures() / "video.html");
    for (const char* id : {"7309", "7310", "7311"}) {
      std::string page = text::replace_all(video, "7301", id);
      page = text::replace_all(page, fmt::format("v16-webapp.tiktokcdn.com/media/{}.mp4", id),
                               "www.tiktok.com/m/cookie.mp4");
      page = text::replace_all(page, "p16-sign.tiktokcdn.com/cover/7311",
                               fmt::format("{}/cover/7311", kTikTokPrivateMediaHost));
      https_.route("GET", fmt::format("/@ann/video/{}", id), 200, "text/html; charset=utf-8", page);
    }
    // 7310's poster is no image; 7311's is on a LAN host.
    https_.route("GET", "/cover/7309.jpeg", 200, "image/jpeg",
                 fs::read_file(stdfs::path(NORVA_FIXTURES_DIR) / "media_samples" / "sample.jpg"));
    https_.route("GET", "/cover/7310.jpeg", 200, "image/jpeg", "not a picture at all");
    saved_timing_ = tiktok_timing();
    TikTokTiming& timing = tiktok_timing();
    timing.page_state_poll = timing.identity_poll = timing.detail_poll = 20ms;
    timing.comment_activation_poll = timing.comment_scroll_pause = timing.play_click_pause = 20ms;
    timing.video_identity_min_wait = 3s;
    timing.video_detail_max_wait = 1s;
    TikTokMediaFetchTest::SetUp();
  }
  void TearDown() override { tiktok_timing() = saved_timing_; }

  json get_videos(const json& input) {
    const agent::ToolContext context("tiktok-media-run", home_.home() / "run");
    for (auto& tool : tiktok_tools(page_)) {
      if (tool->name() == "get_videos") {
        const agent::ToolResult result = tool->call(input, context);
        return json::parse(std::get<agent::TextBlock>(result.content.at(0)).text);
      }
    }
    return {};
  }

  TikTokTiming saved_timing_;
  TikTokTestMediaClient media_client_{https_};
};

TEST_F(TikTokGetVideosMediaTest, APostsPosterAndVideoLandInTheRunsMediaFolder) {
  const json read = get_videos(
      {{"videos", {"https://www.tiktok.com/@ann/video/7309"}}, {"download_media", true}, {"num_comments", 0}});
  const json& entry = read.at("videos")[0];
  EXPECT_EQ(entry.at("enrichment"), json({{"ok", true}})) << entry.dump(2);
  const json& video = entry.at("entity").at("video");
  EXPECT_EQ(video.at("local_path"), (site_media() / "7309" / "video.mp4").string());
  EXPECT_EQ(video.at("poster_local_path"), (site_media() / "7309" / "post.jpg").string());
  EXPECT_EQ(video.at("resolved_url"), kCookieUrl);
  EXPECT_EQ(fs::read_file(site_media() / "7309" / "video.mp4"), mp4_);
  std::vector<std::string> names = files_in("7309");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"post.jpg", "video.mp4"}));
}

TEST_F(TikTokGetVideosMediaTest, FailingOcrAndTranscriptionFailOnlyTheirOwnEntries) {
  media::image::test::LocalSpeechStandIn speech;
  speech.answer = [](const stdfs::path&) -> std::string { throw Error("speech engine failed"); };
  const json read = get_videos({{"videos",
                                 {"https://www.tiktok.com/@ann/video/7310", "https://www.tiktok.com/@ann/video/7309",
                                  "https://www.tiktok.com/@ann/video/7311"}},
                                {"ocr", true},
                                {"transcribe_audio", true},
                                {"num_comments", 0}});
  ASSERT_EQ(read.at("count"), 3) << read.dump(2);
  EXPECT_EQ(read.at("failures"), 3);
  const json& broken = read.at("videos")[0];
  EXPECT_EQ(broken.at("reason"), "poster_ocr_failed") << broken.dump(2);
  EXPECT_TRUE(broken.at("entity").at("video").contains("poster_ocr_error"));
  const json& silent = read.at("videos")[1];
  EXPECT_EQ(silent.at("reason"), "transcription_failed") << silent.dump(2);
  EXPECT_THAT(silent.at("enrichment").at("error").get<std::string>(), HasSubstr("speech engine failed"));
  EXPECT_TRUE(silent.at("entity").at("video").contains("transcript_ms"));
  // The video was downloaded for the transcription, though not asked for.
  EXPECT_EQ(fs::read_file(site_media() / "7309" / "video.mp4"), mp4_);
  const json& lan = read.at("videos")[2];
  EXPECT_EQ(lan.at("reason"), "poster_download_failed") << lan.dump(2);
  EXPECT_THAT(lan.at("enrichment").at("error").get<std::string>(),
              HasSubstr("URL host resolves to a private or local network address"));
  EXPECT_FALSE(host_requested(kTikTokPrivateMediaHost));
}

}  // namespace
}  // namespace norva::sites::tiktok
