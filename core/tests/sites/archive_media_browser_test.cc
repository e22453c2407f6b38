#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "../cdp/page_browser_fixture.h"
#include "sites/archive_media.h"
#include "testing/test_env.h"

namespace norva::sites {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

const std::string kArchiveMp4Bytes = std::string("\0\0\0\x18" "ftypisom\0\0\0\0moov", 20);

// The HTTPS fixture server answering as www.instagram.com: a post page, an
// MP4 and an HTML page where a video should be.
class ArchiveMediaBrowserTest : public cdp::PageBrowserTest {
 protected:
  void SetUp() override {
    https_.route("GET", "/p/AbC/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<!doctype html><title>post</title>", "text/html");
    });
    https_.route("GET", "/v.mp4", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kArchiveMp4Bytes, "video/mp4; codecs=\"avc1\"");
    });
    https_.route("GET", "/h.mp4", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html>login</html>", "text/html");
    });
    PageBrowserTest::SetUp();
  }

  testing::ChromiumOptions browser_options() override {
    testing::ChromiumOptions options;
    options.extra_args.push_back(fmt::format("--host-resolver-rules=MAP * 127.0.0.1:{}", https_.port()));
    return options;
  }

  testing::FixtureServer https_{testing::Tls::Yes};
};

TEST_F(ArchiveMediaBrowserTest, InstagramPostVideosAreSavedAsArtifacts) {
  page_->navigate("https://www.instagram.com/p/AbC/", 15);
  norva::testing::TempDir run;
  const agent::ToolContext context("run", run.path());
  json result = {{"ok", true},
                 {"shortcode", "AbC"},
                 {"url", "https://www.instagram.com/p/AbC/"},
                 {"media",
                  {{{"type", "image"}, {"url", "https://www.instagram.com/i.jpg"}},
                   {{"type", "video"}, {"url", "https://www.instagram.com/v.mp4"}},
                   {{"type", "video"}, {"url", "https://www.instagram.com/h.mp4"}},
                   {{"type", "video"}}}}};
  archive_result_media(*page_, context, "instagram", "postDetail", result);

  const json& media = result["media"];
  EXPECT_FALSE(media[0].contains("local_path"));
  EXPECT_EQ(media[1]["downloaded"], true);
  const stdfs::path saved = media[1]["local_path"].get<std::string>();
  EXPECT_EQ(saved, run.path() / "artifacts/instagram/001_instagram_AbC_video_2.mp4");
  std::ifstream in(saved, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kArchiveMp4Bytes);

  EXPECT_EQ(media[2]["download_error"], "unexpected Instagram video content type: text/html");
  EXPECT_FALSE(stdfs::exists(run.path() / "artifacts/instagram/002_instagram_AbC_video_3.mp4"));
  EXPECT_EQ(media[3]["download_error"], "playable Instagram video URL was not exposed by the page");

  // Another site or tool is left alone.
  json other = result;
  other["media"][1].erase("local_path");
  archive_result_media(*page_, context, "instagram", "profilePosts", other);
  EXPECT_FALSE(other["media"][1].contains("local_path"));
}

}  // namespace
}  // namespace norva::sites
