#include "agent/tools/post_merge.h"

#include <gtest/gtest.h>

#include "agent/tools/tool_context.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::agent {
namespace {

using nlohmann::json;

TEST(PostMergeTest, MemberRulesKeepTheRicherValue) {
  const struct {
    const char* name;
    json target, patch, expected;
  } kCases[] = {
      {"larger number wins", {{"likes", 10}}, {{"likes", 12}}, {{"likes", 12}}},
      {"smaller number loses", {{"likes", 10}}, {{"likes", 7}}, {{"likes", 10}}},
      {"string replaces number", {{"likes", 10}}, {{"likes", "12"}}, {{"likes", "12"}}},
      {"float vs int by value", {{"likes", 10}}, {{"likes", 10.5}}, {{"likes", 10.5}}},
      {"longer title wins", {{"title", "short"}}, {{"title", "a longer title"}}, {{"title", "a longer title"}}},
      {"shorter title loses", {{"title", "a longer title"}}, {{"title", "short"}}, {{"title", "a longer title"}}},
      {"title counts characters not bytes", {{"title", "abc"}}, {{"title", "咖啡"}}, {{"title", "abc"}}},
      {"summary always takes newer", {{"summary", "long summary"}}, {{"summary", "new"}}, {{"summary", "new"}}},
      {"detail beats card", {{"level", "detail"}}, {{"level", "card"}}, {{"level", "detail"}}},
      {"equal rank keeps stored", {{"level", "card"}}, {{"level", "preview"}}, {{"level", "card"}}},
      {"deep beats preview", {{"level", "preview"}}, {{"level", "deep"}}, {{"level", "deep"}}},
      {"saved stays set", {{"saved", true}}, {{"saved", false}}, {{"saved", true}}},
      {"archived becomes set", {{"archived", false}}, {{"archived", true}}, {{"archived", true}}},
      {"other flag takes newer", {{"private", true}}, {{"private", false}}, {{"private", false}}},
      {"null patch ignored", {{"title", "x"}}, {{"title", nullptr}}, {{"title", "x"}}},
      {"blank patch ignored", {{"title", "x"}}, {{"title", "  \n"}}, {{"title", "x"}}},
      {"empty array ignored", {{"tags", {"a"}}}, {{"tags", json::array()}}, {{"tags", {"a"}}}},
      {"empty object ignored", {{"stats", {{"likes", 1}}}}, {{"stats", json::object()}}, {{"stats", {{"likes", 1}}}}},
      {"empty target filled", {{"title", " "}}, {{"title", "t"}}, {{"title", "t"}}},
      {"new key added", {{"a", 1}}, {{"b", 2}}, {{"a", 1}, {"b", 2}}},
      {"longer other array wins", {{"tags", {"a"}}}, {{"tags", {"b", "c"}}}, {{"tags", {"b", "c"}}}},
      {"shorter other array loses", {{"tags", {"a", "b"}}}, {{"tags", {"c"}}}, {{"tags", {"a", "b"}}}},
      {"nested objects merge", {{"stats", {{"likes", 5}, {"shares", 1}}}}, {{"stats", {{"likes", 3}, {"comments", 2}}}},
       {{"stats", {{"likes", 5}, {"shares", 1}, {"comments", 2}}}}},
      {"object replaced by non-object", {{"author", {{"name", "a"}}}}, {{"author", "b"}}, {{"author", "b"}}},
  };
  for (const auto& c : kCases) {
    json target = c.target;
    merge_post_fields(target, c.patch);
    EXPECT_EQ(target, c.expected) << c.name;
  }
}

TEST(PostMergeTest, NonObjectsOnlyFillAnEmptyTarget) {
  json target = nullptr;
  merge_post_fields(target, json(false));
  EXPECT_EQ(target, json(false));
  merge_post_fields(target, json(true));
  EXPECT_EQ(target, json(false));
  json blank = "  ";
  merge_post_fields(blank, json(""));
  EXPECT_EQ(blank, json("  "));
}

TEST(PostMergeTest, MediaCollapsesByIdentityAndFillsASingleBareVideo) {
  // Same Instagram picture under two signed queries, plus a duplicate item.
  json record = {{"media",
                  {{{"kind", "image"}, {"src", "https://scontent.cdninstagram.com/v/a.jpg?sig=1"}},
                   {{"kind", "image"}, {"src", "https://scontent.cdninstagram.com/v/a.jpg?sig=2"}, {"ratio", "1:1"}},
                   {{"kind", "image"}, {"src", "https://example.com/b.jpg"}},
                   {{"kind", "image"}, {"src", "https://example.com/b.jpg"}}}}};
  merge_post_fields(record, {{"title", "t"}});
  ASSERT_EQ(record["media"].size(), 2u);
  EXPECT_EQ(record["media"][0]["ratio"], "1:1");

  json bare = {{"media", {{{"kind", "video"}, {"ratio", "9:16"}}}}};
  merge_post_fields(bare, {{"media", {{{"kind", "video"}, {"src", "site_media/dy_1/video.mp4"}}}}});
  ASSERT_EQ(bare["media"].size(), 1u);
  EXPECT_EQ(bare["media"][0], json({{"kind", "video"}, {"ratio", "9:16"}, {"src", "site_media/dy_1/video.mp4"}}));

  // Two new videos: the single-video rule does not apply, both are added.
  json two = {{"media", {{{"kind", "video"}}}}};
  merge_post_fields(two, {{"media", {{{"kind", "video"}, {"src", "a.mp4"}}, {{"kind", "video"}, {"src", "b.mp4"}}}}});
  EXPECT_EQ(two["media"].size(), 3u);
}

TEST(PostMergeTest, CommentsMergeByIdentityAndKeepGrownReplies) {
  json record = {{"title", "t"}};
  merge_post_comments(record, json::array());
  EXPECT_EQ(record["comments"], json::array());
  EXPECT_EQ(record["level"], "deep");

  json stored = {{"comments",
                  {{{"comment_id", "1"}, {"text", "hi"}, {"replies", {{{"author", "a"}, {"text", "r1"}}}}},
                   {{"author", "b"}, {"text", "plain"}}}}};
  merge_post_comments(stored, {{{"id", "1"}, {"text", "hi"}, {"replies", {{{"author", "a"}, {"text", "r2"}}}}},
                               {{"author", "b"}, {"text", "plain"}, {"likes", 3}},
                               {{"author", "c"}, {"text", "new"}}});
  const json& comments = stored["comments"];
  ASSERT_EQ(comments.size(), 3u);
  EXPECT_EQ(comments[0]["replies"].size(), 2u);
  EXPECT_EQ(comments[1]["likes"], 3);
  EXPECT_EQ(comment_identity_key(comments[0]), "id:1");
  EXPECT_EQ(comment_identity_key(comments[2]), "content:c|new");
}

TEST(PostMergeTest, NoteArchiveUpdatesMergeAndSave) {
  norva::testing::TempDir dir;
  const ToolContext context("s", dir.path());
  EXPECT_FALSE(context.update_note_archive("dy:1", {{"title", "x"}}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "notes.json"));

  context.persist_note_archive("dy:1", {{"note_id", "dy:1"}, {"likes", 10}, {"media", {{{"kind", "video"}}}}});
  EXPECT_TRUE(context.update_note_archive("dy:1", {{"likes", 7}, {"title", "post"}}));
  EXPECT_TRUE(context.update_note_archive_comments("dy:1", {{{"text", "c"}}}));
  EXPECT_TRUE(context.update_note_archive_media_status("dy:1", "loading", std::nullopt));
  json note = context.note_archive().at(0).second;
  EXPECT_EQ(note["likes"], 10);
  EXPECT_EQ(note["level"], "deep");
  EXPECT_EQ(note["media"][0]["status"], "loading");

  EXPECT_TRUE(context.update_note_archive_video_source("dy:1", "site_media/dy_1/video.mp4"));
  const json saved = json::parse(fs::read_file(dir.path() / "notes.json"));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["media"][0], json({{"kind", "video"}, {"src", "site_media/dy_1/video.mp4"}}));
  EXPECT_EQ(saved[0]["title"], "post");
}

}  // namespace
}  // namespace norva::agent
