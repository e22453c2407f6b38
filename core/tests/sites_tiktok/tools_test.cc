#include <string>

#include <gtest/gtest.h>

#include "sites/tiktok/page/video_reader.h"
#include "sites/tiktok/tools/tiktok_tools.h"
#include "util/error.h"

namespace norva::sites::tiktok {
namespace {

using nlohmann::json;

// Ids and handles come from the page: whatever they hold, the canonical
// address stays a TikTok post address with the id as one path segment.
TEST(TikTokCanonicalVideoUrl, PageIdsStayOnePathSegmentOnTikTok) {
  const struct {
    const char* author_id;
    const char* video_id;
    const char* expected;  // nullptr: refused
  } cases[] = {
      {"ann", "7301", "https://www.tiktok.com/@ann/video/7301"},
      {"@ann", "7301", "https://www.tiktok.com/@ann/video/7301"},
      {"ann", "../../x", "https://www.tiktok.com/@ann/video/..%2F..%2Fx"},
      {"ann", "1?next=https://evil.example/", "https://www.tiktok.com/@ann/video/1%3Fnext%3Dhttps%3A%2F%2Fevil.example%2F"},
      // An author that names another host is not followed there.
      {"https://evil.example/@ann", "7301", "https://www.tiktok.com/@_/video/7301"},
      {"evil.example", "7301", "https://www.tiktok.com/@evil.example/video/7301"},
      {"ann", "..", nullptr},
      {"ann", ".", nullptr},
      {"ann", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.author_id) + " " + c.video_id);
    if (c.expected) {
      EXPECT_EQ(tiktok_canonical_video_url(c.author_id, c.video_id), c.expected);
    } else {
      EXPECT_THAT([&] { tiktok_canonical_video_url(c.author_id, c.video_id); },
                  ::testing::ThrowsMessage<Error>(::testing::StrEq("canonical TikTok video URL is invalid")));
    }
  }
}

TEST(TikTokMediaHosts, OnlyHttpsAddressesOnTheListedDomainsPass) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://v16-webapp.tiktokcdn.com/media/7301.mp4", true},
      {"https://p16-sign.tiktokcdn-us.com/cover.jpeg", true},
      {"https://TIKTOKCDN.COM/a", true},
      {"https://sf16.muscdn.com/obj/a.jpeg", true},
      {"https://a.akamaized.net:443/v.mp4", true},
      {"https://a.akamaized.net:8443/v.mp4", false},
      {"http://v16-webapp.tiktokcdn.com/media/7301.mp4", false},
      {"https://user:pw@v16-webapp.tiktokcdn.com/m.mp4", false},
      {"https://eviltiktokcdn.com/m.mp4", false},
      {"https://tiktokcdn.com.evil.example/m.mp4", false},
      {"https://p16.ibyteimg.com/a.jpeg", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_tiktok_media_host(c.url), c.allowed) << c.url;
}

TEST(TikTokGetVideosArgs, EntriesAreTrimmedAndTheNumbersClamped) {
  const TikTokGetVideosArgs args = parse_tiktok_get_videos_args(
      {{"videos", json::array({" 123 ", "", 5, "https://www.tiktok.com/@ann/video/7301"})},
       {"wait_seconds", 0},
       {"num_comments", -5},
       {"transcribe_audio", true},
       {"ocr", "true"}});
  EXPECT_EQ(args.videos, (std::vector<std::string>{"123", "https://www.tiktok.com/@ann/video/7301"}));
  EXPECT_EQ(args.wait_seconds, 1.0);
  EXPECT_EQ(args.num_comments, 0);
  EXPECT_TRUE(args.transcribe_audio);
  EXPECT_FALSE(args.ocr);
  EXPECT_FALSE(args.download_media);

  EXPECT_EQ(parse_tiktok_get_videos_args({{"videos", {"1"}}, {"num_comments", 2.5}}).num_comments, 8);
  EXPECT_EQ(parse_tiktok_get_videos_args({{"videos", {"1"}}, {"num_comments", 500}}).num_comments, 100);
  EXPECT_EQ(parse_tiktok_get_videos_args({{"videos", {"1"}}, {"wait_seconds", 1000}}).wait_seconds, 330.0);
  EXPECT_EQ(parse_tiktok_get_videos_args({{"videos", {"1"}}, {"wait_seconds", "5"}}).wait_seconds, 30.0);
  EXPECT_EQ(parse_tiktok_get_videos_args({{"videos", std::vector<std::string>(100, "1")}}).videos.size(), 100u);
}

}  // namespace
}  // namespace norva::sites::tiktok
