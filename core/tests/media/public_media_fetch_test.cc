// The media downloads of a processor that carries the public URL policy: the
// first address and every redirect hop pass it before anything is sent.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/tests/media/media_test_support.h"
#include "media/video/downloads.h"
#include "sites/web/public_url.h"
#include "testing/fixture_server.h"
#include "util/error.h"
#include "util/stop.h"

namespace norva::media {
namespace {

using Json = nlohmann::json;

constexpr const char* kCdnHost = "sns-webpic-qc.xhscdn.com";

// The media host resolves to a globally reachable address (IANA's, once
// example.com's; the documentation ranges are not globally reachable, so the
// policy may refuse them) and lan.example to the LAN. Nothing connects to
// those addresses: the processor's connect-to entries send both names to the
// loopback fixture, whose certificate names them, so a request the policy
// failed to refuse would show in the fixture's log.
sites::web::HostResolver media_fixture_resolver() {
  return [](const std::string& host, std::uint16_t, std::stop_token) {
    if (host == kCdnHost) return std::vector<sites::web::IpAddress>{boost::asio::ip::make_address("93.184.216.34")};
    if (host == "lan.example") return std::vector<sites::web::IpAddress>{boost::asio::ip::make_address("10.0.0.7")};
    throw Error("Name or service not known");
  };
}

class PublicMediaFetchTest : public ::testing::Test {
 protected:
  PublicMediaFetchTest() {
    server_.route("GET", "/img.jpg", 200, "image/jpeg", "jpeg-bytes");
    server_.route("GET", "/clip.mp4", 200, "video/mp4", std::string(5000, 'v'));
    server_.route("GET", "/secret.jpg", 200, "image/jpeg", "local secret");
    const std::string loopback = server_.url("/secret.jpg");
    server_.route("GET", "/to-loopback",
                  [loopback](const httplib::Request&, httplib::Response& res) { res.set_redirect(loopback); });
    server_.route("GET", "/to-lan", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://lan.example/secret.jpg");
    });
  }

  MediaProcessor processor(bool with_policy) const {
    MediaProcessorConfig config;
    config.media_dir = tmp_.path() / (with_policy ? "checked" : "unchecked") / "site_media";
    if (with_policy) config.hop_check = sites::web::public_url_hop_check(media_fixture_resolver());
    const std::string port = std::to_string(server_.port());
    config.test_reach.connect_to = {std::string(kCdnHost) + ":443:127.0.0.1:" + port,
                                    "lan.example:443:127.0.0.1:" + port};
    config.test_reach.ca_file = server_.certificate_file().string();
    return MediaProcessor::create(config, nullptr);
  }

  std::size_t secret_requests() const {
    std::size_t n = 0;
    for (const auto& request : server_.requests()) n += request.path == "/secret.jpg" ? 1 : 0;
    return n;
  }

  testing::TempDir tmp_;
  testing::FixtureServer server_{testing::Tls::Yes, {kCdnHost, "lan.example"}};
};

TEST_F(PublicMediaFetchTest, PrivateAddressesAndHopsAreRefusedBeforeAnythingIsSent) {
  const MediaProcessor checked = processor(true);
  const std::string cdn = std::string("https://") + kCdnHost;
  struct Case {
    const char* what;
    std::string url;
    const char* refusal;
  };
  const Case cases[] = {
      {"a loopback address", server_.url("/secret.jpg"), "private and local network addresses are blocked"},
      {"a name on the LAN", "https://lan.example/secret.jpg",
       "URL host resolves to a private or local network address"},
      {"a public address redirecting to loopback", cdn + "/to-loopback",
       "private and local network addresses are blocked"},
      {"a public address redirecting to the LAN", cdn + "/to-lan",
       "URL host resolves to a private or local network address"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "post" + std::to_string(++n);
    const ImageDownload image = download_image(checked, c.url, "https://www.xiaohongshu.com/explore/1", kNoStop);
    EXPECT_TRUE(image.bytes.empty());
    EXPECT_EQ(image.error, c.refusal);

    const Json video = download_video(checked, Json{{"url", c.url}}, folder, "", "", kNoStop);
    EXPECT_EQ(video.value("download_error", ""), c.refusal);
    EXPECT_FALSE(video.contains("local_path"));

    const Json poster = download_poster(checked, Json{{"poster_url", c.url}}, folder, "", "", kNoStop);
    EXPECT_EQ(poster.value("poster_download_error", ""), c.refusal);
    EXPECT_FALSE(std::filesystem::exists(checked.media_dir / folder / "post.jpg"));
  }
  EXPECT_EQ(secret_requests(), 0u) << "no refused address may be requested";

  // The refusals are the policy's: the same fetch without it reaches the private page.
  EXPECT_EQ(download_image(processor(false), cdn + "/to-lan", "", kNoStop).bytes, "local secret");
  EXPECT_EQ(secret_requests(), 1u);
}

TEST_F(PublicMediaFetchTest, PublicNamesDownload) {
  const MediaProcessor checked = processor(true);
  const std::string cdn = std::string("https://") + kCdnHost;
  const ImageDownload image = download_image(checked, cdn + "/img.jpg", "", kNoStop);
  EXPECT_EQ(image.bytes, "jpeg-bytes");
  EXPECT_FALSE(image.error);

  const Json video = download_video(checked, Json{{"url", cdn + "/clip.mp4"}}, "post", "", "", kNoStop);
  ASSERT_TRUE(video.contains("local_path")) << video.dump();
  EXPECT_EQ(test::read_file_bytes(video["local_path"].get<std::string>()), std::string(5000, 'v'));
  EXPECT_FALSE(video.contains("download_error"));
}

}  // namespace
}  // namespace norva::media
