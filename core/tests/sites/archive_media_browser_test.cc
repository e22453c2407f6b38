#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "../cdp/page_browser_fixture.h"
#include "builtin_site_facts.h"
#include "agent/tools/run_state.h"
#include "sites/archive_media.h"
#include "testing/test_env.h"
#include "util/stop.h"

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
    bind_builtin_site_facts();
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
  page_->navigate("https://www.instagram.com/p/AbC/", std::chrono::seconds(15), kNoStop);
  norva::testing::TempDir run;
  auto state = std::make_shared<agent::RunState>("task");
  const agent::ToolContext context =
      agent::ToolContext("run", run.path()).with_run_state(state).with_tool_name("postDetail");
  json result = {{"ok", true},
                 {"caption", "Tea"},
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
  // The artifact's kind is the file stem, its format "video".
  const auto artifacts = state->artifacts();
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(artifacts[0].kind, "instagram_AbC_video_2");
  EXPECT_EQ(artifacts[0].format, "video");
  EXPECT_EQ(artifacts[0].path, "artifacts/instagram/001_instagram_AbC_video_2.mp4");
  EXPECT_EQ(artifacts[0].title, "Tea");
  EXPECT_EQ(artifacts[0].tool, "postDetail");
  EXPECT_EQ(artifacts[0].metadata,
            (json{{"site", "instagram"}, {"post_id", "AbC"}, {"source_url", "https://www.instagram.com/v.mp4"}}));

  EXPECT_EQ(media[2]["download_error"], "unexpected Instagram video content type: text/html");
  EXPECT_FALSE(stdfs::exists(run.path() / "artifacts/instagram/002_instagram_AbC_video_3.mp4"));
  EXPECT_EQ(media[3]["download_error"], "playable Instagram video URL was not exposed by the page");

  // Another site or tool is left alone.
  json other = result;
  other["media"][1].erase("local_path");
  archive_result_media(*page_, context, "instagram", "profilePosts", other);
  EXPECT_FALSE(other["media"][1].contains("local_path"));
}

// A local path counts as saved only when it lies inside the run directory;
// any other is dropped and the video fetched as if it had none.
TEST_F(ArchiveMediaBrowserTest, LocalPathsOutsideTheRunAreNotTakenAsSaved) {
  page_->navigate("https://www.instagram.com/p/AbC/", std::chrono::seconds(15), kNoStop);
  norva::testing::TempDir run;
  stdfs::create_directories(run.path() / "artifacts");
  std::ofstream(run.path() / "artifacts/kept.mp4") << kArchiveMp4Bytes;
  const agent::ToolContext context("run", run.path());
  const std::string inside = (run.path() / "artifacts/kept.mp4").string();
  const std::string video = "https://www.instagram.com/v.mp4";
  json result = {{"shortcode", "AbC"},
                 {"media",
                  {{{"type", "video"}, {"local_path", "/etc/passwd"}, {"url", video}},
                   {{"type", "video"}, {"local_path", "../../x"}, {"url", video}},
                   {{"type", "video"}, {"local_path", inside}, {"url", video}},
                   {{"type", "video"}, {"local_path", "artifacts/kept.mp4"}, {"url", video}},
                   {{"type", "video"}, {"local_path", "/etc/passwd"}}}}};
  archive_result_media(*page_, context, "instagram", "postDetail", result);

  const json& media = result["media"];
  EXPECT_EQ(media[0]["local_path"], (run.path() / "artifacts/instagram/001_instagram_AbC_video_1.mp4").string());
  EXPECT_EQ(media[0]["downloaded"], true);
  EXPECT_EQ(media[1]["local_path"], (run.path() / "artifacts/instagram/002_instagram_AbC_video_2.mp4").string());
  EXPECT_EQ(media[1]["downloaded"], true);
  EXPECT_EQ(media[2]["local_path"], inside);
  EXPECT_FALSE(media[2].contains("downloaded"));
  EXPECT_EQ(media[3]["local_path"], "artifacts/kept.mp4");
  EXPECT_FALSE(media[3].contains("downloaded"));
  // Without a URL the foreign path is still not kept.
  EXPECT_FALSE(media[4].contains("local_path"));
  EXPECT_EQ(media[4]["download_error"], "playable Instagram video URL was not exposed by the page");
}

}  // namespace
}  // namespace norva::sites
