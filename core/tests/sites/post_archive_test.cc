#include "sites/post_archive.h"
#include "sites/kit/video_archive.h"

#include <gtest/gtest.h>

#include "builtin_site_facts.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::sites {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

class PostArchiveTest : public ::testing::Test {
 protected:
  norva::testing::TempDir dir_;
  stdfs::path run_dir_ = dir_.path() / "run";
  void SetUp() override {
    bind_builtin_site_facts();
    stdfs::create_directories(run_dir_ / "site_media");
  }
};

TEST(PostArchiveCountTest, DisplayedCountsParse) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> count;
  } kCases[] = {
      {"1,234", 1234},        {"1.2\u4e07", 12000},  {"3.5K", 3500},   {"\u7ea6 8 \u5343", 8},
      {"2.5 m", 2500000},     {"", std::nullopt},     {"abc", std::nullopt}, {"1.5w", 2},
      {"1.5\u4e07", 15000},   {"12,345", 12345},      {"0.5", 1},      {"999.5k", 999500},
      {"1e3", 1},             {"1.2.3", std::nullopt}, {"2\u4ebf", 200000000}, {"3B", 3000000000},
      {"99999999999999999999999", UINT64_MAX},        {"  7 likes", 7},
  };
  for (const auto& c : kCases) EXPECT_EQ(parse_display_count(c.text), c.count) << c.text;
}

TEST(PostArchiveCountTest, TitlesAndUrls) {
  EXPECT_EQ(entry_title("\n \n  First line \r\nSecond", "x"), "First line");
  EXPECT_EQ(entry_title("  \n ", " fallback "), "fallback");
  EXPECT_EQ(entry_title(std::string(73, 'a'), ""), std::string(72, 'a') + "\u2026");
  EXPECT_EQ(entry_title(std::string(72, 'a'), ""), std::string(72, 'a'));

  EXPECT_TRUE(is_hls_url("https://cdn.example.com/a/B.M3U8?x=1"));
  EXPECT_TRUE(is_hls_url("not a url .m3u8"));
  EXPECT_FALSE(is_hls_url("https://cdn.example.com/a.mp4"));
  EXPECT_EQ(media_url_candidates(json{{"resolved_url", "https://x/a.m3u8"},
                                      {"play_url", " "},
                                      {"source_urls", {1, "ftp://x", " https://x/b.mp4"}}}),
            " https://x/b.mp4");
  EXPECT_EQ(media_url_candidates(json{{"candidates", {{{"url", "https://x/c.mp4"}}}}}), "https://x/c.mp4");
  EXPECT_EQ(media_url_candidates(json{{"url", "//x/c.mp4"}}), "");
}

TEST_F(PostArchiveTest, CardsBecomeCardEntries) {
  const json cards = {{"cards",
                       {{{"id", "7"},
                         {"url", " https://www.douyin.com/video/7 "},
                         {"title", "\n\n First line \r\nSecond"},
                         {"author", "Ann"},
                         {"author_id", "ann1"},
                         {"likes", "1.2\u4e07"},
                         {"comments_count", "30"},
                         {"cover_url", "https://p.douyinpic.com/c.jpg"}},
                        {{"video_id", "8"}, {"url", " "}},
                        {{"video_id", "9"}, {"url", "u"}, {"author", "Bob"}, {"cover_url", "//x/c.jpg"}},
                        {{"video_id", "10"}, {"url", "u"}, {"cover_url", "//x/c.jpg"}, {"video_url", "https://v"}}}}};
  const auto entries = post_archive_entries("dy", "search", cards, run_dir_);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "dy:7");
  EXPECT_EQ(entries[0].second, json::parse(R"({
    "archived": true, "author": {"handle": "ann1", "name": "Ann"},
    "content": "First line \r\nSecond", "excerpt": "First line \r\nSecond",
    "level": "card", "media": [{"kind": "video", "poster": "https://p.douyinpic.com/c.jpg", "ratio": "9:16"}],
    "native_id": "7", "note_id": "dy:7", "saved": false, "site": "dy",
    "stats": {"comments": 30, "likes": 12000}, "title": "First line",
    "url": "https://www.douyin.com/video/7"})"));
  EXPECT_EQ(entries[1].second["title"], "Bob");
  EXPECT_EQ(entries[1].second["media"], json::array());
  EXPECT_EQ(entries[2].second["media"], json({{{"kind", "video"}, {"ratio", "9:16"}}}));

  const std::string long_text(200, 'x');
  const auto one = kit::video_card_entry("tiktok", {{"id", "1"}, {"url", "u"}, {"title", long_text}});
  EXPECT_EQ(one->at("excerpt"), std::string(120, 'x') + "\u2026");

  EXPECT_EQ(post_archive_entries("tiktok", "videoCards", cards["cards"], run_dir_).size(), 3u);
  EXPECT_EQ(post_archive_entries("tiktok", "author_scan", {{"profile", {{"video_cards", cards["cards"]}}}}, run_dir_)
                .size(),
            3u);
  for (const auto& [site, tool] : {std::pair{"dy", "Search"}, {"xhs", "search"}, {"linkedin", "search"}}) {
    EXPECT_TRUE(post_archive_entries(site, tool, cards, run_dir_).empty()) << site << "." << tool;
  }
}

TEST_F(PostArchiveTest, DetailsKeepOnlyLocalFilesInsideTheRunDirectory) {
  fs::write_file_atomic(run_dir_ / "site_media" / "v.mp4", "x");
  const auto detail = [&](json video) {
    json result = {{"video_id", "5"}, {"url", "https://www.tiktok.com/@a/video/5"}, {"description", "desc"},
                   {"title", "title"}, {"created_at", "2024-01-02T03:04:05.5+08:00"}, {"favorites", "3"},
                   {"top_comments", {{{"text", " hi "}, {"likes", "1.2k"}}, {{"text", " "}}}}, {"video", video}};
    return kit::video_detail_entry("tiktok", result, run_dir_).value();
  };
  const json local = detail({{"local_path", "site_media/v.mp4"}, {"transcript", " words "}});
  EXPECT_EQ(local["title"], "desc");
  EXPECT_EQ(local["level"], "deep");
  EXPECT_EQ(local["saved"], true);
  EXPECT_EQ(local["posted_at"], 1704135845500);
  EXPECT_EQ(local["stats"], json({{"collects", 3}}));
  EXPECT_EQ(local["transcript"], "words");
  EXPECT_EQ(local["comments"], json({{{"text", "hi"}, {"likes", 1200}, {"site", "tiktok"}}}));
  EXPECT_EQ(local["media"][0], json({{"kind", "video"}, {"src", "site_media/v.mp4"}, {"poster", ""}, {"ratio", "9:16"}}));

  const struct {
    const char* name;
    json video;
    json media;
  } kCases[] = {
      {"https local path is no file", {{"local_path", "https://x/v.mp4"}, {"poster_url", "https://x/p.jpg"}},
       {{{"kind", "video"}, {"src", ""}, {"poster", "https://x/p.jpg"}, {"ratio", "9:16"}}}},
      {"outside the run dir is dropped", {{"local_path", "/etc/passwd"}}, json::array()},
      {"parent escape is dropped", {{"local_path", "site_media/../../x.mp4"}, {"play_url", "https://x/v.mp4"}},
       {{{"kind", "video"}, {"src", ""}, {"poster", ""}, {"ratio", "9:16"}}}},
      {"only a playlist", {{"url", "https://x/v.m3u8"}}, json::array()},
  };
  for (const auto& c : kCases) {
    const json entry = detail(c.video);
    EXPECT_EQ(entry["media"], c.media) << c.name;
    EXPECT_EQ(entry["saved"], false) << c.name;
  }

  // A link inside the run directory that points out of it is outside too.
  stdfs::create_directory_symlink("/etc", run_dir_ / "link");
  EXPECT_FALSE(local_path_in_run_dir("link/passwd", run_dir_));
  EXPECT_TRUE(local_path_in_run_dir((run_dir_ / "site_media/v.mp4").string(), run_dir_));
  EXPECT_FALSE(local_path_in_run_dir(run_dir_.string(), run_dir_));
}

TEST_F(PostArchiveTest, InstagramAndLinkedInResults) {
  const json post = {{"ok", true},
                     {"shortcode", "AbC"},
                     {"url", "https://www.instagram.com/p/AbC/"},
                     {"caption", ""},
                     {"author", {{"username", "ig_user"}, {"url", "https://www.instagram.com/ig_user/"}}},
                     {"engagement", {{"likes", 5}, {"comments", -1}}},
                     {"media",
                      {{{"type", "image"}, {"url", "https://scontent.cdninstagram.com/i.jpg"}},
                       {{"type", "video"}, {"url", "https://scontent.cdninstagram.com/v.mp4?bytestart=0"}}}}};
  const auto entries = post_archive_entries("instagram", "postDetail", post, run_dir_);
  ASSERT_EQ(entries.size(), 1u);
  const json& entry = entries[0].second;
  EXPECT_EQ(entry["title"], "ig_user");
  EXPECT_EQ(entry["stats"], json({{"likes", 5}}));
  EXPECT_EQ(entry["author"], json({{"handle", "ig_user"}, {"name", "ig_user"}, {"url", "https://www.instagram.com/ig_user/"}}));
  EXPECT_EQ(entry["media"],
            json({{{"kind", "video"}, {"poster", "https://scontent.cdninstagram.com/i.jpg"}, {"ratio", "9:16"}}}));

  json not_ok = post;
  not_ok["ok"] = "true";
  EXPECT_TRUE(post_archive_entries("instagram", "postDetail", not_ok, run_dir_).empty());
  not_ok.erase("ok");
  EXPECT_TRUE(post_archive_entries("instagram", "postDetail", not_ok, run_dir_).empty());

  const json items = {{{"shortcode", "A"}, {"url", "u"}, {"thumbnail_url", "https://t/a.jpg"}},
                      {{"id", "B"}, {"url", "u"}, {"kind", "reel"}},
                      {{"id", "C"}, {"url", "u"}, {"media_description", "text"}, {"video_url", "https://v"}}};
  const auto list = post_archive_entries("instagram", "profilePosts", items, run_dir_);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].second["media"], json({{{"kind", "image"}, {"src", "https://t/a.jpg"}, {"ratio", "1:1"}}}));
  EXPECT_EQ(list[1].second["title"], "Instagram post");
  EXPECT_EQ(list[1].second["media"], json({{{"kind", "video"}, {"ratio", "1:1"}}}));
  EXPECT_EQ(list[2].second["title"], "text");

  const json search = {{{"id", "1"},
                        {"url", "https://www.linkedin.com/feed/update/1"},
                        {"title", "Name"},
                        {"media", {{{"type", "document"}, {"url", "https://x/d.pdf"}}, {{"type", "image"}}}}}};
  const auto linked = post_archive_entries("linkedin", "searchResults", search, run_dir_);
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].second["media"], json::array());
  EXPECT_EQ(linked[0].second["author"], json({{"name", "Name"}}));
  EXPECT_EQ(linked[0].second["title"], "Name");

  const json detail = {{"ok", true}, {"post_id", "9"}, {"url", "u"}, {"text", "body"},
                       {"engagement", {{"reactions", "1,024"}, {"comments", "3 comments"}}},
                       {"media", {{{"type", "video"}, {"url", "https://x/v.mp4"}, {"poster_url", "/tmp/p.jpg"}}}}};
  const auto linkedin = post_archive_entries("linkedin", "postDetail", detail, run_dir_);
  ASSERT_EQ(linkedin.size(), 1u);
  EXPECT_EQ(linkedin[0].second["stats"], json({{"comments", 3}, {"likes", 1024}}));
  EXPECT_EQ(linkedin[0].second["media"], json({{{"kind", "video"}, {"ratio", "9:16"}}}));
  EXPECT_EQ(linkedin[0].second["saved"], false);
}

}  // namespace
}  // namespace norva::sites
