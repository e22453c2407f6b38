#include "sites/xhs/entities.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;

json note_json(const json& record) { return xhs_note_to_json(xhs_note_from_json(record)); }

TEST(XhsNoteTest, ARecordWithoutMembersGivesAnEmptyNote) {
  for (const json& record : {json(5), json("note"), json::array(), json(nullptr), json::object()}) {
    SCOPED_TRACE(record.dump());
    const XhsNote note = xhs_note_from_json(record);
    EXPECT_EQ(note.note_id, "");
    EXPECT_EQ(note.title, "");
    EXPECT_EQ(note.url, "");
    EXPECT_TRUE(note.hashtags.empty());
    EXPECT_TRUE(note.images.empty());
    EXPECT_EQ(note.image_count, 0);
    EXPECT_EQ(note.video, json::object());
    EXPECT_FALSE(note.date_edited);
    EXPECT_FALSE(note.published);
    EXPECT_FALSE(note.edited);
    EXPECT_FALSE(note.wait);
    EXPECT_FALSE(note.stale_warning);
  }
}

TEST(XhsNoteTest, MembersAreReadByTheirRules) {
  const json record = {
      {"note_id", "66aa"},
      {"url", "  https://www.xiaohongshu.com/explore/66aa?xsec_token=t#comments "},
      {"author_url", "https://www.xiaohongshu.com/user/profile/u1#top"},
      {"title", " Title "},
      {"likes", 12},
      {"content", nullptr},
      {"video", nullptr},
      {"date_edited", "yes"},
      {"shares", "9"},
      {"image_urls",
       {"http://ci.xhscdn.com/a.jpg", " https://ci.xhscdn.com/a.jpg ", "", "  ", 7,
        "https://ci.xhscdn.com/b.jpg?from=http://x", "https://ci.xhscdn.com/c.jpg"}},
  };
  const XhsNote note = xhs_note_from_json(record);
  EXPECT_EQ(note.url, "https://www.xiaohongshu.com/explore/66aa?xsec_token=t");
  EXPECT_EQ(note.author_url, "https://www.xiaohongshu.com/user/profile/u1");
  EXPECT_EQ(note.title, " Title ");  // texts are kept as written
  EXPECT_EQ(note.likes, "");
  EXPECT_EQ(note.content, "");
  EXPECT_EQ(note.video, json::object());
  EXPECT_FALSE(note.date_edited);
  ASSERT_EQ(note.images.size(), 3u);
  EXPECT_EQ(note.images[0], (json{{"url", "https://ci.xhscdn.com/a.jpg"}, {"index", 0}}));
  EXPECT_EQ(note.images[1]["url"], "https://ci.xhscdn.com/b.jpg?from=http://x");
  EXPECT_EQ(note.images[2]["index"], 2);
}

TEST(XhsNoteTest, ImageCountFallsBackToTheImagesUnlessAPositiveWholeNumber) {
  const json three = {"https://a/1.jpg", "https://a/2.jpg", "https://a/3.jpg"};
  const struct {
    json count;
    std::int64_t expected;
  } cases[] = {{5, 5}, {0, 3}, {-2, 3}, {2.5, 3}, {"5", 3}, {nullptr, 3}, {json(std::numeric_limits<std::uint64_t>::max()), 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count.dump());
    EXPECT_EQ(xhs_note_from_json({{"image_urls", three}, {"image_count", c.count}}).image_count, c.expected);
  }
}

TEST(XhsNoteTest, HashtagsKeepTwelveNonBlankStringsAsWritten) {
  json tags = {"", 3, "   ", " padded "};
  for (int i = 1; i < 15; ++i) tags.push_back("t" + std::to_string(i));
  const XhsNote note = xhs_note_from_json({{"hashtags", tags}});
  ASSERT_EQ(note.hashtags.size(), 12u);
  EXPECT_EQ(note.hashtags.front(), " padded ");
  EXPECT_EQ(note.hashtags.back(), "t11");
  EXPECT_TRUE(xhs_note_from_json({{"hashtags", "a b"}}).hashtags.empty());
}

TEST(XhsNoteTest, PublicationMembersAreNormalisedOrLeftOut) {
  const XhsNote note = xhs_note_from_json({
      {"published", {{"at", "2024-03-28T13:31:00+08:00"}, {"precision", "second"}, {"timezone", "Asia/Shanghai"},
                     {"source", "page_state"}}},
      {"edited", {{"precision", "day"}}},  // no timezone or source: no publication time
      {"date_edited", true},
  });
  ASSERT_TRUE(note.published);
  EXPECT_EQ(note.published->date, "2024-03-28");
  EXPECT_FALSE(note.edited);
  EXPECT_TRUE(note.date_edited);
}

TEST(XhsNoteTest, ASerialisedNoteWritesItsKeysByTheirRules) {
  json written = note_json({{"note_id", "n1"}, {"ip_location", ""}, {"video", nullptr}});
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"author", "author_id", "author_url", "comments_count", "content",
                                            "content_source", "date", "favorites", "hashtags", "image_count",
                                            "images", "likes", "location", "note_id", "title", "type", "url",
                                            "video"}));
  EXPECT_EQ(written["location"], "");
  EXPECT_EQ(written["likes"], "");
  EXPECT_EQ(written["title"], "");
  EXPECT_EQ(written["video"], json::object());
  EXPECT_EQ(written["image_count"], 0);

  XhsNote full = xhs_note_from_json({
      {"ip_location", "广东"},
      {"date_edited", true},
      {"published", json::array({nullptr, "2024-03-28", "Asia/Shanghai", "day", "date_bar"})},
      {"edited", json::array({nullptr, nullptr, "Asia/Shanghai", "unknown", "none", ""})},
  });
  full.wait = json{{"ready", true}};
  full.stale_warning = "again";
  written = xhs_note_to_json(full);
  keys.clear();
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"author", "author_id", "author_url", "comments_count", "content",
                                            "content_source", "date", "date_edited", "edited", "favorites",
                                            "hashtags", "image_count", "images", "ip_location", "likes", "location",
                                            "note_id", "published", "stale_warning", "title", "type", "url", "video",
                                            "wait"}));
  EXPECT_EQ(written["published"], (json{{"date", "2024-03-28"}, {"precision", "day"}, {"source", "date_bar"},
                                        {"timezone", "Asia/Shanghai"}}));
  EXPECT_EQ(written["edited"], (json{{"precision", "unknown"}, {"source", "none"}, {"timezone", "Asia/Shanghai"}}));
}

TEST(XhsNoteCardTest, CardArraysDefaultToTheirIndexAndSkipNonCards) {
  const json records = {
      {{"note_id", "a"}, {"title", "A"}, {"likes", "1.2万"}},
      5,
      {{"note_id", "b"}, {"position", 7}},
      "card",
      {{"note_id", "c"}, {"position", 3.5}},
      {{"note_id", "d"}, {"position", -1}},
      {{"note_id", "e"}, {"position", std::numeric_limits<std::uint64_t>::max()}},
  };
  const std::vector<XhsNoteCard> cards = xhs_note_cards_from_json(records);
  ASSERT_EQ(cards.size(), 5u);
  std::vector<std::int64_t> positions;
  for (const XhsNoteCard& card : cards) positions.push_back(card.position);
  EXPECT_EQ(positions, (std::vector<std::int64_t>{0, 7, 4, -1, 6}));
  positions.clear();
  for (const XhsNoteCard& card : xhs_note_cards_from_json(json::array({json::object(), 5, json::object(), "s", json::object()}))) {
    positions.push_back(card.position);
  }
  EXPECT_EQ(positions, (std::vector<std::int64_t>{0, 2, 4}));
  EXPECT_FALSE(xhs_note_card_from_json(json::array(), 0));
  EXPECT_TRUE(xhs_note_cards_from_json(json::object()).empty());

  EXPECT_EQ(xhs_note_card_to_json(cards[0]),
            (json{{"note_id", "a"}, {"title", "A"}, {"author", ""}, {"author_id", ""}, {"author_url", ""},
                  {"likes", "1.2万"}, {"link", ""}, {"cover_url", ""}, {"type", ""}, {"position", 0},
                  {"xsec_token", ""}}));
}

TEST(XhsEntitiesTest, AuthorEntityWritesOptionalKeysOnlyWhenSet) {
  XhsAuthorProfile profile;
  profile.display_name = "Ann";
  profile.xhs_id = "123";
  profile.profile_url = " https://www.xiaohongshu.com/user/profile/u1#notes ";
  profile.followers = "1.2万";
  profile.note_cards = xhs_note_cards_from_json(json::array({{{"note_id", "a"}}, {{"note_id", "b"}}}));
  json entity = xhs_author_entity(profile);
  EXPECT_EQ(entity["entity_type"], "author");
  EXPECT_EQ(entity["title"], "Ann");
  EXPECT_EQ(entity["url"], "https://www.xiaohongshu.com/user/profile/u1");
  EXPECT_EQ(entity["note_count"], 2);
  EXPECT_EQ(entity["note_cards"][1]["position"], 1);
  EXPECT_EQ(entity["bio"], "");
  for (const char* key : {"verified", "avatar_url", "verification"}) EXPECT_FALSE(entity.contains(key)) << key;

  profile.verified = true;
  profile.avatar_url = "https://sns-avatar/x.jpg";
  profile.verification = "官方认证";
  profile.note_cards.clear();
  entity = xhs_author_entity(profile);
  EXPECT_EQ(entity["verified"], true);
  EXPECT_EQ(entity["avatar_url"], "https://sns-avatar/x.jpg");
  EXPECT_EQ(entity["verification"], "官方认证");
  EXPECT_EQ(entity["note_cards"], json::array());
}

TEST(XhsEntitiesTest, ParseXhsCount) {
  const struct {
    const char* text;
    std::int64_t expected;
  } cases[] = {
      {"1.2万", 12000}, {"10w+", 100000}, {"3.5K", 3500}, {"1,234", 1234}, {"999+", 999}, {"赞", 0},
      {"", 0},          {"2.5", 3},       {"1.5 万", 2},  {"1.2.3", 1},    {".5k", 500}, {"1.2亿", 1},
      {"\u3000 12w\u3000", 120000},     {"1，234", 1},  {".", 0},        {"3.5千", 4},
      {"99999999999999999999999", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_xhs_count(c.text), c.expected) << c.text;
}

TEST(XhsEntitiesTest, StripUrlFragment) {
  EXPECT_EQ(strip_url_fragment("  https://x.com/a?b=1#frag#more \t"), "https://x.com/a?b=1");
  EXPECT_EQ(strip_url_fragment("#only"), "");
  EXPECT_EQ(strip_url_fragment(" https://x.com/a b "), "https://x.com/a b");  // kept as written
}

TEST(XhsEntitiesTest, RequireNonEmptyString) {
  const std::vector<std::string> keys{"a", "b"};
  EXPECT_NO_THROW(require_non_empty_string(json{{"a", "   "}, {"b", "x"}}, keys, "entity"));
  for (const std::optional<json>& object :
       {std::optional<json>(json{{"a", 5}}), std::optional<json>(), std::optional<json>(json::array())}) {
    try {
      require_non_empty_string(object, keys, "entity");
      ADD_FAILURE() << "accepted " << (object ? object->dump() : "nothing");
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "entity requires a non-empty string in one of: a, b");
    }
  }
}

TEST(XhsEntitiesTest, SamePagePoint) {
  const struct {
    json a;
    json b;
    bool same;
  } cases[] = {
      {{{"x", 10}, {"y", 10}}, {{"x", 12}, {"y", 8}}, true},
      {{{"x", 10}, {"y", 10}}, {{"x", 13}, {"y", 10}}, false},
      {{{"x", 10}, {"y", 10}}, {{"x", 10}, {"y", 12.5}}, false},
      {json::object(), {{"x", 1.5}, {"y", -2}}, true},
      {{{"x", "10"}}, {{"x", 0}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_page_point(c.a, c.b), c.same) << c.a.dump() << " " << c.b.dump();
    EXPECT_EQ(xhs_points_match(c.b, c.a), c.same);
  }
}

}  // namespace
}  // namespace norva::sites::xhs
