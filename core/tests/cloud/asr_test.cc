#include "cloud/asr.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/store.h"
#include "core/tests/cloud/cloud_test_env.h"
#include "testing/error_text.h"
#include "testing/fake_cloud_server.h"

namespace norva::cloud {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

void asr_make_sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

class CloudAsr : public ::testing::Test {
 protected:
  CloudAsr() {
    env_.use_service(cloud_.base_url());
    store_cloud_credentials({"device-1", "tok-1", "user-1", "", "", "active", false, false});
    audio_ = env_.home() / "clip.wav";
    test::CloudEnv::write(audio_, "RIFF....WAVE");
  }
  CloudTranscript run(std::chrono::nanoseconds limit = 60s) {
    return cloud_asr_transcribe(limit, audio_, -5, std::nullopt, {}, {.poll_interval = 10ms});
  }
  static testing::CloudReply task(const std::string& status, const std::string& extra = "") {
    return {200, R"({"status":")" + status + R"(","provider_latency_ms":7)" + extra + "}"};
  }
  test::CloudEnv env_;
  testing::FakeCloudServer cloud_;
  std::filesystem::path audio_;
};

TEST_F(CloudAsr, UploadsSubmitsAndPolls) {
  cloud_.push_reply("GET", "/v1/asr/tasks/task-1", task("running"));
  const CloudTranscript result = run();
  EXPECT_EQ(result.transcript, "hello world");
  EXPECT_EQ(result.provider_latency_ms, 42);

  const auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].path, "/v1/asr/upload-url");
  EXPECT_EQ(requests[0].authorization, "Bearer tok-1");
  EXPECT_EQ(Json::parse(requests[0].body),
            Json::parse(R"({"client_task_id":"","content_type":"audio/wav","duration_s":0,"filename":"clip.wav","size_bytes":12})"));
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_FALSE(requests[1].authorization) << "the storage never sees the token";
  EXPECT_THAT(requests[1].headers, ::testing::Contains(std::pair<std::string, std::string>("x-upload-key", "k-1")));
  EXPECT_EQ(requests[1].body_size, 12u);
  EXPECT_EQ(requests[2].path, "/v1/asr/tasks/task-1/submit");
  EXPECT_EQ(requests[3].path, "/v1/asr/tasks/task-1");
  EXPECT_EQ(requests[4].authorization, "Bearer tok-1");
}

TEST_F(CloudAsr, TheSizeLimitIsCheckedBeforeAnyRequest) {
  asr_make_sparse_file(audio_, kMaxCloudAsrUploadBytes + 1);
  EXPECT_EQ(testing::error_of([&] { run(); }), "audio upload is too large: 134217729 bytes exceeds the 128 MiB limit");
  EXPECT_TRUE(cloud_.requests().empty());
  asr_make_sparse_file(audio_, kMaxCloudAsrUploadBytes);
  EXPECT_EQ(run().transcript, "hello world");
  EXPECT_EQ(cloud_.uploaded_bytes(), kMaxCloudAsrUploadBytes);
}

TEST_F(CloudAsr, PollFailuresEndTheRunOnlyThreeInARow) {
  const testing::CloudReply broken{200, R"({"status":"running"})"};  // no provider_latency_ms
  for (const auto& reply : {broken, testing::CloudReply{503, "busy"}, task("running"), broken, testing::CloudReply{500, "x"}}) {
    cloud_.push_reply("GET", "/v1/asr/tasks/task-1", reply);
  }
  EXPECT_EQ(run().transcript, "hello world");

  for (int i = 0; i < 3; ++i) cloud_.push_reply("GET", "/v1/asr/tasks/task-1", {502, "down"});
  EXPECT_THAT(testing::error_of([&] { run(); }),
              StartsWith("video transcription status polling failed: HTTP status server error (502 Bad Gateway)"));
}

TEST_F(CloudAsr, FailedTasksAndTimeouts) {
  const std::string long_error(301, 'e');
  struct Case {
    testing::CloudReply reply;
    std::string error;
  };
  const Case cases[] = {
      {task("failed"), "video transcription failed: unknown error"},
      {task("failed", R"x(,"error":"upstream: ASR_RESPONSE_HAVE_NO_WORDS (code 7)")x"),
       "no speech detected in the video's audio track (it likely contains only music or sound effects), so there "
       "is no spoken content to transcribe"},
      {task("failed", R"(,"error":")" + long_error + R"(")"),
       "video transcription failed: " + std::string(300, 'e') + "\u2026 (truncated)"},
  };
  for (const auto& c : cases) {
    cloud_.push_reply("GET", "/v1/asr/tasks/task-1", c.reply);
    EXPECT_EQ(testing::error_of([&] { run(); }), c.error);
  }
  cloud_.set_reply("GET", "/v1/asr/tasks/task-1", task("Succeeded"));
  EXPECT_EQ(testing::error_of([&] { run(2s); }), "cloud ASR timed out while waiting for transcription");
  EXPECT_EQ(testing::error_of([&] { run(std::chrono::nanoseconds::max()); }), "cloud ASR timeout is too large");
}

TEST_F(CloudAsr, RefusesNonWebUploadAddressesAndSignedOutUse) {
  const auto target = env_.home() / "victim.txt";
  test::CloudEnv::write(target, "keep me");
  cloud_.set_upload_url("file://" + target.string());
  EXPECT_THAT(testing::error_of([&] { run(); }), StartsWith("HTTP request failed: PUT file://"));
  EXPECT_EQ(test::CloudEnv::read(target), "keep me");

  cloud_.set_upload_url(cloud_.base_url() + "/storage/task-1");
  cloud_.set_reply("POST", "/v1/asr/upload-url",
                   {200, R"({"task_id":"t","upload_url":")" + cloud_.base_url() +
                             R"(/storage/t","headers":{"bad name":"x"}})"});
  EXPECT_THAT(testing::error_of([&] { run(); }), StartsWith("invalid HTTP header"));
  EXPECT_TRUE(cloud_.requests_to("/storage").empty());

  store_cloud_credentials({"device-1", "tok-1", "  ", "", "", "active", false, false});
  EXPECT_EQ(testing::error_of([&] { run(); }), "sign in before requesting cloud transcription");
}

TEST(CloudAsrHelpers, NamesTypesAndPlacement) {
  for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"clip.M4A", "audio/mp4"}, {"clip.opus", "audio/ogg"}, {"clip.aac", "audio/aac"}, {"clip", "audio/aac"},
           {"clip.mp4", "audio/aac"}, {"a.FLAC", "audio/flac"}, {"b.mp3", "audio/mpeg"}}) {
    EXPECT_EQ(audio_content_type(name), type) << name;
  }
  EXPECT_EQ(upload_file_name("/tmp/\xFF.wav"), "audio.aac");
  EXPECT_EQ(truncate_text_300("  " + std::string(300, 'x') + " "), std::string(300, 'x'));

  testing::TempDir dir;
  const auto media = dir.path() / "media";
  EXPECT_EQ(extracted_audio_path(media, media / "v1" / "video.mp4"), media / "v1" / "audio.aac");
  EXPECT_EQ(extracted_audio_path(media, dir.path() / "mediaX" / "video.mp4"), media / "audio" / "audio.aac");
  EXPECT_TRUE(std::filesystem::is_directory(media / "audio"));
}

}  // namespace
}  // namespace norva::cloud
