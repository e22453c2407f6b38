#include "media/audio/transcription.h"

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cloud/client.h"
#include "cloud/store.h"
#include "core/tests/cloud/cloud_test_env.h"
#include "core/tests/media/media_test_support.h"
#include "media/audio/aac_track.h"
#include "testing/error_text.h"
#include "testing/fake_cloud_server.h"
#include "testing/fixture_server.h"
#include "util/stop.h"

namespace norva::media {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;
namespace stdfs = std::filesystem;

// The local recognition stand-in: records what it was given and answers
// "local: <file name>" (or what a test scripts).
struct LocalAsrStandIn {
  std::mutex mutex;
  std::vector<stdfs::path> calls;
  std::function<std::string(const stdfs::path&)> answer = [](const stdfs::path& path) {
    return " local: " + path.filename().string() + " ";
  };

  LocalAsrStandIn() {
    detail::set_local_transcribe_for_testing(
        [this](const stdfs::path& path, std::chrono::seconds, std::uint64_t, std::stop_token) {
          {
            std::lock_guard lock(mutex);
            calls.push_back(path);
          }
          return answer(path);
        });
  }
  ~LocalAsrStandIn() { detail::set_local_transcribe_for_testing(std::nullopt); }
};

class TranscriptionTest : public ::testing::Test {
 protected:
  TranscriptionTest() {
    env_.use_service(cloud_.base_url());
    processor_.transcribe = true;
  }
  void sign_in() { cloud::store_cloud_credentials({"device-1", "tok-1", "user-1", "", "", "active", false, false}); }
  std::vector<testing::CloudRequest> upload_url_requests() const { return cloud_.requests_to("/v1/asr/upload-url"); }

  const test::MediaSamples& media_ = test::media_samples();
  cloud::test::CloudEnv env_;
  testing::FakeCloudServer cloud_;
  LocalAsrStandIn local_;
  testing::TempDir tmp_;
  MediaProcessor processor_ = test::make_test_processor(tmp_.path());
};

TEST_F(TranscriptionTest, TakesTheLocalRoadUnlessSignedInWithATaskId) {
  processor_.client_task_id = "task-7";
  EXPECT_EQ(transcribe_audio_source_timed(processor_, "  " + media_.video_stereo.string() + "\n", "", kNoStop),
            " local: stereo.mp4 ") << "a local transcript comes back as the worker sent it";

  sign_in();
  processor_.client_task_id.reset();
  EXPECT_EQ(transcribe_audio_source(processor_, media_.mono_m4a.string(), "", kNoStop), " local: mono.m4a ");

  // An upper-case scheme is no address: the text is handed over as a path.
  EXPECT_EQ(transcribe_audio_source(processor_, "HTTPS://host/clip.mp4", "", kNoStop), " local: clip.mp4 ");
  ASSERT_EQ(local_.calls.size(), 3u);
  EXPECT_EQ(local_.calls[0], media_.video_stereo) << "the source itself goes to the recogniser";
  EXPECT_EQ(local_.calls[2], stdfs::path("HTTPS://host/clip.mp4"));

  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(test::stage_count(processor_, "asr_transcribe"), 1u);
  EXPECT_EQ(test::stage_count(processor_, "cloud_asr_total"), 0u);
  EXPECT_EQ(test::stage_count(processor_, "cloud_asr_provider"), 0u);
}

TEST_F(TranscriptionTest, StoredCredentialsWithoutACloudServiceTakeTheLocalRoad) {
  sign_in();
  processor_.client_task_id = "task-7";
  {
    testing::ScopedEnv no_service("NORVA_CLOUD_BASE_URL");
    ASSERT_EQ(cloud::built_in_cloud_base_url(), "");
    EXPECT_EQ(transcribe_audio_source(processor_, media_.mono_m4a.string(), "", kNoStop), " local: mono.m4a ");
  }
  EXPECT_EQ(local_.calls.size(), 1u);
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(TranscriptionTest, TheCloudRoadUploadsTheExtractedAudio) {
  sign_in();
  processor_.client_task_id = "task-7";
  cloud_.set_reply("GET", "/v1/asr/tasks/task-1",
                   {200, R"({"status":"succeeded","transcript":"  hello cloud \n","provider_latency_ms":42})"});
  const stdfs::path source = processor_.media_dir / "note-1" / "video.mp4";
  stdfs::create_directories(source.parent_path());
  stdfs::copy_file(media_.video_stereo, source);

  EXPECT_EQ(transcribe_audio_source_timed(processor_, source.string(), "", kNoStop), "hello cloud");
  const stdfs::path audio = source.parent_path() / "audio.aac";
  ASSERT_TRUE(stdfs::exists(audio));
  const double seconds = probe_aac_track(source, tmp_.path() / "check.aac", 1200);
  const auto requests = upload_url_requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json body = Json::parse(requests[0].body);
  EXPECT_EQ(body["filename"], "audio.aac");
  EXPECT_EQ(body["duration_s"], static_cast<std::int64_t>(std::ceil(seconds)));
  EXPECT_EQ(body["client_task_id"], "task-7");
  EXPECT_EQ(body["size_bytes"], stdfs::file_size(audio));
  EXPECT_EQ(cloud_.uploaded_bytes(), stdfs::file_size(audio));
  EXPECT_TRUE(local_.calls.empty());
  EXPECT_EQ(test::stage_count(processor_, "cloud_asr_total"), 1u);
  EXPECT_EQ(test::stage_count(processor_, "cloud_asr_provider"), 1u);
  EXPECT_EQ(test::stage_count(processor_, "asr_transcribe"), 1u);

  // A provider latency of 0 records the total only; a file outside the media
  // folder is extracted into its "audio" folder.
  cloud_.set_reply("GET", "/v1/asr/tasks/task-1",
                   {200, R"({"status":"succeeded","transcript":"again","provider_latency_ms":0})"});
  EXPECT_EQ(transcribe_audio_source(processor_, media_.mono_m4a.string(), "", kNoStop), "again");
  EXPECT_TRUE(stdfs::exists(processor_.media_dir / "audio" / "audio.aac"));
  EXPECT_EQ(test::stage_count(processor_, "cloud_asr_total"), 2u);
  EXPECT_EQ(test::stage_count(processor_, "cloud_asr_provider"), 1u);

  // Extraction errors end the call: there is no fall-back to the local road.
  EXPECT_EQ(testing::error_of([&] { transcribe_audio_source(processor_, media_.video_only.string(), "", kNoStop); }),
            "no AAC audio track in " + media_.video_only.string());
  EXPECT_TRUE(local_.calls.empty());
}

TEST_F(TranscriptionTest, UrlSourcesAreDownloadedFirst) {
  testing::FixtureServer host;
  host.route("GET", "/a/clip.m4a", 200, "audio/mp4", test::read_file_bytes(media_.mono_m4a));
  const std::string text = transcribe_audio_source(processor_, host.url("/a/clip.m4a"), " https://site/p/1 ", kNoStop);
  ASSERT_EQ(local_.calls.size(), 1u);
  EXPECT_EQ(text, " local: " + local_.calls[0].filename().string() + " ");
  EXPECT_THAT(host.requests().at(0).headers,
              ::testing::Contains(std::pair<std::string, std::string>("Referer", "https://site/p/1")));
  EXPECT_EQ(local_.calls[0].parent_path(), processor_.media_dir / "audio");
  EXPECT_EQ(local_.calls[0].extension(), ".m4a");
  EXPECT_EQ(test::read_file_bytes(local_.calls[0]), test::read_file_bytes(media_.mono_m4a));
  EXPECT_EQ(test::stage_count(processor_, "download"), 1u);

  EXPECT_THAT(testing::error_of([&] { transcribe_audio_source(processor_, host.url("/missing.mp4"), "", kNoStop); }),
              HasSubstr("404 Not Found"));
  EXPECT_EQ(local_.calls.size(), 1u);
}

TEST_F(TranscriptionTest, ConcurrentCloudTranscriptionsUploadTheirOwnAudio) {
  sign_in();
  processor_.client_task_id = "task-7";
  // Each extraction's size, to tell the uploads apart.
  const std::uint64_t stereo_size = [&] {
    probe_aac_track(media_.video_stereo, tmp_.path() / "s.aac", 1200);
    return stdfs::file_size(tmp_.path() / "s.aac");
  }();
  const std::uint64_t mono_size = [&] {
    probe_aac_track(media_.mono_m4a, tmp_.path() / "m.aac", 1200);
    return stdfs::file_size(tmp_.path() / "m.aac");
  }();
  ASSERT_NE(stereo_size, mono_size);

  testing::FixtureServer host;
  host.route("GET", "/stereo.mp4", 200, "video/mp4", test::read_file_bytes(media_.video_stereo));
  host.route("GET", "/mono.m4a", 200, "audio/mp4", test::read_file_bytes(media_.mono_m4a));
  // A slow upload authorisation keeps the first upload in flight while the
  // second extraction would run.
  cloud_.set_reply("POST", "/v1/asr/upload-url",
                   {200, "{\"task_id\":\"task-1\",\"upload_url\":\"" + cloud_.base_url() + "/storage/task-1\",\"headers\":{}}",
                    "application/json", 300ms});
  auto a = std::async(std::launch::async, [&] { return transcribe_audio_source(processor_, host.url("/stereo.mp4"), "", kNoStop); });
  auto b = std::async(std::launch::async, [&] { return transcribe_audio_source(processor_, host.url("/mono.m4a"), "", kNoStop); });
  EXPECT_EQ(a.get(), "hello world");
  EXPECT_EQ(b.get(), "hello world");

  std::multiset<std::uint64_t> declared;
  for (const auto& request : upload_url_requests()) declared.insert(Json::parse(request.body)["size_bytes"].get<std::uint64_t>());
  std::multiset<std::uint64_t> uploaded;
  for (const auto& request : cloud_.requests_to("/storage/")) uploaded.insert(request.body_size);
  EXPECT_EQ(declared, (std::multiset<std::uint64_t>{stereo_size, mono_size}));
  EXPECT_EQ(uploaded, (std::multiset<std::uint64_t>{stereo_size, mono_size}));
}

TEST_F(TranscriptionTest, VideoRecords) {
  const std::string path = media_.video_stereo.string();
  Json blank = {{"transcript", "  "}, {"local_path", path}, {"transcript_error", "older"}};
  transcribe_video_audio(processor_, blank, kNoStop);
  EXPECT_EQ(blank["transcript"], " local: stereo.mp4 ");
  EXPECT_FALSE(blank.contains("transcript_error"));
  EXPECT_TRUE(blank["transcript_ms"].is_number_unsigned());

  Json done = {{"transcript", "already"}, {"local_path", path}};
  const Json before = done;
  transcribe_video_audio(processor_, done, kNoStop);
  EXPECT_EQ(done, before);

  Json no_path = {{"local_path", " "}};
  transcribe_video_audio(processor_, no_path, kNoStop);
  EXPECT_EQ(no_path, (Json{{"local_path", " "}, {"transcript_error", "video local_path is missing"}}));

  local_.answer = [](const stdfs::path&) { return " \n"; };
  Json silent = {{"local_path", path}};
  transcribe_video_audio(processor_, silent, kNoStop);
  EXPECT_FALSE(silent.contains("transcript"));
  EXPECT_FALSE(silent.contains("transcript_error"));
  EXPECT_TRUE(silent.contains("transcript_ms"));

  local_.answer = [](const stdfs::path&) -> std::string { throw Error("worker died").add_context("local ASR failed"); };
  Json failed = {{"local_path", path}};
  transcribe_video_audio(processor_, failed, kNoStop);
  EXPECT_EQ(failed["transcript_error"], "local ASR failed: worker died");

  processor_.transcribe = false;
  Json off = {{"local_path", path}};
  transcribe_video_audio(processor_, off, kNoStop);
  EXPECT_EQ(off["transcript_error"], "video transcription is disabled for this media request");
  EXPECT_TRUE(off.contains("transcript_ms"));
  processor_.transcribe = true;
  EXPECT_EQ(testing::error_of([&] { transcribe_audio_source(processor_, " \t", "", kNoStop); }), "audio source is required");
}

TEST_F(TranscriptionTest, BackgroundTranscriptionsShareTwoPermits) {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  int running = 0;
  local_.answer = [&](const stdfs::path& path) {
    std::unique_lock lock(mutex);
    ++running;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return "text of " + path.filename().string();
  };
  auto limit = std::make_shared<Semaphore>(kBackgroundTranscriptionPermits);
  const auto started = std::chrono::steady_clock::now();
  const Json video = {{"local_path", media_.video_stereo.string()}};
  std::vector<std::future<BackgroundTranscription>> jobs;
  for (int i = 0; i < 3; ++i) {
    jobs.push_back(std::async(std::launch::async,
                              [&] { return transcribe_video_audio_background(processor_, started, video, limit, kNoStop); }));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == 2; }));
  }
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(running, 2) << "the third waits for a permit";
    released = true;
  }
  cv.notify_all();
  std::vector<BackgroundTranscription> results;
  for (auto& job : jobs) results.push_back(job.get());
  std::uint64_t longest_wait = 0;
  for (const auto& result : results) {
    EXPECT_EQ(result.video["transcript"], "text of stereo.mp4");
    EXPECT_LE(result.wait_ms, result.total_ms);
    longest_wait = std::max(longest_wait, result.wait_ms);
  }
  EXPECT_GE(longest_wait, 300u) << "the third task's wait counts in its milliseconds";
}

}  // namespace
}  // namespace norva::media
