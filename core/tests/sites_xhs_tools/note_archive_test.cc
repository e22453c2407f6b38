// The note archive record: media items, excerpt, stats, comments and paths.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sites/xhs/tools/note_archive.h"
#include "testing/test_env.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

std::string repeat_a(std::size_t count) { return std::string(count, 'a'); }

json downloaded(std::string_view role, const std::string& path) {
  return json{{"role", role}, {"download_status", "downloaded"}, {"local_path", path}};
}

TEST(NoteArchiveTest, VideoDurationIsRoundedMinutesAndTwoDigitSeconds) {
  const struct {
    const char* name;
    json seconds;
    std::optional<std::string> label;
  } kCases[] = {
      {"rounds down", 65.4, "1:05"},
      {"half rounds up into the next minute", 59.5, "1:00"},
      {"whole hour", 3600, "60:00"},
      {"zero", 0, std::nullopt},
      {"negative", -3, std::nullopt},
      {"text", "65", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(video_duration_label(c.seconds), c.label);
  }
}

TEST(NoteArchiveTest, MediaPutsTheVideoFirstAndImagesInIndexOrder) {
  const stdfs::path run = "/runs/r1";
  json video = downloaded("video", "/runs/r1/site_media/v.mp4");
  video["duration_s"] = 65.4;
  json no_index = downloaded("image", "/runs/r1/site_media/none.jpg");
  json text_index = downloaded("image", "/runs/r1/site_media/text.jpg");
  text_index["index"] = "1";
  json two = downloaded("image", "/runs/r1/site_media/two.jpg");
  two["index"] = 2;
  json zero = downloaded("image", "/elsewhere/zero.jpg");
  zero["index"] = 0;
  json failed = downloaded("image", "/runs/r1/site_media/failed.jpg");
  failed["download_status"] = "failed";
  failed["index"] = -1;

  const json media = note_archive_media({two, no_index, "not an object", failed, zero, text_index, video}, run);

  EXPECT_EQ(media, json::parse(R"([
    {"kind": "video", "ratio": "9:16", "src": "site_media/v.mp4", "dur": "1:05"},
    {"kind": "image", "ratio": "3:4", "src": "/elsewhere/zero.jpg"},
    {"kind": "image", "ratio": "3:4", "src": "site_media/two.jpg"},
    {"kind": "image", "ratio": "3:4", "src": "site_media/none.jpg"},
    {"kind": "image", "ratio": "3:4", "src": "site_media/text.jpg"}
  ])"));
}

TEST(NoteArchiveTest, VideoItemNeedsADownloadedFileOrPoster) {
  const stdfs::path run = "/runs/r1";
  json pending = downloaded("video", "/runs/r1/v.mp4");
  pending["download_status"] = "pending";
  pending["duration_s"] = 30;
  EXPECT_EQ(note_archive_media({pending}, run), json::array());

  // Only the first video item counts, even when a later one was downloaded.
  const json with_poster = note_archive_media(
      {pending, downloaded("video", "/runs/r1/second.mp4"), downloaded("video_poster", "/runs/r1/p.jpg")}, run);
  EXPECT_EQ(with_poster, json::parse(R"([{"kind": "video", "ratio": "9:16", "poster": "p.jpg", "dur": "0:30"}])"));
}

TEST(NoteArchiveTest, ExcerptIsOneLineCutCleanlyAt88Characters) {
  const std::string flag = "\U0001F1E8\U0001F1F3";         // two regional indicators
  const std::string family = "\U0001F468\u200D\U0001F469";  // man, joiner, woman
  const struct {
    const char* name;
    std::string content;
    std::optional<std::string> excerpt;
  } kCases[] = {
      {"short", "  hello\n\n\tworld\u3000again ", "hello world again"},
      {"blank", " \n ", std::nullopt},
      {"exactly 90", repeat_a(90), repeat_a(90)},
      {"95 plain", repeat_a(95), repeat_a(88) + "\u2026"},
      {"white space collapses before counting", repeat_a(45) + "\n\n\n   " + repeat_a(44), repeat_a(45) + " " +
                                                                                                repeat_a(44)},
      {"flag split at the cut loses its half", repeat_a(87) + flag + repeat_a(10), repeat_a(87) + "\u2026"},
      {"whole flag before the cut stays", repeat_a(86) + flag + repeat_a(10), repeat_a(86) + flag + "\u2026"},
      {"joined emoji cut after the joiner", repeat_a(86) + family + repeat_a(10),
       repeat_a(86) + "\U0001F468\u2026"},
      {"joined emoji cut after its last part", repeat_a(85) + family + repeat_a(10),
       repeat_a(85) + "\U0001F468\u2026"},
      {"skin tone modifier at the cut", repeat_a(86) + "\U0001F44D\U0001F3FD" + repeat_a(10),
       repeat_a(86) + "\U0001F44D\u2026"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(note_excerpt(c.content), c.excerpt);
  }
}

TEST(NoteArchiveTest, RunRelativePathComparesWholeComponents) {
  const struct {
    const char* name;
    stdfs::path path;
    stdfs::path base;
    std::string expected;
  } kCases[] = {
      {"inside", "/runs/r1/site_media/a.jpg", "/runs/r1", "site_media/a.jpg"},
      {"base with a trailing slash", "/runs/r1/site_media/a.jpg", "/runs/r1/", "site_media/a.jpg"},
      {"repeated separators", "/runs//r1/a.jpg", "/runs/r1", "a.jpg"},
      {"the base itself", "/runs/r1", "/runs/r1", ""},
      {"outside", "/other/a.jpg", "/runs/r1", "/other/a.jpg"},
      {"sibling sharing a prefix", "/runs/r10/a.jpg", "/runs/r1", "/runs/r10/a.jpg"},
      {"backslash is a name character", "/runs/r1/a\\b.jpg", "/runs/r1", "a\\b.jpg"},
      {"relative path is not under an absolute base", "site_media/a.jpg", "/runs/r1", "site_media/a.jpg"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_relative_path(c.path, c.base), c.expected);
  }
}

TEST(NoteArchiveTest, CommentsKeepTextAuthorsAndRepliesThatSurvive) {
  const json comments = json::parse(R"([
    {"text": "  first  ", "username": " ann ", "like_count": 12, "time": " 2d ", "is_author_reply": false,
     "sub_comments": [
       {"text": "reply", "username": "", "like_count": 0, "is_author_reply": true},
       {"text": "   ", "sub_comments": [{"text": "lost with its parent"}]},
       {"text": 5}
     ]},
    {"text": "   ", "sub_comments": [{"text": "dropped"}]},
    {"text": "float likes", "like_count": 3.0, "sub_comments": "not an array"},
    "not an object"
  ])");
  EXPECT_EQ(archive_comments(comments), json::parse(R"([
    {"text": "first", "author": "ann", "likes": 12, "time": "2d",
     "replies": [{"text": "reply", "is_author": true}]},
    {"text": "float likes"}
  ])"));

  EXPECT_EQ(brief_comments(comments), json::parse(R"([
    {"text": "  first  ", "replies": ["reply", "   "]},
    {"text": "   ", "replies": ["dropped"]},
    "float likes"
  ])"));
  EXPECT_EQ(brief_comment(json{{"text", ""}}), std::nullopt);
}

TEST(NoteArchiveTest, MediaStatusFieldsTouchOnlyTheFirstVideoItem) {
  json record = json::parse(R"({"media": [{"kind": "image", "src": "a.jpg"}, {"kind": "video", "error": "old"},
                                          {"kind": "video"}]})");
  media_status_fields(record, "loading", std::nullopt);
  EXPECT_EQ(record["media"][1], json::parse(R"({"kind": "video", "status": "loading"})"));
  EXPECT_EQ(record["media"][2], json::parse(R"({"kind": "video"})"));
  media_status_fields(record, std::nullopt, "download failed");
  EXPECT_EQ(record["media"][1], json::parse(R"({"kind": "video", "error": "download failed"})"));

  json images_only = json::parse(R"({"media": [{"kind": "image", "src": "a.jpg"}]})");
  const json before = images_only;
  media_status_fields(images_only, "loading", std::nullopt);
  EXPECT_EQ(images_only, before);
}

class NoteArchiveRecordTest : public ::testing::Test {
 protected:
  std::string saved_file(const std::string& name) {
    const stdfs::path path = dir_.path() / "site_media" / name;
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "bytes";
    return path.string();
  }
  testing::TempDir dir_;
};

TEST_F(NoteArchiveRecordTest, RecordSummarisesTheEntity) {
  json entity{
      {"note_id", " n1 "},
      {"url", " https://www.xiaohongshu.com/explore/n1 "},
      {"title", " Title "},
      {"content", "  line one\nline two  "},
      {"author", " Ann "},
      {"author_url", " "},
      {"published",
       {{"at", "2025-03-01T08:15:42+00:00"},
        {"timezone", "Asia/Shanghai"},
        {"precision", "second"},
        {"source", "page"}}},
      {"edited", "not an object"},
      {"ip_location", " 上海 "},
      {"likes", "1.2万"},
      {"favorites", "收藏"},
      {"comments_count", "999+"},
      {"type", "video"},
      {"video", {{"local_path", saved_file("v.mp4")}, {"duration_s", 59.5}, {"transcript", " spoken "}}},
      {"images", json::array({{{"index", 1}, {"local_path", saved_file("b.jpg")}},
                              {{"index", 0}, {"local_path", "site_media/a.jpg"}}})},
      {"top_comments", json::array({{{"text", " nice "}}, {{"text", ""}}})},
  };
  saved_file("a.jpg");
  const auto built = build_note_archive_record(json{{"ok", true}, {"entity", entity}}, dir_.path(), dir_.path(), 7,
                                               "deep");
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->first, "n1");
  const json& record = built->second;
  SCOPED_TRACE(record.dump());
  EXPECT_EQ(record["note_id"], "n1");
  EXPECT_EQ(record["url"], "https://www.xiaohongshu.com/explore/n1");
  EXPECT_EQ(record["title"], "Title");
  EXPECT_EQ(record["content"], "line one\nline two");
  EXPECT_EQ(record["excerpt"], "line one line two");
  EXPECT_EQ(record["author"], json({{"name", "Ann"}}));
  EXPECT_EQ(record.value("posted_at", json()), 1740816942000);
  EXPECT_FALSE(record.contains("posted_at_precise"));
  EXPECT_EQ(record["published"], entity["published"]);
  EXPECT_FALSE(record.contains("edited"));
  EXPECT_EQ(record["ip_location"], "上海");
  EXPECT_EQ(record["comments"], json::parse(R"([{"text": "nice"}])"));
  EXPECT_EQ(record["stats"], json::parse(R"({"likes": 12000, "comments": 999})"));
  EXPECT_EQ(record["transcript"], "spoken");
  EXPECT_EQ(record["media"], json::parse(R"([
    {"kind": "video", "ratio": "9:16", "src": "site_media/v.mp4", "dur": "1:00"},
    {"kind": "image", "ratio": "3:4", "src": "site_media/a.jpg"},
    {"kind": "image", "ratio": "3:4", "src": "site_media/b.jpg"}
  ])"));
  EXPECT_EQ(record["media_dir"], "");
  EXPECT_EQ(record["saved"], true);
  EXPECT_EQ(record["site"], "xhs");
  EXPECT_EQ(record["first_seen_step"], 7);
  EXPECT_EQ(record["level"], "deep");
}

TEST_F(NoteArchiveRecordTest, SparseEntityGivesAMinimalRecordAndNoIdGivesNone) {
  const auto sparse = build_note_archive_record(
      json{{"ok", true}, {"entity", {{"note_id", "n2"}, {"likes", 35}, {"date", "2025-03-01"}}}}, dir_.path(),
      dir_.path(), 0, "deep");
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(sparse->second, json::parse(R"({"note_id": "n2", "title": "", "stats": {}, "media": [],
      "media_dir": "", "saved": false, "site": "xhs", "first_seen_step": 0, "level": "deep",
      "posted_at": 1740830400000, "posted_at_precise": false})"));

  for (const json& entry : {json{{"ok", true}, {"entity", {{"title", "no id"}}}},
                            json{{"ok", true}, {"entity", {{"note_id", "   "}}}},
                            json{{"ok", true}, {"entity", {{"note_id", 42}}}},
                            json{{"ok", true}, {"entity", "n3"}}, json::array()}) {
    SCOPED_TRACE(entry.dump());
    EXPECT_FALSE(build_note_archive_record(entry, dir_.path(), dir_.path(), 0, "deep").has_value());
  }
}

}  // namespace
}  // namespace norva::sites::xhs
