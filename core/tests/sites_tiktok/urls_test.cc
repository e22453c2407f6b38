#include "sites/tiktok/page/urls.h"

#include <regex>

#include <gtest/gtest.h>

#include "testing/error_text.h"

namespace norva::sites::tiktok {
namespace {

using testing::error_of;

constexpr const char* kBadVideo = "invalid TikTok video id or URL";
constexpr const char* kBadAuthor = "invalid TikTok author handle or URL";

TEST(TikTokUrlsTest, CanonicalVideoAddresses) {
  const struct {
    const char* reference;
    const char* result;  // an address, or the error
  } cases[] = {
      {"  7301234567890  ", "https://www.tiktok.com/player/v1/7301234567890"},
      {"7301a", kBadVideo},
      {"", kBadVideo},
      {"www.tiktok.com/@ann/video/7301?lang=en", "https://www.tiktok.com/@ann/video/7301?lang=en"},
      {"//www.tiktok.com/@ann/video/7301", "https://www.tiktok.com/@ann/video/7301"},
      {"HTTPS://WWW.TIKTOK.COM/@ann/video/7301#c", "https://www.tiktok.com/@ann/video/7301#c"},
      {"https://www.tiktok.com/player/v1/7301", "https://www.tiktok.com/player/v1/7301"},
      {"https://www.tiktok.com/@ann", kBadVideo},
      {"vm.tiktok.com/ZMabc/", "https://vm.tiktok.com/ZMabc/"},
      {"https://vt.tiktok.com/ZSxyz", "https://vt.tiktok.com/ZSxyz"},
      {"https://www.example.com/@ann/video/7301", kBadVideo},
      {"https://nottiktok.com/@ann/video/7301", kBadVideo},
      {"http://www.tiktok.com/@ann/video/7301", kBadVideo},
      {"https://user@www.tiktok.com/@ann/video/7301", kBadVideo},
      {"https://www.tiktok.com:8443/@ann/video/7301", kBadVideo},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = canonical_tiktok_video_url(c.reference);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.reference;
  }
}

TEST(TikTokUrlsTest, CanonicalAuthorAddresses) {
  const struct {
    const char* reference;
    const char* result;
  } cases[] = {
      {"@@ann.b_1", "https://www.tiktok.com/@ann.b_1"},
      {" ann ", "https://www.tiktok.com/@ann"},
      {"abcdefghijklmnopqrstuvwxy", kBadAuthor},  // 25 characters, and no address
      {"https://www.tiktok.com/@ann?lang=en", "https://www.tiktok.com/@ann?lang=en"},
      {"www.tiktok.com/@ann/video/1", "https://www.tiktok.com/@ann/video/1"},
      {"https://www.tiktok.com/@caf%C3%A9", kBadAuthor},
      {"https://www.tiktok.com/search?q=ann", kBadAuthor},
      {"https://www.example.com/@ann", kBadAuthor},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = canonical_tiktok_author_url(c.reference);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.reference;
  }
}

TEST(TikTokUrlsTest, PiecesAndReferences) {
  EXPECT_EQ(tiktok_video_id_from_url("https://www.tiktok.com/@a/video/ 123 ?x"), "123");
  EXPECT_EQ(tiktok_video_id_from_url("https://www.tiktok.com/player/v1/55&x"), "55");
  EXPECT_EQ(tiktok_video_id_from_url("https://www.tiktok.com/video/?x=/player/v1/9"), "9");
  EXPECT_EQ(tiktok_video_id_from_url("https://www.tiktok.com/@a"), "");
  EXPECT_EQ(tiktok_handle_from_url("https://www.tiktok.com/@Ann#x"), "Ann");
  EXPECT_EQ(tiktok_handle_from_url("https://www.tiktok.com/@caf%C3%A9/video/1"), "caf%C3%A9");
  EXPECT_EQ(normalize_tiktok_reference("  www.tiktok.com/x "), "https://www.tiktok.com/x");
  EXPECT_EQ(normalize_tiktok_reference("WWW.tiktok.com/x"), "WWW.tiktok.com/x");
  EXPECT_EQ(normalize_tiktok_reference("vt.tiktok.com/abc"), "https://vt.tiktok.com/abc");
  EXPECT_EQ(normalize_tiktok_reference("http://x"), "http://x");
  EXPECT_TRUE(parse_tiktok_url("https://tiktok.com/"));
  EXPECT_TRUE(parse_tiktok_url("https://m.TikTok.com/x"));
  EXPECT_FALSE(parse_tiktok_url("https://www.tiktok.com.evil.test/"));
  EXPECT_FALSE(parse_tiktok_url("https://www.tiktok.com:pass@x/"));
  EXPECT_FALSE(parse_tiktok_url("not a url"));
}

TEST(TikTokUrlsTest, SearchAddresses) {
  EXPECT_EQ(tiktok_search_query_encoding("café au-lait_~."), "caf%C3%A9%20au-lait_~.");
  EXPECT_TRUE(std::regex_match(tiktok_search_query_encoding("ü x"), std::regex("(%[0-9A-F]{2}){2,}%20x")));
  EXPECT_EQ(tiktok_search_url("cats"), "https://www.tiktok.com/search?q=cats");

  EXPECT_TRUE(is_tiktok_search_url_for("https://www.tiktok.com/search?q=cats", "cats"));
  EXPECT_TRUE(is_tiktok_search_url_for("https://www.tiktok.com/search//?t=1&q=big+cats", "big cats"));
  EXPECT_TRUE(is_tiktok_search_url_for("https://www.tiktok.com/search/?q=big%20cats", "big cats"));
  EXPECT_TRUE(is_tiktok_search_url_for("https://www.tiktok.com/search?q=caf%C3%A9", "café"));
  EXPECT_FALSE(is_tiktok_search_url_for("https://www.tiktok.com/search?q=Cats", "cats"));
  EXPECT_FALSE(is_tiktok_search_url_for("https://www.tiktok.com/search/video?q=cats", "cats"));
  EXPECT_FALSE(is_tiktok_search_url_for("https://www.example.com/search?q=cats", "cats"));
  EXPECT_FALSE(is_tiktok_search_url_for("https://www.tiktok.com/search?query=cats", "cats"));
  EXPECT_FALSE(is_tiktok_search_url_for("::", "cats"));
}

TEST(TikTokUrlsTest, NavigationTargets) {
  EXPECT_FALSE(tiktok_url_differs({"https://www.tiktok.com/@a#one", true}, "https://www.tiktok.com/@a#two"));
  EXPECT_TRUE(tiktok_url_differs({"https://www.tiktok.com/@a", true}, "https://www.tiktok.com/@a/"));
  EXPECT_TRUE(tiktok_url_differs({"https://www.tiktok.com/@a", false}, "https://www.tiktok.com/@a"));
  EXPECT_TRUE(tiktok_left_previous_url({"https://www.tiktok.com/", false}, "https://www.tiktok.com/"));
  EXPECT_FALSE(tiktok_left_previous_url({"https://www.tiktok.com/#x", true}, "https://www.tiktok.com/"));
  EXPECT_TRUE(tiktok_left_previous_url({"", true}, "https://www.tiktok.com/"));
}

}  // namespace
}  // namespace norva::sites::tiktok
