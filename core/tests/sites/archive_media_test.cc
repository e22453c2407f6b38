#include "sites/archive_media.h"
#include "sites/instagram/archive.h"

#include <gtest/gtest.h>

#include "builtin_site_facts.h"
#include "testing/error_text.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::sites {
namespace {

using nlohmann::json;

const std::vector<std::string> kMediaTestHosts = {"douyinvod.com", "douyin.com", "cdninstagram.com"};

TEST(ArchiveMediaTest, OnlyDirectHttpsMediaOnTheSiteHostsIsDownloaded) {
  const struct {
    const char* url;
    bool allowed;
  } kCases[] = {
      {"https://v3-web.douyinvod.com/a/video.mp4?x=1", true},
      {"https://v3-web.douyinvod.com/a/index.m3u8", false},
      {"http://v3-web.douyinvod.com/a/video.mp4", false},
      {"https://user@v3-web.douyinvod.com/a.mp4", false},
      {"https://v3-web.douyinvod.com:8443/a.mp4", false},
      {"https://v3-web.douyinvod.com:443/a.mp4", true},
      {"https://www.douyin.com/video/123", false},
      {"https://www.douyin.com/aweme/v1/play/?video_id=1", true},
      {"https://www.douyin.com/x?mime_type=video_mp4", true},
      {"https://evil.example/a.mp4", false},
      {"https://notdouyinvod.com/a.mp4", false},
      {" https://scontent.cdninstagram.com/v.mp4 ", true},
  };
  for (const auto& c : kCases) EXPECT_EQ(is_allowed_media_url(c.url, kMediaTestHosts), c.allowed) << c.url;
}

TEST(ArchiveMediaTest, EachVideoSiteHasItsOwnHostList) {
  bind_builtin_site_facts();
  ASSERT_NE(media_host_suffixes("dy"), nullptr);
  ASSERT_NE(media_host_suffixes("tiktok"), nullptr);
  ASSERT_NE(media_host_suffixes("instagram"), nullptr);
  EXPECT_EQ(media_host_suffixes("dy")->size(), 9u);
  EXPECT_EQ(media_host_suffixes("tiktok")->size(), 8u);
  EXPECT_EQ(media_host_suffixes("instagram")->size(), 3u);
  EXPECT_EQ(media_host_suffixes("x"), nullptr);
  EXPECT_EQ(media_host_suffixes("xhs"), nullptr);
  const struct {
    const char* site;
    const char* url;
    bool allowed;
  } kCases[] = {
      {"dy", "https://v26-web.douyinvod.com/v.mp4", true},
      {"dy", "https://v3-dy-o.zjcdn.com/v.mp4", true},
      {"dy", "https://v16-webapp.tiktokcdn.com/v.mp4", false},
      {"tiktok", "https://v16-webapp-prime.tiktok.com/video/tos/v.mp4", true},
      {"tiktok", "https://v19.tiktokcdn-us.com/v.mp4", true},
      {"tiktok", "https://v3-web.douyinvod.com/v.mp4", false},
      {"instagram", "https://scontent.cdninstagram.com/v.mp4", true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(is_allowed_media_url(c.url, *media_host_suffixes(c.site)), c.allowed) << c.site << " " << c.url;
  }
}

TEST(ArchiveMediaTest, JobsPerSiteAndTool) {
  bind_builtin_site_facts();
  norva::testing::TempDir run;
  fs::write_file_atomic(run.path() / "saved.mp4", "x");
  EXPECT_EQ(media_download_jobs("tiktok", "videoCards",
                                {{{"id", "1"}, {"video_url", "https://v16.tiktokcdn.com/a.mp4"}},
                                 {{"id", "2"}, {"video_url", "//x/a.mp4"}}},
                                run.path()),
            (std::vector<MediaDownloadJob>{{"tiktok:1", {{0, "https://v16.tiktokcdn.com/a.mp4"}}}}));

  const auto detail = [&](json video) {
    return media_download_jobs("dy", "videoDetail", {{"video_id", "5"}, {"video", std::move(video)}}, run.path());
  };
  EXPECT_TRUE(detail({{"local_path", (run.path() / "saved.mp4").string()}, {"url", "https://a/v.mp4"}}).empty());
  // A local path outside the run directory is downloaded afresh.
  EXPECT_EQ(detail({{"local_path", "/etc/passwd"}, {"url", "https://a/v.mp4"}}).size(), 1u);

  const json image = {{"type", "image"}, {"url", "https://i/a.jpg"}};
  const json bare_video = {{"type", "video"}};
  const json video = {{"type", "video"}, {"url", "https://scontent.cdninstagram.com/v.mp4"}};
  const MediaDownloadJob expected{"instagram:AbC", {{0, "https://scontent.cdninstagram.com/v.mp4"}}};
  EXPECT_EQ(instagram::instagram_post_jobs({{"shortcode", "AbC"}, {"media", {image, bare_video, video}}}, run.path()),
            expected);
  EXPECT_EQ(instagram::instagram_post_jobs({{"shortcode", "AbC"}, {"media", {image, video}}}, run.path()), expected);
  EXPECT_EQ(instagram::instagram_post_jobs({{"shortcode", "AbC"},
                                 {"video_url", "https://scontent.cdninstagram.com/p.mp4"},
                                 {"media", {{{"type", "video"}, {"url", "https://x/v.mp4?bytestart=0"}}}}},
                                run.path()),
            (MediaDownloadJob{"instagram:AbC", {{0, "https://scontent.cdninstagram.com/p.mp4"}}}));
  EXPECT_FALSE(instagram::instagram_post_jobs({{"media", {video}}}, run.path()));
}

TEST(ArchiveMediaTest, FilesNamesAndContainerChecks) {
  EXPECT_EQ(site_media_video_path("dy:123", 2), "site_media/dy_123/video-2.mp4");
  EXPECT_EQ(site_media_video_path("dy:../x", 0), "site_media/dy____x/video.mp4");
  EXPECT_EQ(site_media_video_path("tiktok:咖啡", 0), "site_media/tiktok___/video.mp4");

  for (const char* type : {"", "video/mp4; codecs=\"avc1\"", "Application/Octet-Stream", "binary/octet-stream"}) {
    EXPECT_TRUE(is_video_content_type(type)) << type;
  }
  EXPECT_FALSE(is_video_content_type("text/html"));

  norva::testing::TempDir dir;
  const auto mp4 = dir.path() / "a.mp4";
  fs::write_file_atomic(mp4, std::string("\0\0\0\x18" "ftypisom\0\0\0\0", 16));
  const auto html = dir.path() / "a.html";
  fs::write_file_atomic(html, "<html><body>no</body></html>");
  EXPECT_TRUE(is_mp4_file(mp4));
  EXPECT_FALSE(is_mp4_file(html));
  EXPECT_FALSE(is_mp4_file(dir.path() / "missing"));
  EXPECT_EQ(norva::testing::error_of([&] { instagram::verify_instagram_video_file(mp4, "text/html"); }),
            "unexpected Instagram video content type: text/html");
  EXPECT_EQ(norva::testing::error_of([&] { instagram::verify_instagram_video_file(html, ""); }),
            "downloaded Instagram video is not an MP4 container");
  EXPECT_EQ(norva::testing::error_of([&] { instagram::verify_instagram_video_file(mp4, "video/mp4"); }), "<no error>");
}

}  // namespace
}  // namespace norva::sites
