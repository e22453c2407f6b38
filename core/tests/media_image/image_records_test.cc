#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/image/image_records.h"

namespace norva::media::image {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

TEST(ImageRecordsTest, UrlsAreTakenAsTheyAreOrEmpty) {
  std::vector<json> records = {{{"url", " https://a/1.jpg "}}, {{"url", 5}}, json::object(), "text"};
  EXPECT_THAT(image_record_urls(records), ElementsAre(" https://a/1.jpg ", "", "", ""));
}

TEST(ImageRecordsTest, PosterUrlIsSetOnlyWhenMissingOrBlank) {
  struct Case {
    json video;
    std::string address;
    json expected;
  };
  const std::vector<Case> cases = {
      {json::object(), " https://p/1.jpg ", {{"poster_url", "https://p/1.jpg"}}},
      {{{"poster_url", "  "}}, "https://p/2.jpg", {{"poster_url", "https://p/2.jpg"}}},
      {{{"poster_url", 7}}, "https://p/3.jpg", {{"poster_url", "https://p/3.jpg"}}},
      {{{"poster_url", "https://kept"}}, "https://p/4.jpg", {{"poster_url", "https://kept"}}},
      {json::object(), " \t", json::object()},
      {"not an object", "https://p/5.jpg", {{"poster_url", "https://p/5.jpg"}}},
  };
  for (Case c : cases) {
    set_poster_url_if_missing(c.video, c.address);
    EXPECT_EQ(c.video, c.expected) << c.address;
  }
}

TEST(ImageRecordsTest, TruncationTrimsAndMarksLongTexts) {
  EXPECT_EQ(truncate_chars_marked("  short \n", 10), "short");
  EXPECT_EQ(truncate_chars_marked(" 小红书笔记 ", 3), "小红书... [truncated]");
  EXPECT_EQ(truncate_chars_marked("abc", 3), "abc");
  EXPECT_EQ(truncate_chars_marked("", 0), "");
}

TEST(ImageRecordsTest, SharedStringIsCopiedOrEmpty) {
  SharedString slot;
  EXPECT_EQ(get_shared_string(slot), "");
  slot.text = "note-1";
  EXPECT_EQ(get_shared_string(slot), "note-1");
}

}  // namespace
}  // namespace norva::media::image
