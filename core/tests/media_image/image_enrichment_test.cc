#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/tests/media_image/media_image_test_support.h"
#include "media/background/background.h"
#include "media/image/image_enrichment.h"
#include "testing/fixture_server.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/stop.h"

// ONNX Runtime keeps two small processor-description blocks for the life of
// the process; they are not ours to free. (One definition for the whole test
// program.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
// A job that outlives the frame it borrowed from is reported, not silently
// read from a reused stack.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }

namespace norva::media::image {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;
namespace stdfs = std::filesystem;

std::string enrich_read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> enrich_requested_paths(const testing::FixtureServer& server) {
  std::vector<std::string> paths;
  for (const auto& request : server.requests()) paths.push_back(request.path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

class ImageEnrichmentTest : public ::testing::Test {
 protected:
  ImageEnrichmentTest() { test::use_private_ocr_cache(); }

  std::string media_url(const std::string& path) const { return server_.url(path); }

  testing::FixtureServer server_;
  testing::TempDir tmp_;
  std::shared_ptr<test::ScriptedVisionModel> model_ = std::make_shared<test::ScriptedVisionModel>();
  MediaProcessor processor_ = test::image_test_processor(tmp_.path(), model_);
  ImageBatchDriver driver_{processor_, {}};
};

TEST_F(ImageEnrichmentTest, WithoutAMediaProcessorEveryRecordIsMarkedAndNothingIsFetched) {
  ImageBatchDriver bare;
  XhsNote images_note;
  images_note.images = {json{{"url", media_url("/a.png")}}, json{{"url", media_url("/b.png")}}, json("odd")};
  enrich_image_batch(bare, images_note, 1, kNoStop);
  for (const json& record : images_note.images) EXPECT_EQ(record["media_error"], "media processor unavailable");
  EXPECT_EQ(images_note.images[2], (json{{"media_error", "media processor unavailable"}}));

  XhsNote video_note;
  video_note.type = "video";
  video_note.video = "not a record";
  enrich_image_batch(bare, video_note, 3, kNoStop);
  EXPECT_EQ(video_note.video, (json{{"media_error", "media processor unavailable"}}));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ImageEnrichmentTest, ImageNoteIsDownloadedSavedOnceRecognisedAndDescribed) {
  const std::string white = test::solid_png(255, 255, 255);
  const std::string red = test::solid_png(200, 10, 10);
  server_.route("GET", "/white.png", 200, "image/png", white);
  server_.route("GET", "/white-again.png", 200, "image/png", white);
  server_.route("GET", "/red.png", 200, "image/png", red);
  server_.route("GET", "/empty.png", 200, "image/png", "");
  server_.route("GET", "/notes.WEBP", 200, "image/webp", "these are notes, not a picture");
  model_->answer = [](const test::ScriptedVisionModel::Request&) {
    return std::string("1: a white square\n2:   \n3: a red square");
  };

  XhsNote note;
  note.note_id = "note-1";
  note.url = "https://www.xiaohongshu.com/explore/note-1";
  note.images = {
      json{{"url", media_url("/white.png")}, {"index", 0}},
      json{{"url", "   "}},                                      // no address: dropped
      json{{"url", media_url("/missing.png")}, {"index", 2}},    // 404: kept with the reason
      json{{"url", media_url("/white-again.png")}},              // same content as the first: dropped
      json{{"url", media_url("/empty.png")}},                    // no bytes: dropped
      json{{"url", " " + media_url("/notes.WEBP") + "?x=1 "}},  // not an image
      json{{"url", media_url("/red.png")}, {"ocr_text", "kept"}},
      json{{"url", media_url("/beyond.png")}},  // past max_images
  };
  enrich_image_batch(driver_, note, 7, kNoStop);

  ASSERT_EQ(note.images.size(), 4u) << json(note.images).dump(1);
  EXPECT_EQ(note.image_count, 4u);
  const stdfs::path folder = processor_.media_dir / "note-1";
  const json& first = note.images[0];
  EXPECT_EQ(first["local_path"], (folder / ("note-1_" + crypto::md5_hex(white).substr(0, 10) + ".png")).string());
  EXPECT_EQ(enrich_read_file(first["local_path"].get<std::string>()), white);
  EXPECT_FALSE(first.contains("ocr_text")) << "a blank picture has no text";
  EXPECT_FALSE(first.contains("ocr_error"));
  EXPECT_EQ(first["vision_description"], "a white square");

  EXPECT_EQ(note.images[1]["index"], 2);
  EXPECT_THAT(note.images[1]["download_error"].get<std::string>(), HasSubstr("404"));
  EXPECT_FALSE(note.images[1].contains("local_path"));
  EXPECT_FALSE(note.images[1].contains("vision_description"));

  const json& notes = note.images[2];
  EXPECT_THAT(notes["local_path"].get<std::string>(), ::testing::EndsWith(".webp"));
  EXPECT_THAT(notes["ocr_error"].get<std::string>(), StartsWith("image decode failed: "));
  EXPECT_FALSE(notes.contains("vision_description")) << "a blank description writes nothing";

  EXPECT_EQ(note.images[3]["ocr_text"], "kept");
  EXPECT_EQ(note.images[3]["vision_description"], "a red square");

  // One grid request for the three pictures; nothing fetched for the blank
  // address or beyond the limit.
  ASSERT_EQ(model_->requests.size(), 1u);
  EXPECT_THAT(model_->requests[0].prompt, StartsWith("This is a 2-column grid combining 3 separate"));
  EXPECT_THAT(enrich_requested_paths(server_),
              ElementsAre("/empty.png", "/missing.png", "/notes.WEBP", "/red.png", "/white-again.png", "/white.png"));
  for (const auto& request : server_.requests()) {
    EXPECT_THAT(request.headers, ::testing::Contains(std::pair<std::string, std::string>("Referer", note.url)));
  }
  EXPECT_EQ(test::stage_samples(processor_, "image_download_batch"), 1u);
  EXPECT_EQ(test::stage_samples(processor_, "image_enrich_batch"), 1u);
  EXPECT_EQ(test::stage_samples(processor_, "vision_grid"), 1u);

  // Running it again repeats the downloads but not the descriptions already held.
  model_->requests.clear();
  enrich_image_batch(driver_, note, 7, kNoStop);
  ASSERT_EQ(model_->requests.size(), 1u) << "only the unread notes picture goes again";
  EXPECT_EQ(model_->requests[0].max_tokens, 180u);
}

TEST_F(ImageEnrichmentTest, DescriptionsGoFourPerRequestAndAFailedChunkMarksOnlyItsImages) {
  std::vector<json> images;
  for (int i = 0; i < 17; ++i) {
    const std::string path = "/img" + std::to_string(i) + ".png";
    server_.route("GET", path, 200, "image/png", test::solid_png(static_cast<std::uint8_t>(i * 10), 90, 90));
    images.push_back(json{{"url", media_url(path)}});
  }
  model_->answer = [](const test::ScriptedVisionModel::Request& request) -> std::string {
    if (request.max_tokens == 180) throw Error("quota exhausted for this key");
    return "1: one\n2: two\n3: three\n4: four";
  };
  XhsNote note;
  note.title = "grid";
  note.images = images;
  processor_.ocr = false;
  ImageBatchDriver driver{processor_, {}};
  enrich_image_batch(driver, note, 50, kNoStop);

  ASSERT_EQ(note.images.size(), 17u);
  const char* expected[] = {"one", "two", "three", "four"};
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(note.images[i]["vision_description"], expected[i % 4]) << i;
  EXPECT_EQ(note.images[16]["vision_error"], "quota exhausted for this key");
  EXPECT_FALSE(note.images[16].contains("vision_description"));
  EXPECT_EQ(model_->requests.size(), 5u);
  EXPECT_LE(model_->most_in_flight.load(), 4);
  EXPECT_THAT(note.images[0]["local_path"].get<std::string>(), HasSubstr("/grid/grid_"));
  EXPECT_EQ(test::stage_samples(processor_, "vision_grid"), 4u);
  EXPECT_EQ(test::stage_samples(processor_, "vision_image"), 0u) << "a failed request records nothing";
}

TEST_F(ImageEnrichmentTest, AnImageNoteWithoutImagesReadsTheCarousel) {
  server_.route("GET", "/c0.png", 200, "image/png", test::solid_png(1, 2, 3));
  server_.route("GET", "/c1.png", 200, "image/png", test::solid_png(4, 5, 6));
  std::vector<std::uint64_t> asked;
  ImageBatchDriver driver{processor_, [&](std::uint64_t max_images, std::stop_token) {
                            asked.push_back(max_images);
                            return std::vector<std::string>{media_url("/c0.png"), media_url("/c1.png"),
                                                            media_url("/c2.png")};
                          }};
  processor_.vision = false;
  driver.media->vision = false;
  XhsNote note;
  enrich_image_batch(driver, note, 2, kNoStop);
  EXPECT_THAT(asked, ElementsAre(2u));
  ASSERT_EQ(note.images.size(), 2u);
  EXPECT_EQ(note.images[1]["index"], 1);
  EXPECT_THAT(note.images[1]["local_path"].get<std::string>(), HasSubstr("/xhs_note/xhs_note_"));
  EXPECT_TRUE(model_->requests.empty());

  // A carousel failure is the call's error; max_images 0 empties the list.
  XhsNote empty;
  ImageBatchDriver failing{processor_, [](std::uint64_t, std::stop_token) -> std::vector<std::string> {
                             throw Error("page script failed");
                           }};
  EXPECT_THROW(enrich_image_batch(failing, empty, 3, kNoStop), Error);
  XhsNote full;
  full.images = {json{{"url", media_url("/c0.png")}}};
  full.image_count = 1;
  enrich_image_batch(driver, full, 0, kNoStop);
  EXPECT_TRUE(full.images.empty());
  EXPECT_EQ(full.image_count, 0u);
}

TEST_F(ImageEnrichmentTest, VideoNoteSavesThePosterAndTranscribesOnlyAWebAddress) {
  test::LocalSpeechStandIn speech;
  server_.route("GET", "/poster.png", 200, "image/png", test::solid_png(255, 255, 255));
  server_.route("GET", "/clip.mp4", 200, "video/mp4", std::string(4096, 'v'));
  processor_.transcribe = true;
  processor_.provider = nullptr;
  ImageBatchDriver driver{processor_, {}};

  struct Case {
    const char* name;
    json video;
    json expect;  // the keys written or removed, checked one by one (null: absent)
  };
  const std::string poster = media_url("/poster.png");
  const Case cases[] = {
      {"poster and web video",
       {{"resolved_url", media_url("/clip.mp4")}, {"url", "ignored"}, {"poster_url", poster}, {"transcript_error", "old"}},
       {{"poster_ocr", ""},
        {"poster_vision_error", "No agent LLM provider was provided for image vision"},
        {"transcript_error", nullptr}}},
      {"resolved_url not a string", {{"resolved_url", 5}, {"url", media_url("/clip.mp4")}}, {{"transcript", nullptr}}},
      {"local path as video address", {{"url", "file:///etc/hostname"}}, {{"transcript", nullptr}}},
      {"upper-case scheme", {{"url", "HTTPS://example.com/x.mp4"}}, {{"transcript", nullptr}}},
      {"missing poster", {{"poster_url", media_url("/gone.png")}}, {{"poster_local_path", nullptr}}},
      {"blank poster", {{"poster_url", "   "}}, {{"poster_local_path", nullptr}, {"poster_download_error", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    speech.calls.clear();
    XhsNote note;
    note.type = "video";
    note.note_id = "  ";
    note.title = "My clip";
    note.url = "https://www.xiaohongshu.com/explore/v";
    note.video = c.video;
    enrich_image_batch(driver, note, 5, kNoStop);
    for (const auto& [key, value] : c.expect.items()) {
      if (value.is_null()) {
        EXPECT_FALSE(note.video.contains(key)) << key << " in " << note.video.dump();
      } else {
        EXPECT_EQ(note.video[key], value) << key;
      }
    }
    if (std::string(c.name) == "poster and web video") {
      const stdfs::path saved = note.video["poster_local_path"].get<std::string>();
      EXPECT_EQ(saved.filename(), "post.jpg");
      EXPECT_EQ(enrich_read_file(saved), test::solid_png(255, 255, 255));
      ASSERT_EQ(speech.calls.size(), 1u);
      EXPECT_EQ(note.video["transcript"], "heard " + speech.calls[0].filename().string());
    } else {
      EXPECT_TRUE(speech.calls.empty());
    }
    if (std::string(c.name) == "missing poster") {
      EXPECT_THAT(note.video["poster_download_error"].get<std::string>(), HasSubstr("404"));
    }
  }
  EXPECT_EQ(test::stage_samples(processor_, "video_enrich_total"), std::size(cases));

  // A blank transcript clears the old error and writes nothing else.
  speech.answer = [](const stdfs::path&) { return std::string(" \n "); };
  XhsNote quiet;
  quiet.type = "video";
  quiet.video = {{"url", media_url("/clip.mp4")}, {"transcript_error", "old"}, {"transcript", "older"}};
  enrich_image_batch(driver, quiet, 1, kNoStop);
  EXPECT_EQ(quiet.video, (json{{"url", media_url("/clip.mp4")}, {"transcript", "older"}}));
}

TEST_F(ImageEnrichmentTest, CoversAreRecognisedInOneBatch) {
  server_.route("GET", "/white.png", 200, "image/png", test::solid_png(255, 255, 255));
  server_.route("GET", "/text.png", 200, "image/png", "not a picture at all");
  std::vector<json> cards = {
      json{{"cover_url", " " + media_url("/white.png") + " "}},
      json{{"cover_url", media_url("/text.png")}},
      json{{"cover_url", media_url("/gone.png")}},
      json{{"title", "no cover"}},
      json{{"cover_url", "   "}},
  };
  const std::vector<json> before = cards;
  processor_.ocr = false;
  EXPECT_EQ(ocr_cover_download_batch(cards, "https://www.xiaohongshu.com/explore", processor_, kNoStop).count(), 0);
  EXPECT_EQ(cards, before);
  EXPECT_TRUE(server_.requests().empty());

  processor_.ocr = true;
  ocr_cover_download_batch(cards, "https://www.xiaohongshu.com/explore", processor_, kNoStop);
  EXPECT_EQ(cards[0], before[0]) << "a blank cover has no text";
  EXPECT_THAT(cards[1]["ocr_error"].get<std::string>(), StartsWith("image decode failed: "));
  EXPECT_EQ(cards[2], before[2]) << "a cover that did not download is left alone";
  EXPECT_EQ(cards[3], before[3]);
  EXPECT_EQ(cards[4], before[4]);
  EXPECT_EQ(test::stage_samples(processor_, "ocr_cover_download_batch"), 1u);
  EXPECT_EQ(test::stage_samples(processor_, "ocr_predict"), 1u);
  EXPECT_THAT(enrich_requested_paths(server_), ElementsAre("/gone.png", "/text.png", "/white.png"));
}

// A batch stopped while its recognition job still waits in the blocking pool
// leaves the job nothing of its own frame: the job runs after the batch has
// returned.
TEST_F(ImageEnrichmentTest, AStoppedCoverBatchLeavesItsQueuedJobWhole) {
  server_.route("GET", "/white.png", 200, "image/png", test::solid_png(255, 255, 255));
  std::vector<json> cards = {json{{"cover_url", media_url("/white.png")}}};
  TaskPool& pool = media_blocking_pool();
  const auto workers = static_cast<std::ptrdiff_t>(pool.thread_count());

  // Every worker is held, so the batch's job has to queue.
  std::latch held(workers);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<void>> holders;
  for (std::ptrdiff_t i = 0; i < workers; ++i) {
    holders.push_back(pool.submit([&held, released] {
      held.count_down();
      released.wait();
    }));
  }
  held.wait();

  std::stop_source stop;
  std::jthread stopper([&] {
    // The covers are in: the batch is about to hand its job to the pool.
    while (test::stage_samples(processor_, "ocr_cover_download_batch") == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.request_stop();
  });
  EXPECT_THROW(ocr_cover_download_batch(cards, "https://www.xiaohongshu.com/explore", processor_, stop.get_token()),
               Cancelled);
  stopper.join();

  // The job runs now; once every worker meets at the latch it has finished.
  release.set_value();
  for (auto& holder : holders) holder.get();
  std::latch drained(workers);
  std::vector<std::future<void>> meetings;
  for (std::ptrdiff_t i = 0; i < workers; ++i) {
    meetings.push_back(pool.submit([&drained] { drained.arrive_and_wait(); }));
  }
  for (auto& meeting : meetings) meeting.get();
}

TEST_F(ImageEnrichmentTest, MergeKeepsEveryRecordInPlace) {
  const std::string png = test::solid_png(9, 9, 9);
  std::vector<json> records = {
      json{{"url", "  "}},
      json{{"url", "https://img.example/a.png"}},
      json{{"url", "https://img.example/b.png"}},
      json{{"url", " https://img.example/path/c.WEBP?w=1 "}},
      json{{"url", "https://img.example/noext"}},
      json{{"url", "https://img.example/d.toolongext"}},
      json("not a record"),
  };
  std::vector<TimedImageDownload> outcomes = {
      {{png, std::nullopt}, 3},       {{"", "HTTP status client error"}, 4}, {{"", std::nullopt}, 5},
      {{png, std::nullopt}, 6},       {{png + "1", std::nullopt}, 7},        {{png + "2", std::nullopt}, 8},
      {{png, std::nullopt}, 9},
  };
  std::vector<json> merged = write_image_download_results(records, outcomes, processor_.media_dir, "note 9");
  ASSERT_EQ(merged.size(), records.size());
  EXPECT_EQ(merged[0], (json{{"url", "  "}, {"download_ms", 3}, {"download_error", "image URL is empty"}}));
  EXPECT_EQ(merged[1]["download_error"], "HTTP status client error");
  EXPECT_EQ(merged[2]["download_error"], "download returned no bytes");
  EXPECT_EQ(merged[3]["download_ms"], 6);
  EXPECT_EQ(stdfs::path(merged[3]["local_path"].get<std::string>()).extension(), ".webp");
  EXPECT_EQ(stdfs::path(merged[4]["local_path"].get<std::string>()).extension(), ".jpg");
  EXPECT_EQ(stdfs::path(merged[5]["local_path"].get<std::string>()).extension(), ".jpg");
  EXPECT_EQ(merged[6], "not a record");

  // A media folder that is a file: the save fails and says why.
  const stdfs::path blocked = tmp_.path() / "blocked";
  std::ofstream(blocked) << "x";
  std::vector<json> failed = merge_image_downloads({json{{"url", "https://img.example/a.png"}}},
                                                   {{{png, std::nullopt}, 1}}, blocked, "n");
  EXPECT_TRUE(failed[0].contains("save_error"));
  EXPECT_FALSE(failed[0].contains("local_path"));

  EXPECT_EQ(json(carousel_image_records({"u1", "u2"}, 3)),
            json::parse(R"([{"index":3,"url":"u1"},{"index":4,"url":"u2"}])"));
  EXPECT_THAT(collect_image_urls({json{{"url", " u "}}, json{{"url", 1}}, json("x")}), ElementsAre(" u ", "", ""));
}

TEST_F(ImageEnrichmentTest, ProcessorSeamsAndDownloadTasks) {
  server_.route("GET", "/p.png", 200, "image/png", "png-bytes");
  processor_.ocr = false;
  processor_.vision = false;
  const OcrMedia ocr = ocr_media(processor_);
  const VisionMedia vision = vision_media(processor_);
  EXPECT_FALSE(ocr.ocr_enabled);
  EXPECT_FALSE(vision.vision_enabled);
  EXPECT_EQ(vision.provider.get(), model_.get());
  ocr.record_stage("ocr_predict", std::chrono::milliseconds(2));
  vision.record_stage("vision_image", std::chrono::milliseconds(3));
  EXPECT_EQ(test::stage_samples(processor_, "ocr_predict"), 1u);
  EXPECT_EQ(test::stage_samples(processor_, "vision_image"), 1u);
  EXPECT_THAT([&] { ocr_image_bytes(ocr, "x"); }, ::testing::ThrowsMessage<Error>(::testing::StrEq("OCR is disabled")));

  TimedImageDownload timed = timed_image_download(media_url("/p.png"), "", processor_, kNoStop);
  EXPECT_EQ(timed.download.bytes, "png-bytes");
  EXPECT_FALSE(timed.download.error);
  TimedImageDownload missing = timed_image_download(media_url("/nope.png"), "", processor_, kNoStop);
  EXPECT_THAT(missing.download.error.value_or(""), HasSubstr("404"));

  CoverDownload cover = cover_download_task(media_url("/nope.png"), "", processor_, 7, kNoStop);
  EXPECT_EQ(cover.position, 7u);
  EXPECT_TRUE(cover.bytes.empty());
  EXPECT_EQ(cover_download_task(media_url("/p.png"), "", processor_, 2, kNoStop).bytes, "png-bytes");
}

}  // namespace
}  // namespace norva::media::image
