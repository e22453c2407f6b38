#include "sites/tiktok/page/records.h"

#include <gtest/gtest.h>

#include "testing/error_text.h"

namespace norva::sites::tiktok {
namespace {

using nlohmann::json;
using testing::error_of;

std::string video_error(const std::string& text) {
  return error_of([&] { tiktok_from_json_value<TikTokVideo>(json::parse(text)); });
}
std::string profile_error(const std::string& text) {
  return error_of([&] { tiktok_from_json_value<TikTokAuthorProfile>(json::parse(text)); });
}
std::string card_error(const std::string& text) {
  return error_of([&] { tiktok_from_json_value<TikTokVideoCard>(json::parse(text)); });
}

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(TikTokRecordsTest, ReadingErrorsNameTheValueAndTheExpectedKind) {
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {R"({"likes": 12})", "invalid type: integer `12`, expected a string"},
      {R"({"created_at": 1700000000})", "invalid type: integer `1700000000`, expected a string"},
      {R"({"title": null})", "invalid type: null, expected a string"},
      {R"({"hashtags": null})", "invalid type: null, expected a sequence"},
      {R"({"top_comments": null})", "invalid type: null, expected a sequence"},
      {R"({"hashtags": ["a", 3, "b"]})", "invalid type: integer `3`, expected a string"},
      {R"({"duration_seconds": 12.0})", "invalid type: floating point `12.0`, expected i64"},
      {R"({"duration_seconds": 1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"duration_seconds": "12"})", "invalid type: string \"12\", expected i64"},
      {R"({"duration_seconds": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"top_comments": [true]})", "invalid type: boolean `true`, expected struct TikTokComment"},
      {R"("video")", "invalid type: string \"video\", expected struct TikTokVideo"},
      {"null", "invalid type: null, expected struct TikTokVideo"},
      {"7", "invalid type: integer `7`, expected struct TikTokVideo"},
      // The first wrong entry in key order decides.
      {R"({"views": 1, "author": false})", "invalid type: boolean `false`, expected a string"},
      // A bad reply three levels down fails the whole post, naming neither key nor depth.
      {R"({"top_comments": [{"replies": [{"replies": [{"text": null}]}]}]})",
       "invalid type: null, expected a string"},
      {json(std::vector<json>(22, "")).dump(), "invalid length 22, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(video_error(c.input), c.error) << c.input;

  EXPECT_EQ(error_of([] {
              tiktok_from_json_value<TikTokComment>(
                  json::array({"1", "a", "b", "c", "text", "2", "3h", json::array(), "extra"}));
            }),
            "invalid length 9, expected fewer elements in array");
  EXPECT_EQ(error_of([] { tiktok_from_json_value<TikTokComment>(json(1.5)); }),
            "invalid type: floating point `1.5`, expected struct TikTokComment");
}

TEST(TikTokRecordsTest, ProfileAndCardErrors) {
  const struct {
    std::string input;
    std::string error;
  } profiles[] = {
      {R"({"followers": 1200})", "invalid type: integer `1200`, expected a string"},
      {R"({"followers": null})", "invalid type: null, expected a string"},
      {R"({"verified": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"video_cards": null})", "invalid type: null, expected a sequence"},
      {R"({"video_cards": [{"video_id": "1"}, {"position": -1}]})", "invalid value: integer `-1`, expected usize"},
      {R"({"video_cards": ["x"]})", "invalid type: string \"x\", expected struct TikTokVideoCard"},
      {json(std::vector<json>(15, "")).dump(), "invalid length 15, expected fewer elements in array"},
      {"false", "invalid type: boolean `false`, expected struct TikTokAuthorProfile"},
  };
  for (const auto& c : profiles) EXPECT_EQ(profile_error(c.input), c.error) << c.input;
  EXPECT_EQ(card_error(R"({"duration_seconds": 12.5})"), "invalid type: floating point `12.5`, expected i64");
  EXPECT_EQ(card_error(R"({"position": 1.0})"), "invalid type: floating point `1.0`, expected usize");
  EXPECT_EQ(card_error(R"({"position": -1})"), "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(card_error(json(std::vector<json>(14, "")).dump()), "invalid length 14, expected fewer elements in array");
}

TEST(TikTokRecordsTest, EmptyFormsAndForeignKeysGiveDefaults) {
  for (const json& empty : {json::object(), json::array(),
                            json{{"ok", false}, {"reason", "not_video_detail"}, {"state", {{"ok", false}}}}}) {
    EXPECT_EQ(tiktok_from_json_value<TikTokVideo>(empty), TikTokVideo{}) << empty.dump();
  }
  const TikTokVideo defaults = tiktok_from_json_value<TikTokVideo>(json::object());
  EXPECT_TRUE(defaults.video.is_null());
  EXPECT_EQ(defaults.duration_seconds, 0);
  EXPECT_EQ(tiktok_from_json_value<TikTokAuthorProfile>(
                json{{"ok", false}, {"reason", "not_author_profile"}, {"state", json::object()}}),
            TikTokAuthorProfile{});

  // Accepted values: counts as text, negative whole durations, a null video.
  const TikTokVideo video = tiktok_from_json_value<TikTokVideo>(
      json{{"likes", "12"}, {"duration_seconds", -5}, {"video", nullptr}, {"hashtags", {"a", "b"}}});
  EXPECT_EQ(video.likes, "12");
  EXPECT_EQ(video.duration_seconds, -5);
  EXPECT_EQ(video.hashtags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tiktok_from_json_value<TikTokVideo>(json{{"duration_seconds", 12}}).duration_seconds, 12);
  EXPECT_EQ(tiktok_from_json_value<TikTokVideoCard>(json{{"duration_seconds", -3}}).duration_seconds, -3);

  // Positional forms: seven texts and an empty reply list; 21 post fields; 3 profile fields.
  const TikTokComment comment =
      tiktok_from_json_value<TikTokComment>(json::array({"c1", "Ann", "ann", "u", "hi", "2", "1h", json::array()}));
  EXPECT_EQ(comment.comment_id, "c1");
  EXPECT_EQ(comment.time, "1h");
  json post = json::array();
  for (int i = 0; i < 21; ++i) post.push_back("");
  post[6] = json::array({"tag"});
  post[17] = 30;
  post[19] = json{{"url", "https://v16-webapp.tiktokcdn.com/v.mp4"}};
  post[20] = json::array({json::array({"r1"})});
  const TikTokVideo positional = tiktok_from_json_value<TikTokVideo>(post);
  EXPECT_EQ(positional.duration_seconds, 30);
  EXPECT_EQ(positional.video.at("url"), "https://v16-webapp.tiktokcdn.com/v.mp4");
  ASSERT_EQ(positional.top_comments.size(), 1u);
  EXPECT_EQ(positional.top_comments[0].comment_id, "r1");
  const TikTokAuthorProfile profile = tiktok_from_json_value<TikTokAuthorProfile>(json::array({"author", "tiktok", "ann"}));
  EXPECT_EQ(profile.entity_type, "author");
  EXPECT_EQ(profile.author_id, "ann");
  EXPECT_EQ(profile.handle, "");
}

TEST(TikTokRecordsTest, WritingThenReadingGivesTheSameRecordWithKeysInByteOrder) {
  TikTokVideo video;
  video.entity_type = "video";
  video.platform = "tiktok";
  video.video_id = "7301";
  video.hashtags = {"cats", "pets"};
  video.duration_seconds = -2;
  video.video = json{{"url", "https://x.tiktokcdn.com/a.mp4"}, {"candidates", json::array()}};
  TikTokComment reply;
  reply.text = "deep";
  TikTokComment top;
  top.comment_id = "1";
  top.text = "top";
  top.replies = {reply};
  video.top_comments = {top};
  const json written = tiktok_to_json_value(video);
  EXPECT_EQ(keys_of(written),
            (std::vector<std::string>{"author", "author_id", "author_internal_id", "author_url", "comments_count",
                                      "cover_url", "created_at", "description", "duration_seconds", "entity_type",
                                      "favorites", "hashtags", "likes", "platform", "shares", "title", "top_comments",
                                      "url", "video", "video_id", "views"}));
  EXPECT_EQ(keys_of(written.at("top_comments")[0]),
            (std::vector<std::string>{"author", "author_id", "author_url", "comment_id", "likes", "replies", "text",
                                      "time"}));
  EXPECT_EQ(tiktok_from_json_value<TikTokVideo>(written), video);

  TikTokAuthorProfile profile;
  profile.handle = "ann";
  profile.verified = true;
  TikTokVideoCard card;
  card.video_id = "1";
  card.position = 4;
  profile.video_cards = {card};
  EXPECT_EQ(tiktok_from_json_value<TikTokAuthorProfile>(tiktok_to_json_value(profile)), profile);

  const json default_card = tiktok_to_json_value(TikTokVideoCard{});
  EXPECT_EQ(default_card.size(), 13u);
  EXPECT_EQ(default_card.at("duration_seconds"), 0);
  EXPECT_EQ(default_card.at("position"), 0);
  // A key the record lacks does not come back.
  EXPECT_FALSE(tiktok_to_json_value(tiktok_from_json_value<TikTokVideoCard>(
                                        json{{"video_id", "1"}, {"video_url", "https://x.tiktokcdn.com/v.mp4"}}))
                   .contains("video_url"));
}

TEST(TikTokRecordsTest, LenientCardReadingDropsOnlyTheBadElement) {
  std::vector<json> values = {json{{"video_id", "1"}}, json{{"video_id", "2"}, {"likes", 5}},
                              json::array({"3", "https://www.tiktok.com/@a/video/3"}), json("junk"),
                              json{{"video_id", "4"}, {"position", 3}}};
  const std::vector<TikTokVideoCard> cards = read_tiktok_video_cards(values);
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].video_id, "1");
  EXPECT_EQ(cards[1].video_id, "3");
  EXPECT_EQ(cards[1].url, "https://www.tiktok.com/@a/video/3");
  EXPECT_EQ(cards[2].position, 3u);
  EXPECT_TRUE(read_tiktok_video_cards({}).empty());
  EXPECT_TRUE(tiktok_cards_from_values({json(nullptr)}).empty());
  // The same bad card inside a profile fails the profile.
  EXPECT_EQ(profile_error(R"({"video_cards": [{"video_id": "1"}, {"likes": 5}]})"),
            "invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace norva::sites::tiktok
