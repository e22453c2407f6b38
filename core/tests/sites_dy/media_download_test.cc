#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "sites/dy/tools/media_download.h"
#include "sites/web/public_url.h"
#include "testing/fixture_server.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::sites::dy {
namespace {

constexpr const char* kVideoHost = "v3-web.douyinvod.com";
constexpr const char* kPrivateHost = "p3.douyinpic.com";
constexpr const char* kOffListHost = "cdn.example.org";

// Douyin's video host resolves to a globally reachable address and a listed
// image host to the LAN; connect-to entries send every name to the loopback
// fixture, whose certificate names them, so a request the checks failed to
// refuse shows in the fixture's log.
web::HostResolver douyin_media_resolver() {
  return [](const std::string& host, std::uint16_t, std::stop_token) {
    if (host == kPrivateHost) return std::vector<web::IpAddress>{boost::asio::ip::make_address("10.0.0.7")};
    return std::vector<web::IpAddress>{boost::asio::ip::make_address("93.184.216.34")};
  };
}

class DouyinMediaDownloadTest : public ::testing::Test {
 protected:
  DouyinMediaDownloadTest() {
    mp4_ = fs::read_file(std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "dy" / "tiny.mp4");
    m4a_ = fs::read_file(std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "dy" / "tiny.m4a");
    server_.route("GET", "/media/ok.mp4", 200, "video/mp4; codecs=\"avc1\"", mp4_);
    // A work's separate audio track, as Douyin's media hosts send it.
    server_.route("GET", "/media/audio.m4a", 200, "audio/mp4", m4a_);
    server_.route("GET", "/media/page.mp4", 200, "text/HTML; charset=utf-8", "<!doctype html><p>not a video</p>");
    server_.route("GET", "/media/list.mp4", 200, "application/octet-stream",
                  "\xEF\xBB\xBF\r\n\n#EXTM3U\n#EXT-X-VERSION:3\n");
    server_.route("GET", "/media/off.mp4", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(fmt::format("https://{}/media/ok.mp4", kOffListHost));
    });
    for (int hop = 1; hop <= 5; ++hop) {
      server_.route("GET", fmt::format("/hop/{}", hop), [hop](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(hop == 1 ? fmt::format("https://{}/media/ok.mp4", kVideoHost)
                                       : fmt::format("https://{}/hop/{}", kVideoHost, hop - 1));
      });
    }
    client_.hop_check = web::public_url_hop_check(douyin_media_resolver());
    for (const char* host : {kVideoHost, kPrivateHost, kOffListHost}) {
      client_.connect_to.push_back(fmt::format("{}:443:127.0.0.1:{}", host, server_.port()));
    }
    client_.ca_file = server_.certificate_file().string();
  }

  std::string download(const std::string& url, std::uint64_t limit = 1 << 20, const std::string& kind = "video") {
    return download_douyin_video(kind, url, " https://www.douyin.com/video/7401 ", limit, client_, kNoStop);
  }

  std::string refusal(const std::string& url, std::uint64_t limit = 1 << 20, const std::string& kind = "video") {
    try {
      download(url, limit, kind);
    } catch (const Error& e) {
      return e.what();
    }
    return "accepted";
  }

  std::size_t requests() const { return server_.requests().size(); }

  std::string mp4_;
  std::string m4a_;
  testing::FixtureServer server_{testing::Tls::Yes, {kVideoHost, kPrivateHost, kOffListHost}};
  DouyinMediaClient client_;
};

TEST_F(DouyinMediaDownloadTest, AnMp4IsFetchedThroughAtMostFourAllowedRedirects) {
  const std::string video = fmt::format("https://{}", kVideoHost);
  EXPECT_EQ(download(video + "/media/ok.mp4"), mp4_);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(download(video + "/hop/4"), mp4_);
  EXPECT_EQ(download(video + "/media/ok.mp4", mp4_.size()), mp4_);
  // An image kind takes no video checks.
  EXPECT_EQ(refusal(video + "/media/list.mp4", 1 << 20, "image"),
            "unexpected media content type: application/octet-stream");
}

// The audio track is audio, not a video: only the audio kind takes it, and
// an audio playlist is refused as a video playlist is.
TEST_F(DouyinMediaDownloadTest, AnAudioTrackIsFetchedAsAudio) {
  const std::string video = fmt::format("https://{}", kVideoHost);
  EXPECT_EQ(download(video + "/media/audio.m4a", 1 << 20, "audio"), m4a_);
  EXPECT_EQ(download(video + "/media/ok.mp4", 1 << 20, "audio"), mp4_);
  EXPECT_EQ(refusal(video + "/media/audio.m4a"), "unexpected media content type: audio/mp4");
  EXPECT_EQ(refusal(video + "/media/list.mp4", 1 << 20, "audio"),
            "HLS playlists are not supported as downloadable MP4 media");
  EXPECT_EQ(refusal(video + "/media/page.mp4", 1 << 20, "audio"),
            "unexpected media content type: text/html; charset=utf-8");
}

TEST_F(DouyinMediaDownloadTest, EveryRefusalHasItsOwnText) {
  const std::string video = fmt::format("https://{}", kVideoHost);
  struct Case {
    std::string url;
    std::uint64_t limit;
    std::string text;
  };
  const std::vector<Case> fetched = {
      {video + "/media/page.mp4", 1 << 20, "unexpected media content type: text/html; charset=utf-8"},
      {video + "/media/list.mp4", 1 << 20, "HLS playlists are not supported as downloadable MP4 media"},
      {video + "/media/ok.mp4", mp4_.size() - 1,
       fmt::format("media response exceeds the {} byte limit", mp4_.size() - 1)},
      {video + "/hop/5", 1 << 20, "media redirect left the allowed host set"},
      {video + "/media/off.mp4", 1 << 20, "media redirect left the allowed host set"},
  };
  for (const Case& c : fetched) EXPECT_EQ(refusal(c.url, c.limit), c.text) << c.url;
  // The off-list hop never reached its host.
  for (const auto& request : server_.requests()) {
    for (const auto& [name, value] : request.headers) {
      if (name == "Host") {
        EXPECT_NE(value, kOffListHost);
      }
    }
  }

  const std::size_t before = requests();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {fmt::format("http://{}/media/ok.mp4", kVideoHost), "media URL host or scheme is not allowed"},
      {fmt::format("https://{}:8443/media/ok.mp4", kVideoHost), "media URL host or scheme is not allowed"},
      {"https://user@v3-web.douyinvod.com/media/ok.mp4", "media URL host or scheme is not allowed"},
      {"https://evildouyinvod.com/media/ok.mp4", "media URL host or scheme is not allowed"},
      {"https://cdn.example.org/media/ok.mp4", "media URL host or scheme is not allowed"},
      {fmt::format("https://{}/media/ok.mp4", kPrivateHost), "URL host resolves to a private or local network address"},
  };
  for (const auto& [url, text] : refused) EXPECT_EQ(refusal(url), text) << url;
  EXPECT_EQ(requests(), before);
}

TEST(DouyinMediaHostTest, OnlyListedHostsAndTheirSubdomainsOverHttps) {
  const auto allowed = [](const char* text) { return is_douyin_media_host(*url::parse(text)); };
  EXPECT_TRUE(allowed("https://douyinvod.com/a.mp4"));
  EXPECT_TRUE(allowed("https://a.b.c.douyinpic.com/p.jpeg"));
  // The one CDN domain under a country-code top-level domain.
  EXPECT_TRUE(allowed("https://v26.bytecdn.cn/v.mp4"));
  EXPECT_TRUE(allowed("https://www.douyin.com:443/x"));
  EXPECT_FALSE(allowed("https://notdouyin.com/x"));
  EXPECT_FALSE(allowed("https://douyin.com.example.org/x"));
  EXPECT_FALSE(allowed("https://u:p@douyin.com/x"));
  EXPECT_TRUE(douyin_media_redirect_policy("https://x.zjcdn.com/v.mp4", 4));
  EXPECT_FALSE(douyin_media_redirect_policy("https://x.zjcdn.com/v.mp4", 5));
  EXPECT_FALSE(douyin_media_redirect_policy("https://example.org/v.mp4", 1));
}

}  // namespace
}  // namespace norva::sites::dy
