#include "media/common/media_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/tests/media/media_test_support.h"
#include "testing/test_env.h"
#include "util/error.h"

namespace norva::media {
namespace {

using Json = nlohmann::json;

TEST(MediaFilesTest, FolderNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"___", "media"},
      {"!?.,", "media"},
      {"", "media"},
      {"小红书 note", "小红书_note"},
      {"-post-", "-post-"},
      {"__a b__", "a_b"},
      {"note/../x", "note____x"},
  };
  for (const auto& [name, folder] : cases) EXPECT_EQ(media_folder_name(name), folder) << name;
}

TEST(MediaFilesTest, AssetPathsCleanTheFileNameAndCreateTheFolder) {
  testing::TempDir tmp;
  const std::pair<std::string, std::string> cases[] = {
      {"post.jpg", "post.jpg"},
      {".hidden.", "hidden"},
      {"...", "asset.bin"},
      {"some/dir/图片.png", "png"},
      {"a\\b\\c d.mp4", "c_d.mp4"},
      {"x/..", "asset.bin"},
      {"clip.mp4/", "clip.mp4"},
  };
  for (const auto& [file_name, expected] : cases) {
    EXPECT_EQ(media_asset_path(tmp.path(), "note 1", file_name), tmp.path() / "note_1" / expected) << file_name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "note_1"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "note_1" / "post.jpg"));

  test::write_file_bytes(tmp.path() / "blocked", "a file in the way");
  EXPECT_THROW(media_asset_path(tmp.path() / "blocked", "x", "post.jpg"), Error);
}

TEST(MediaFilesTest, SavedBytesAreNamedByContent) {
  testing::TempDir tmp;
  const auto first = save_media_bytes(tmp.path(), "hello", "post 7", ".jpg");
  // MD5("hello") = 5d41402abc4b2a76b9719d911017c592
  EXPECT_EQ(first, tmp.path() / "post_7" / "post_7_5d41402abc.jpg");
  EXPECT_EQ(save_media_bytes(tmp.path(), "hello", "post 7", ".jpg"), first);
  EXPECT_EQ(test::read_file_bytes(first), "hello");
  EXPECT_EQ(save_media_bytes(tmp.path(), "hello", "post 7", " ").filename(), "post_7_5d41402abc.bin");
  EXPECT_EQ(save_media_bytes(tmp.path(), "", "", "").filename(), "media_d41d8cd98f.bin");
}

TEST(MediaFilesTest, FileExtensions) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"https://h/a/IMG.JPEG?x=1.png", ".jpg", ".jpeg"},
      {"https://h/a/video", ".mp4", ".mp4"},
      {"https://h/a/.hidden", ".mp4", ".mp4"},
      {"https://h/a/clip.abcdefgh", ".mp4", ".mp4"},
      {"https://h/a/clip.abcdefg", ".mp4", ".abcdefg"},
      {"https://h/a/clip.", ".jpg", ".jpg"},
      {"https://h/a/clip.MOV", ".mp4", ".mov"},
  };
  for (const auto& [url, fallback, expected] : cases) EXPECT_EQ(media_file_extension(url, fallback), expected) << url;
}

TEST(MediaFilesTest, DownloadableAndPlaylistUrls) {
  EXPECT_EQ(is_downloadable_url("  https://h/v.mp4 \n"), "https://h/v.mp4");
  EXPECT_EQ(is_downloadable_url("http://h/v.mp4"), "http://h/v.mp4");
  for (const char* refused : {"HTTPS://h/v.mp4", "blob:https://h/1234", "data:image/png;base64,AA", "/v.mp4", ""}) {
    EXPECT_FALSE(is_downloadable_url(refused)) << refused;
  }
  EXPECT_TRUE(is_hls_playlist_url("https://h/live/INDEX.M3U8?token=1"));
  EXPECT_FALSE(is_hls_playlist_url("https://h/live/index.m3u8.mp4"));
  EXPECT_FALSE(is_hls_playlist_url("https://h/v.mp4?x=.m3u8"));
  EXPECT_FALSE(is_hls_playlist_url("live/index.m3u8"));
}

TEST(MediaFilesTest, AllowedMediaUrlFollowsTheCandidateOrder) {
  const MediaHostCheck allowed = [](const url::Url& u) { return u.host == "media.example"; };
  EXPECT_EQ(first_allowed_media_url(Json{{"resolved_url", "https://other.example/a.mp4"},
                                         {"url", " https://media.example/b.mp4"}},
                                    allowed),
            " https://media.example/b.mp4");
  EXPECT_FALSE(first_allowed_media_url(Json{{"url", "https://media.example/live.m3u8"}}, allowed));
  EXPECT_EQ(first_allowed_media_url(Json{{"url", 5},
                                         {"source_urls", {1, "https://other.example/x"}},
                                         {"backup_urls", Json::array()},
                                         {"candidates", {{{"url", "https://media.example/c.mp4"}}}}},
                                    allowed),
            "https://media.example/c.mp4");
  EXPECT_FALSE(first_allowed_media_url(Json::array(), allowed));
}

TEST(MediaFilesTest, BestMediaUrlTakesTheFirstDownloadableOne) {
  EXPECT_EQ(best_media_url(Json{{"resolved_url", "blob:https://h/1"},
                                {"master_url", 3},
                                {"url", " https://h/v.mov "}}),
            "https://h/v.mov");
  EXPECT_EQ(best_media_url(Json{{"source_urls", {"/rel"}}, {"backup_urls", {"http://h/b"}}}), "http://h/b");
  EXPECT_EQ(best_media_url(Json{{"candidates", {{{"url", "blob:x"}}, {{"url", "https://h/c"}}}}}), "https://h/c");
  EXPECT_EQ(best_media_url(Json{{"url", "blob:https://h/1"}}), "");
  EXPECT_EQ(best_media_url(Json("https://h/v.mp4")), "");
}

TEST(MediaFilesTest, JsonInsertsOnlyIntoObjects) {
  Json record = {{"a", 1}};
  json_insert_value(record, "a", {{"b", true}});
  json_object_insert_str(record, "c", "text");
  EXPECT_EQ(record, (Json{{"a", {{"b", true}}}, {"c", "text"}}));
  for (Json other : {Json::array({1}), Json("s"), Json()}) {
    const Json before = other;
    json_insert_value(other, "k", 1);
    json_object_insert_str(other, "k", "v");
    EXPECT_EQ(other, before);
  }
}

TEST(MediaFilesTest, TruncateText300CountsCharacters) {
  const std::string three_hundred = std::string(299, 'a') + "界";
  EXPECT_EQ(truncate_text_300("  " + three_hundred + "\n"), three_hundred);
  EXPECT_EQ(truncate_text_300(three_hundred + "b"), three_hundred + "\u2026 (truncated)");
  EXPECT_EQ(truncate_text_300("\u3000 x \t"), "x");
}

}  // namespace
}  // namespace norva::media
