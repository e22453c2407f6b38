#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sites/instagram/tools/accounts.h"
#include "sites/instagram/tools/comment.h"
#include "sites/instagram/tools/profile.h"
#include "sites/instagram/tools/records.h"
#include "testing/error_text.h"

namespace norva::sites::instagram {
namespace {

using nlohmann::json;

TEST(InstagramRecords, CommentRecordsDropTheActionLineAndKeepOnlyWholeLikes) {
  const struct {
    const char* text;
    const char* expected;
  } texts[] = {
      {"  Lovely tea \n  Reply  ", "Lovely tea"},
      {"Lovely tea\nreplying soon", "Lovely tea"},
      {"Reply to this please", "Reply to this please"},
      {"Lovely\nReply\nSee translation", "Lovely\nReply\nSee translation"},
  };
  for (const auto& c : texts) {
    EXPECT_EQ(instagram_comment_record({{"text", c.text}}).at("text"), c.expected) << c.text;
  }
  const json record = instagram_comment_record(
      {{"text", "hi"}, {"replies", json::array({1, 2, 3})}, {"author", {{"username", "a"}}}, {"likes", 12}, {"id", "9"}});
  EXPECT_EQ(record, (json{{"text", "hi"}, {"replies", 3}, {"author", "a"}, {"url", ""}, {"likes", 12}}));
  EXPECT_FALSE(instagram_comment_record({{"likes", 3.0}}).contains("likes"));
  EXPECT_EQ(instagram_comment_record({{"likes", -1}}).at("likes"), -1);
}

TEST(InstagramRecords, PostRecordsChooseAPlayableVideoAndMendTheMediaList) {
  const json detail = {{"kind", "reel"},
                       {"id", ""},
                       {"video_url", "https://cdn.example/v.mp4?bytestart=0&byteend=999"},
                       {"media", json::array({{{"type", "image"}, {"url", "i"}}, {{"type", "video"}, {"url", ""}}})}};
  json record = instagram_post_record("Code1", detail, nullptr, "https://cdn.example/full.mp4");
  EXPECT_EQ(record.at("id"), "");
  EXPECT_EQ(record.at("video_url"), "https://cdn.example/full.mp4");
  EXPECT_EQ(record.at("media")[1].at("url"), "https://cdn.example/full.mp4");
  EXPECT_EQ(record.at("comments"), json::array());
  EXPECT_EQ(record.at("likes_source"), "unavailable");

  record = instagram_post_record("Code1", detail, json::array(), "");
  EXPECT_FALSE(record.contains("video_url"));
  EXPECT_EQ(record.at("media")[1].at("url"), "");
  EXPECT_FALSE(instagram_post_record("Code1", {{"media", json::array()}}, nullptr, "").contains("media"));

  EXPECT_EQ(instagram_post_record("Code1", {{"ok", false}, {"status", "unhydrated"}, {"id", "X"}}, nullptr, ""),
            (json{{"ok", false}, {"id", "Code1"}, {"reason", "unhydrated"}}));
  EXPECT_EQ(instagram_post_record("Code1", {{"ok", false}}, nullptr, "").at("reason"), "post_unavailable");

  // A Reel is read once its author, date, playable video and likes are in.
  const json reel = {{"kind", "reel"},
                     {"author", {{"username", "a"}}},
                     {"published_at", "2026-01-01"},
                     {"engagement", {{"likes", nullptr}, {"provenance", {{"likes", {{"source", "hidden"}}}}}}}};
  EXPECT_FALSE(instagram_post_hydrated(reel, ""));
  EXPECT_TRUE(instagram_post_hydrated(reel, "https://cdn.example/full.mp4"));
  EXPECT_TRUE(instagram_post_hydrated({{"author", {{"username", "a"}}}, {"published_at", "d"}}, ""));
}

TEST(InstagramRecords, ProfileAndAccountRecordsKeepOnlyWhatTheyShow) {
  const json detail = {{"username", "quiet.leaf"}, {"post_count", 12}, {"followers", 1.5}, {"private", true},
                       {"private_notice", "This profile is private"}, {"external_url", ""}};
  const json record = instagram_profile_record(detail, nullptr);
  EXPECT_EQ(record.at("post_count"), 12);
  EXPECT_FALSE(record.contains("followers"));
  EXPECT_FALSE(record.contains("external_url"));
  EXPECT_EQ(record.at("private_notice"), "This profile is private");
  EXPECT_EQ(record.at("posts"), json::array());
  EXPECT_EQ(instagram_post_cards(json::array({{{"id", "A1"}, {"kind", ""}, {"view_count", nullptr}}})),
            json::array({{{"id", "A1"}, {"kind", ""}, {"url", ""}, {"view_count", nullptr}}}));
  EXPECT_EQ(instagram_account_records(json::array({{{"username", "u"}, {"avatar_url", ""}, {"position", 1}}})),
            json::array({{{"username", "u"}, {"name", ""}, {"url", ""}}}));
}

TEST(InstagramRecords, ArgumentsAreReadLeniently) {
  EXPECT_EQ(instagram_int_arg({{"num", 500}}, "num", 10, 1, 100), 100);
  EXPECT_EQ(instagram_int_arg({{"num", 5.0}}, "num", 10, 1, 100), 10);
  EXPECT_EQ(instagram_int_arg({{"num", "3"}}, "num", 10, 1, 100), 10);
  EXPECT_EQ(instagram_int_arg({{"num", 18446744073709551615ULL}}, "num", 10, 1, 100), 10);
  EXPECT_EQ(instagram_number_arg({{"wait_seconds", 0.2}}, "wait_seconds", 30, 1, 330), 1);
  EXPECT_EQ(instagram_number_arg({{"wait_seconds", "5"}}, "wait_seconds", 30, 1, 330), 30);
  EXPECT_EQ(testing::error_of([] { instagram_query_arg({{"query", " "}}); }), "missing required argument: query");
  // 512 three-byte characters are fine, 513 are not.
  std::string wide;
  for (int i = 0; i < 512; ++i) wide += "\xe8\x8c\xb6";
  EXPECT_EQ(instagram_query_arg({{"query", wide}}), wide);
  EXPECT_EQ(testing::error_of([&] { instagram_query_arg({{"query", wide + "\xe8\x8c\xb6"}}); }),
            "query must contain at most 512 characters");
}

TEST(InstagramRecords, CommentTextsAreCheckedBeforeAnythingElse) {
  check_instagram_comment_text(std::string(10000, 'a'));
  EXPECT_EQ(testing::error_of([] { check_instagram_comment_text(std::string(10001, 'a')); }),
            "comment text must contain at most 10000 characters");
  for (const char* text : {"", "  ", "trailing\n", "\xc2\xa0lead"}) {
    EXPECT_EQ(testing::error_of([&] { check_instagram_comment_text(text); }),
              "comment text must be non-empty and have no leading or trailing whitespace")
        << text;
  }
  for (const char* text : {"two\nlines", "carriage\rreturn", "nul\x01", "del\x7f!"}) {
    EXPECT_EQ(testing::error_of([&] { check_instagram_comment_text(text); }),
              "comment text must not contain line breaks or control characters")
        << text;
  }
}

}  // namespace
}  // namespace norva::sites::instagram
