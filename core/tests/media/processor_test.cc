#include "media/processor/media_processor.h"

#include <gtest/gtest.h>

#include "core/tests/media/media_test_support.h"
#include "testing/error_text.h"
#include "testing/test_env.h"

namespace norva::media {
namespace {

using namespace std::chrono_literals;

TEST(MediaProcessorTest, CreationMakesTheFolderAndCopiesShareClientAndTimings) {
  testing::TempDir tmp;
  MediaProcessorConfig config;
  config.media_dir = tmp.path() / "run" / "site_media";
  const MediaProcessor processor = MediaProcessor::create(config, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(config.media_dir));
  EXPECT_EQ(processor.download_timeout_secs, 25u);
  EXPECT_EQ(processor.asr_timeout_secs, 1800u);
  EXPECT_EQ(processor.max_audio_secs, 1200u);
  EXPECT_EQ(processor.extra_count, 3u);
  EXPECT_TRUE(processor.ocr && processor.vision);
  EXPECT_FALSE(processor.transcribe);
  EXPECT_FALSE(processor.client_task_id);
  EXPECT_EQ(processor.http->timeout(), 25s);

  MediaProcessor copy = processor;
  copy.transcribe = true;
  record_stage_timing(*copy.timings, "download", 1s);
  EXPECT_FALSE(processor.transcribe);
  EXPECT_EQ(copy.http, processor.http);
  EXPECT_EQ(stage_timings_snapshot(&processor)->counts.at("download"), 1u);
  EXPECT_FALSE(stage_timings_snapshot(nullptr));

  test::write_file_bytes(tmp.path() / "file", "in the way");
  config.media_dir = tmp.path() / "file" / "site_media";
  EXPECT_EQ(testing::error_of([&] { MediaProcessor::create(config, nullptr); }), "Not a directory");
}

}  // namespace
}  // namespace norva::media
