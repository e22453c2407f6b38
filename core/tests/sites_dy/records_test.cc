#include "sites/dy/page/records.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "testing/error_text.h"

namespace norva::sites::dy {
namespace {

using nlohmann::json;
using testing::error_of;

TEST(DouyinRecordsTest, ReadingRefusesValuesOfTheWrongKind) {
  const struct {
    std::function<void()> read;
    std::string error;
  } cases[] = {
      {[] { dy_from_json_value<DouyinComment>(json{{"likes", 12}}); }, "invalid type: integer `12`, expected a string"},
      {[] { dy_from_json_value<DouyinVideoCard>(json{{"duration_seconds", 61.5}}); },
       "invalid type: floating point `61.5`, expected i64"},
      {[] { dy_from_json_value<DouyinAuthorProfile>(json{{"video_cards", {{{"duration_seconds", 61.5}}}}}); },
       "invalid type: floating point `61.5`, expected i64"},
      {[] { dy_from_json_value<DouyinVideoCard>(json{{"position", -1}}); },
       "invalid value: integer `-1`, expected usize"},
      {[] { dy_from_json_value<DouyinAuthorProfile>(json{{"verified", "true"}}); },
       "invalid type: string \"true\", expected a boolean"},
      {[] { dy_from_json_value<DouyinComment>(json::array({"1", "2", "3", "4", "5", "6", "7", json::array(), "9"})); },
       "invalid length 9, expected fewer elements in array"},
      {[] { dy_from_json_value<DouyinVideo>(json("x")); }, "invalid type: string \"x\", expected struct DouyinVideo"},
      {[] { dy_from_json_value<DouyinAuthorProfile>(json(nullptr)); },
       "invalid type: null, expected struct DouyinAuthorProfile"},
      {[] { dy_from_json_value<DouyinVideo>(json{{"top_comments", {{{"replies", {7}}}}}}); },
       "invalid type: integer `7`, expected struct DouyinComment"},
      {[] { dy_from_json_value<DouyinVideo>(json(std::vector<json>(21, ""))); },
       "invalid length 21, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.read), c.error);
}

TEST(DouyinRecordsTest, DefaultsAndAcceptedValues) {
  EXPECT_EQ(dy_from_json_value<DouyinVideo>(json::object()), DouyinVideo{});
  EXPECT_EQ(dy_from_json_value<DouyinAuthorProfile>(json::object()), DouyinAuthorProfile{});
  EXPECT_EQ(dy_from_json_value<DouyinComment>(json{{"likes", "12"}}).likes, "12");
  EXPECT_EQ(dy_from_json_value<DouyinVideoCard>(json{{"duration_seconds", 61}}).duration_seconds, 61);
  EXPECT_EQ(dy_from_json_value<DouyinVideoCard>(json{{"position", 0}}).position, 0u);
  EXPECT_TRUE(dy_from_json_value<DouyinAuthorProfile>(json{{"verified", true}}).verified);
  for (const json& media : {json(nullptr), json("blob:x"), json{{"resolved_url", "https://v3-web.douyinvod.com/a"}}}) {
    EXPECT_EQ(dy_from_json_value<DouyinVideo>(json{{"video", media}}).video, media);
  }
  EXPECT_TRUE(dy_to_json_value(DouyinVideo{}).at("video").is_null());
  const DouyinComment pair = dy_from_json_value<DouyinComment>(json::array({"c1", "Ann"}));
  EXPECT_EQ(pair.comment_id, "c1");
  EXPECT_EQ(pair.author, "Ann");
  EXPECT_TRUE(pair.replies.empty());

  const json card = {{"video_id", "7"}, {"video_url", "https://v3-web.douyinvod.com/v.mp4"}};
  const json written = dy_to_json_value(dy_from_json_value<DouyinVideoCard>(card));
  EXPECT_EQ(written.size(), 13u);
  EXPECT_FALSE(written.contains("video_url"));
  EXPECT_EQ(read_douyin_video_cards({card, json{{"likes", 1}}, json::array({"8"})}).size(), 2u);
}

TEST(DouyinRecordsTest, WritingThenReadingGivesTheSameRecord) {
  DouyinComment third;
  third.text = "three";
  DouyinComment second;
  second.text = "two";
  second.replies = {third};
  DouyinComment first;
  first.comment_id = "1";
  first.text = "one";
  first.replies = {second};
  DouyinVideo video;
  video.video_id = "7300";
  video.hashtags = {"猫"};
  video.duration_seconds = 15;
  video.top_comments = {first};
  const json written = dy_to_json_value(video);
  EXPECT_EQ(written.at("top_comments")[0].at("replies")[0].at("replies")[0].at("text"), "three");
  EXPECT_EQ(written.size(), 20u);
  EXPECT_EQ(dy_from_json_value<DouyinVideo>(written), video);

  DouyinAuthorProfile profile;
  profile.display_name = "猫猫";
  profile.video_cards = {DouyinVideoCard{.video_id = "1", .position = 2}};
  const json without = dy_to_json_value(profile);
  EXPECT_FALSE(without.contains("avatar_url"));
  EXPECT_EQ(without.size(), 16u);
  EXPECT_EQ(dy_from_json_value<DouyinAuthorProfile>(without), profile);
  profile.avatar_url = "https://p3.douyinpic.com/a.jpeg";
  const json with = dy_to_json_value(profile);
  EXPECT_EQ(with.at("avatar_url"), profile.avatar_url);
  EXPECT_EQ(dy_from_json_value<DouyinAuthorProfile>(with), profile);
  // Keys in byte order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : with.items()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

}  // namespace
}  // namespace norva::sites::dy
