#include "sites/social_archive.h"

#include <gtest/gtest.h>

#include "builtin_site_facts.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::sites {
namespace {

using nlohmann::json;

TEST(SocialArchiveTest, CommentPagesNameTheirPost) {
  bind_builtin_site_facts();
  const struct {
    const char* site;
    const char* path;
    const char* id;
  } kCases[] = {
      {"tiktok", "/someone/video/12345", "12345"},
      {"tiktok", "/someone/note/12345", ""},
      {"dy", "/video/9/", "9"},
      {"dy", "/user/x/note/678", "678"},
      {"linkedin", "/feed/update/urn:li:activity:700/", "700"},
      {"linkedin", "/posts/someone-activity-700-abc", "700"},
      {"instagram", "/p/AbC/", "AbC"},
      {"instagram", "/reel/Xy/", "Xy"},
      {"instagram", "/reels/AbC/", ""},
      {"x", "/a/status/1", ""},
      {"xhs", "/explore/1", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(comment_post_id(c.site, c.path), c.id) << c.site << c.path;
}

TEST(SocialArchiveTest, ResultsEnterTheNoteArchive) {
  bind_builtin_site_facts();
  norva::testing::TempDir dir;
  const agent::ToolContext context("s", dir.path());
  const json cards = {{"cards", {{{"id", "1"}, {"url", "https://www.tiktok.com/@a/video/1"}, {"title", "t"}}}}};
  archive_social_tool_result(context, "tiktok", "search", cards, std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "artifacts/001_tiktok_search.json"));

  // A tool name in another letter case writes no raw artifact; its posts
  // still count.
  const json detail = {{"id", "1"}, {"url", "https://www.tiktok.com/@a/video/1"}, {"description", "a longer text"}};
  archive_social_tool_result(context, "tiktok", "videoDetail", detail, std::nullopt);
  const json comments = {{{"text", " first "}, {"likes", 12}, {"replies", {{{"text", " "}}, {{"text", "r"}}}}},
                         {{"text", ""}}};
  archive_social_tool_result(context, "tiktok", "comments", comments, "https://www.tiktok.com/@a/video/1?x=1");
  archive_social_tool_result(context, "tiktok", "comments", comments, "https://www.tiktok.com/@b/video/2");
  archive_social_tool_result(context, "x", "comments", comments, "https://x.com/a/status/3");

  const auto notes = context.note_archive();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].first, "tiktok:1");
  EXPECT_EQ(notes[0].second["title"], "a longer text");
  EXPECT_EQ(notes[0].second["level"], "deep");
  EXPECT_EQ(notes[0].second["comments"],
            json({{{"text", "first"}, {"replies", {{{"text", "r"}, {"site", "tiktok"}}}}, {"site", "tiktok"}}}));
  EXPECT_EQ(notes[1].second, json({{"note_id", "tiktok:2"},
                                   {"site", "tiktok"},
                                   {"url", "https://www.tiktok.com/@b/video/2"},
                                   {"title", "TikTok post"},
                                   {"comments", notes[0].second["comments"]},
                                   {"media", json::array()},
                                   {"archived", true},
                                   {"level", "deep"}}));
  const json saved = json::parse(fs::read_file(dir.path() / "notes.json"));
  EXPECT_EQ(saved.size(), 2u);
}

}  // namespace
}  // namespace norva::sites
