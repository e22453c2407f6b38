#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/image/image_ocr.h"
#include "util/error.h"

namespace norva::media::image {
namespace {

using ::testing::ElementsAre;
using ::testing::ThrowsMessage;
using nlohmann::json;

// A media context whose recogniser answers from a table of paths and counts
// its calls; the stage samples are collected.
struct ImageOcrFake {
  std::map<std::string, runtime::OcrBatchResult> answers;
  std::vector<std::string> recognized;
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> samples;
  std::mutex mutex;

  OcrMedia media(bool enabled = true) {
    OcrMedia m;
    m.ocr_enabled = enabled;
    m.record_stage = [this](std::string_view stage, std::chrono::nanoseconds d) {
      std::lock_guard hold(mutex);
      samples.emplace_back(std::string(stage), d);
    };
    m.recognize_file = [this](const std::filesystem::path& path, std::uint64_t key) {
      std::lock_guard hold(mutex);
      recognized.push_back(path.string());
      auto it = answers.find(path.string());
      if (it == answers.end()) return runtime::OcrBatchResult{};  // unreadable file
      runtime::OcrBatchResult result = it->second;
      for (auto& item : result.items) item.key = key;
      return result;
    };
    return m;
  }
};

runtime::OcrBatchResult image_ocr_text(std::string text) {
  return {{{0, std::move(text), ""}}, std::chrono::milliseconds(5)};
}
runtime::OcrBatchResult image_ocr_error(std::string error) {
  return {{{0, std::nullopt, std::move(error)}}, std::chrono::milliseconds(2)};
}

TEST(ImageOcrTest, RecognisesOnlyRecordsWithAFileAndNoTextYet) {
  ImageOcrFake fake;
  fake.answers["/m/c.jpg"] = image_ocr_text(" line one\nline two ");
  fake.answers["/m/d.jpg"] = image_ocr_error("image decode failed: guess image format");
  fake.answers["/m/e.jpg"] = image_ocr_text(" \n ");
  std::vector<json> images = {
      {{"local_path", "/m/a.jpg"}, {"ocr_text", ""}},
      {{"local_path", ""}},
      {{"local_path", "/m/c.jpg"}},
      {{"local_path", "/m/d.jpg"}},
      {{"local_path", "/m/e.jpg"}},
      {{"local_path", "/m/deleted.jpg"}},
      "not an object",
  };
  auto total = ocr_image_records(fake.media(), images);
  EXPECT_THAT(fake.recognized, ElementsAre("/m/c.jpg", "/m/d.jpg", "/m/e.jpg", "/m/deleted.jpg"));
  EXPECT_EQ(images[0], (json{{"local_path", "/m/a.jpg"}, {"ocr_text", ""}}));
  EXPECT_EQ(images[1], (json{{"local_path", ""}}));
  EXPECT_EQ(images[2]["ocr_text"], " line one\nline two ");
  EXPECT_EQ(images[3], (json{{"local_path", "/m/d.jpg"}, {"ocr_error", "image decode failed: guess image format"}}));
  EXPECT_EQ(images[4], (json{{"local_path", "/m/e.jpg"}}));  // no text: tried again next time
  EXPECT_EQ(images[5], (json{{"local_path", "/m/deleted.jpg"}}));
  EXPECT_EQ(total, std::chrono::milliseconds(12));
  ASSERT_EQ(fake.samples.size(), 1u);
  EXPECT_EQ(fake.samples[0].first, "ocr_predict");
  EXPECT_EQ(fake.samples[0].second, std::chrono::milliseconds(12));

  fake.recognized.clear();
  ocr_image_records(fake.media(), images);
  EXPECT_THAT(fake.recognized, ElementsAre("/m/d.jpg", "/m/e.jpg", "/m/deleted.jpg"));
}

TEST(ImageOcrTest, PosterIsRecognisedOnceAndSwitchOffChangesNothing) {
  ImageOcrFake fake;
  fake.answers["/m/poster.jpg"] = image_ocr_text("Poster title");
  json video = {{"poster_local_path", "/m/poster.jpg"}};
  EXPECT_EQ(ocr_video_poster(fake.media(false), video), std::chrono::nanoseconds(0));
  EXPECT_EQ(video, (json{{"poster_local_path", "/m/poster.jpg"}}));

  EXPECT_EQ(ocr_video_poster(fake.media(), video), std::chrono::milliseconds(5));
  EXPECT_EQ(video["poster_ocr"], "Poster title");
  video["poster_ocr"] = nullptr;  // present, whatever its value
  EXPECT_EQ(ocr_video_poster(fake.media(), video), std::chrono::nanoseconds(0));
  EXPECT_EQ(fake.recognized.size(), 1u);

  json failed = {{"poster_local_path", "/m/other.jpg"}};
  fake.answers["/m/other.jpg"] = image_ocr_error("ocr predict failed: x");
  ocr_video_poster(fake.media(), failed);
  EXPECT_EQ(failed["poster_ocr_error"], "ocr predict failed: x");

  std::vector<json> images = {{{"local_path", "/m/poster.jpg"}}};
  fake.samples.clear();
  EXPECT_EQ(ocr_image_records(fake.media(false), images), std::chrono::nanoseconds(0));
  EXPECT_EQ(images[0], (json{{"local_path", "/m/poster.jpg"}}));
  EXPECT_TRUE(fake.samples.empty());
}

TEST(ImageOcrTest, BytesNeedTheSwitchAndEmptyBytesNeedNoEngine) {
  ImageOcrFake fake;
  EXPECT_THAT([&] { ocr_image_bytes(fake.media(false), ""); }, ThrowsMessage<Error>(::testing::StrEq("OCR is disabled")));
  EXPECT_EQ(ocr_image_bytes(fake.media(), ""), "");
}

TEST(ImageOcrTest, NoteTasksOnOnePermitRunInTurnAndReportRisingDoneCounts) {
  ImageOcrFake fake;
  fake.answers["/m/1.jpg"] = image_ocr_text("one");
  auto slots = std::make_shared<std::counting_semaphore<>>(1);
  auto done = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex mutex;
  std::vector<OcrProgress> messages;
  std::atomic<int> inside = 0, most_inside = 0;
  OcrMedia media = fake.media();
  auto recognize = media.recognize_file;
  media.recognize_file = [&](const std::filesystem::path& path, std::uint64_t key) {
    int now = ++inside;
    most_inside = std::max(most_inside.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto result = recognize(path, key);
    --inside;
    return result;
  };
  std::vector<NoteOcrTaskOutput> outputs(3);
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (std::uint64_t n = 1; n <= 3; ++n) {
    NoteOcrTaskInput input;
    input.media = media;
    input.images = {{{"local_path", "/m/1.jpg"}}};
    input.start = start;
    input.slots = slots;
    input.done = done;
    input.total = 3;
    input.note_number = n;
    input.progress = [&](const OcrProgress& p) {
      std::lock_guard hold(mutex);
      messages.push_back(p);
      return true;
    };
    threads.emplace_back([&outputs, n, input = std::move(input)]() mutable {
      outputs[n - 1] = note_media_ocr_task(std::move(input));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most_inside.load(), 1);
  std::vector<std::uint64_t> finished;
  for (const auto& m : messages) {
    if (m.phase == OcrPhase::Finished) finished.push_back(m.done);
    EXPECT_EQ(m.total, 3u);
  }
  EXPECT_THAT(finished, ElementsAre(1, 2, 3));
  EXPECT_EQ(messages.size(), 6u);
  for (const auto& out : outputs) {
    EXPECT_EQ(out.images[0]["ocr_text"], "one");
    EXPECT_EQ(out.predict_ms, 5u);
    EXPECT_GE(out.total_ms, out.wait_ms);
  }
}

TEST(ImageOcrTest, NoteTaskWithoutMediaRecordsNothing) {
  ImageOcrFake fake;
  NoteOcrTaskInput input;
  input.media = fake.media();
  input.start = std::chrono::steady_clock::now();
  input.done = std::make_shared<std::atomic<std::uint64_t>>(4);
  NoteOcrTaskOutput out = note_media_ocr_task(std::move(input));
  EXPECT_EQ(out.predict_ms, 0u);
  EXPECT_TRUE(fake.samples.empty());
  EXPECT_FALSE(out.video.has_value());
}

}  // namespace
}  // namespace norva::media::image
