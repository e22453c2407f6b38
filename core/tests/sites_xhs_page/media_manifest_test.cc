// The media manifest of note results and the read options of a note read.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tools/run_state.h"
#include "agent/tools/tool_context.h"
#include "sites/xhs/page/media_manifest.h"
#include "sites/xhs/page/note_media.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

const stdfs::path kSamples = stdfs::path(NORVA_FIXTURES_DIR) / "media_samples";

json ok_note(json entity) {
  entity["note_id"] = entity.value("note_id", "n1");
  return json{{"ok", true}, {"entity", std::move(entity)}};
}

std::vector<json> manifest_of(const json& result, const stdfs::path& dir) {
  std::vector<json> manifest;
  build_media_manifest(result, dir, manifest);
  return manifest;
}

class MediaManifestTest : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
  }
  testing::TempDir dir_;
};

TEST_F(MediaManifestTest, ImageEntriesReadTheirFilesAndExplainEveryFailure) {
  write("empty.jpg", "");
  stdfs::create_directory(dir_.path() / "folder.jpg");
  stdfs::copy_file(kSamples / "sample.png", dir_.path() / "a.png");
  stdfs::copy_file(kSamples / "sample.jpg", dir_.path() / "b.jpg");
  stdfs::copy_file(kSamples / "sample.webp", dir_.path() / "c.webp");
  const json images = json::array({
      "not an object",
      {{"index", 2.5}, {"url", " https://cdn/a.png "}, {"local_path", "a.png"}, {"download_ms", 7.5}},
      {{"index", -2.5}, {"local_path", "b.jpg"}, {"width", 999}},
      {{"index", "1"}, {"local_path", (dir_.path() / "c.webp").string()}},
      {{"index", -1}, {"local_path", "empty.jpg"}},
      {{"local_path", "folder.jpg"}},
      {{"download_error", " "}, {"save_error", "disk full"}},
      {{"url", "https://cdn/x.png"}},
      json::object(),
      {{"url", "https://cdn/y.png"}, {"width", 10}, {"height", 20}},
  });
  const std::vector<json> manifest = manifest_of(ok_note({{"images", images}}), dir_.path());
  ASSERT_EQ(manifest.size(), 9u);
  const struct {
    const char* name;
    json index, width, height, status, error, url_status;
  } rows[] = {
      {"png, index 2.5", 3, 30, 16, "downloaded", nullptr, "resolved"},
      {"jpeg beats the record's width, index -2.5", -3, 40, 24, "downloaded", nullptr, "missing"},
      {"webp by absolute path, text index", 3, 12, 10, "downloaded", nullptr, "missing"},
      {"empty file", -1, nullptr, nullptr, "failed", "local file is empty: empty.jpg", "missing"},
      {"directory", 5, nullptr, nullptr, "failed", "local file is missing or unreadable: folder.jpg", "missing"},
      {"save error after a blank download error", 6, nullptr, nullptr, "failed", "disk full", "missing"},
      {"only a url", 7, nullptr, nullptr, "failed", "download did not produce local_path", "resolved"},
      {"nothing", 8, nullptr, nullptr, "failed", "source URL is empty", "missing"},
      {"record dimensions", 9, 10, 20, "failed", "download did not produce local_path", "resolved"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const json& entry = manifest[i];
    EXPECT_EQ(entry.size(), 15u);
    EXPECT_EQ(entry.at("index"), rows[i].index);
    EXPECT_EQ(entry.at("width"), rows[i].width);
    EXPECT_EQ(entry.at("height"), rows[i].height);
    EXPECT_EQ(entry.at("download_status"), rows[i].status);
    EXPECT_EQ(entry.at("download_error"), rows[i].error);
    EXPECT_EQ(entry.at("resolved_url_status"), rows[i].url_status);
    EXPECT_EQ(entry.at("role"), "image");
  }
  EXPECT_EQ(manifest[0].at("source_url"), "https://cdn/a.png");
  EXPECT_EQ(manifest[0].at("size_bytes"), stdfs::file_size(kSamples / "sample.png"));
  EXPECT_EQ(manifest[0].at("download_ms"), 8);
  EXPECT_TRUE(manifest[4].at("size_bytes").is_number()) << "a folder's metadata size is still reported";
  EXPECT_EQ(manifest[7].at("size_bytes"), nullptr);
}

TEST_F(MediaManifestTest, VideosAndPostersGetTheirOwnEntries) {
  write("partial.mp4", "abc");
  stdfs::copy_file(kSamples / "sample.jpg", dir_.path() / "post.jpg");
  const json pending = ok_note({{"type", "video"},
                                {"video",
                                 {{"url", "blob:https://www.xiaohongshu.com/x"},
                                  {"master_url", "https://v/master.mp4"},
                                  {"local_path", "partial.mp4"},
                                  {"background_download_pending", true},
                                  {"duration_s", 12.5},
                                  {"codec", " h264 "},
                                  {"poster_url", "https://v/poster.jpg"},
                                  {"poster_local_path", "post.jpg"}}}});
  std::vector<json> manifest = manifest_of(pending, dir_.path());
  ASSERT_EQ(manifest.size(), 2u);
  EXPECT_EQ(manifest[0].at("download_status"), "pending");
  EXPECT_EQ(manifest[0].at("download_error"), nullptr);
  EXPECT_EQ(manifest[0].at("size_bytes"), 3);
  EXPECT_EQ(manifest[0].at("source_url"), "https://v/master.mp4");
  EXPECT_EQ(manifest[0].at("duration_s"), 12.5);
  EXPECT_EQ(manifest[0].at("codec"), "h264");
  EXPECT_EQ(manifest[1].at("role"), "video_poster");
  EXPECT_EQ(manifest[1].at("download_status"), "downloaded");
  EXPECT_EQ(manifest[1].at("width"), 40);

  // A blob-only video on a note that is not a video note still has address text.
  manifest = manifest_of(ok_note({{"type", "normal"}, {"video", {{"url", "blob:x"}}}}), dir_.path());
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(manifest[0].at("source_url"), nullptr);
  EXPECT_EQ(manifest[0].at("resolved_url_status"), "unresolved");
  EXPECT_EQ(manifest[0].at("download_error"), "source URL is empty");

  manifest = manifest_of(ok_note({{"type", "video"}, {"video", {{"poster_url", "https://v/p.jpg"}}}}), dir_.path());
  ASSERT_EQ(manifest.size(), 2u);
  EXPECT_EQ(manifest[1].at("download_error"), "download did not produce local_path");
}

TEST_F(MediaManifestTest, ResultsThatDoNotFitAddNothing) {
  const json image = json::array({{{"url", "https://cdn/a.png"}}});
  const struct {
    const char* name;
    json result;
    std::size_t entries;
  } rows[] = {
      {"ok as text", {{"ok", "true"}, {"entity", {{"note_id", "n1"}, {"images", image}}}}, 0},
      {"no entity", {{"ok", true}}, 0},
      {"stale", ok_note({{"stale_warning", "again"}, {"images", image}}), 0},
      {"blank stale warning", ok_note({{"stale_warning", "  "}, {"images", image}}), 1},
      {"no note id", {{"ok", true}, {"entity", {{"note_id", " "}, {"images", image}}}}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(manifest_of(row.result, dir_.path()).size(), row.entries);
  }
}

TEST_F(MediaManifestTest, TheManifestIsWrittenAndRecordedAsAnArtifact) {
  auto state = std::make_shared<agent::RunState>("task");
  const agent::ToolContext context =
      agent::ToolContext("run", dir_.path()).with_run_state(state).with_tool_dir(dir_.path() / "calls" / "1");
  const std::string path = write_media_manifest(context, json::array({{{"note_id", "a"}}, {{"note_id", "b"}}}));
  EXPECT_EQ(path, (dir_.path() / "calls" / "1" / "media_manifest.json").string());
  write_media_manifest(context, json::array({{{"note_id", "c"}}}));
  EXPECT_EQ(json::parse(fs::read_file(path)), json::array({{{"note_id", "c"}}}));
  const auto artifacts = state->artifacts();
  ASSERT_EQ(artifacts.size(), 2u);
  EXPECT_EQ(artifacts[0].kind, "media_manifest");
  EXPECT_EQ(artifacts[0].format, "json");
  EXPECT_EQ(artifacts[0].tool, "search");
  EXPECT_EQ(artifacts[0].metadata, (json{{"category", "media_manifest"}, {"site", "xhs"}}));
}

TEST(NoteReadOptionsTest, InputsAreReadLeniently) {
  const struct {
    const char* name;
    json input;
    std::uint64_t max_images;
    bool download;
  } rows[] = {
      {"absent", json::object(), 12, false},
      {"zero", {{"max_images", 0}}, 1, false},
      {"negative", {{"max_images", -5}}, 1, false},
      {"fraction", {{"max_images", 2.5}}, 12, false},
      {"download as text follows ocr", {{"download_media", "true"}, {"ocr", true}}, 12, true},
      {"download as text without ocr", {{"download_media", "true"}}, 12, false},
      {"transcription forces download", {{"download_media", false}, {"transcribe_audio", true}}, 12, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const NoteReadOptions options = note_read_options(row.input);
    EXPECT_EQ(options.max_images, row.max_images);
    EXPECT_EQ(options.download_media, row.download);
    EXPECT_EQ(options.download_video_file, row.download);
    EXPECT_EQ(options.level, "lite");
    EXPECT_TRUE(options.carousel);
  }
}

TEST(NoteMediaStateTest, NoMediaStateWithoutMediaOrTranscription) {
  testing::TempDir run;
  const agent::ToolContext context("run", run.path());
  EXPECT_EQ(xhs_site_media_dir(context, nullptr, false, false), nullptr);
  EXPECT_FALSE(stdfs::exists(run.path() / "site_media"));
  const auto state = xhs_site_media_dir(context, nullptr, false, true);
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(stdfs::is_directory(run.path() / "site_media"));
  EXPECT_TRUE(state->transcribe);
  const auto copy = clone_note_media_state(*state);
  EXPECT_EQ(copy->processor.http, state->processor.http);
}

}  // namespace
}  // namespace norva::sites::xhs
