#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/tests/media_asr/asr_test_support.h"
#include "testing/fake_asr_hub.h"
#include "testing/fake_cloud_server.h"
#include "testing/norva_app.h"
#include "testing/test_env.h"
#include "testing/voice_wav.h"
#include "util/crypto.h"
#include "voice_input/recorded_wav.h"
#include "voice_input/routes.h"

namespace norva::voice_input {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::voice_wav::wav_of_data_bytes;

// The folders one app run of the voice tests uses: its home, its temporary
// directory and where the stand-in recognition program saves what it read.
struct VoiceAppDirs {
  norva::testing::TempDir home;
  norva::testing::TempDir tmp;
  norva::testing::TempDir saved;

  std::vector<std::string> leftover_recordings() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("norva-voice-")) names.push_back(name);
    }
    return names;
  }
  std::string saved_file(const std::string& name) const {
    std::ifstream in(saved.path() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  norva::testing::NorvaApp::Options options(std::vector<std::pair<std::string, std::string>> extra = {}) const {
    std::vector<std::pair<std::string, std::string>> env = {
        {"TMPDIR", tmp.path().string()},
        {"NORVA_ASR_HELPER", norva::testing::fake_norva_asr_path()},
        {"FAKE_NORVA_ASR_SAVE_DIR", saved.path().string()},
        {"FAKE_NORVA_ASR_LOG", (saved.path() / "helper.log").string()},
        {"NORVA_CLOUD_BASE_URL", ""},
    };
    for (auto& entry : extra) {
      std::erase_if(env, [&](const auto& set) { return set.first == entry.first; });
      env.push_back(std::move(entry));
    }
    return {.env = std::move(env), .home = home.path()};
  }

  void sign_in() const {
    std::filesystem::create_directories(home.path() / ".norva");
    std::ofstream(home.path() / ".norva" / "auth.json")
        << json{{"norva_pro",
                 {{"device_id", "device-1"}, {"device_token", "tok-1"}, {"user_id", "user-1"}, {"status", "active"}}}}
               .dump();
  }
};

std::string voice_b64(std::size_t data_bytes) { return crypto::base64_encode(wav_of_data_bytes(data_bytes)); }

std::vector<std::string> route_events(norva::testing::EventStreamReader& events, std::size_t count,
                                      std::chrono::milliseconds wait) {
  std::vector<std::string> routes;
  for (const auto& event : events.wait_for("voice_input:route", count, wait)) routes.push_back(event.data);
  return routes;
}

TEST(VoiceInputCommandsTest, RefusedRecordingsAreNeitherAnnouncedNorStored) {
  VoiceAppDirs dirs;
  norva::testing::NorvaApp app(dirs.options());
  norva::testing::EventStreamReader events(app);
  ASSERT_TRUE(events.wait_connected(10s));

  const std::string valid = voice_b64(2);  // 46 bytes: ends in "=="
  ASSERT_TRUE(valid.ends_with("=="));
  std::string stray_bits = valid;
  stray_bits[stray_bits.size() - 3] = 'B';  // the last character's unused bits set
  struct Case {
    std::string name;
    std::string audio;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"5,592,423 characters", std::string(5'592'423, 'A'), "recorded audio is too large"},
      {"5,592,422 characters pass the size check", std::string(5'592'422, 'A'), "recorded audio is not valid base64"},
      {"trailing line feed", valid + "\n", "recorded audio is not valid base64"},
      {"embedded blank", valid.substr(0, 8) + " " + valid.substr(8), "recorded audio is not valid base64"},
      {"missing padding", valid.substr(0, valid.size() - 2), "recorded audio is not valid base64"},
      {"data URL prefix", "data:audio/wav;base64," + valid, "recorded audio is not valid base64"},
      {"stray last bits", stray_bits, "recorded audio is not valid base64"},
      {"empty", "", "recorded audio has an invalid size"},
      {"not a WAV file", crypto::base64_encode(std::string(64, 'x')), "recorded audio is not a WAV file"},
      {"over two minutes", voice_b64(3'840'002), "recorded audio is longer than two minutes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = app.invoke("voice_input_transcribe", {{"audioBase64", c.audio}});
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.json(), c.message);
    EXPECT_THAT(dirs.leftover_recordings(), ::testing::IsEmpty());
  }
  EXPECT_THAT(route_events(events, 1, 300ms), ::testing::IsEmpty());
  EXPECT_THAT(dirs.saved_file("helper.log"), ::testing::IsEmpty());
}

#ifdef NORVA_ASR_TEST_HOOKS
constexpr bool kVoiceAsrTestHooks = true;
#else
constexpr bool kVoiceAsrTestHooks = false;
#endif

TEST(VoiceInputCommandsTest, WithoutTheHelperTheLocalRouteIsUnusable) {
  // norva-asr is built beside norva; only a test-hook build can hide it.
  if (!kVoiceAsrTestHooks) GTEST_SKIP() << "needs a build with -DNORVA_ASR_TEST_HOOKS=ON";
  VoiceAppDirs dirs;
  norva::testing::NorvaApp app(dirs.options({{"NORVA_ASR_HELPER", (dirs.home.path() / "no-such-helper").string()},
                                             {"NORVA_ASR_TEST_NO_BUNDLED_HELPER", "1"}}));
  norva::testing::EventStreamReader events(app);
  ASSERT_TRUE(events.wait_connected(10s));

  const json status = app.invoke("voice_input_status").json();
  EXPECT_EQ(status.dump(), json::parse(R"({"ready":false,"route":"local","state":"login_required",
      "local_state":"helper_missing","downloaded_bytes":0,"total_bytes":376129181,
      "error":"the bundled local ASR helper is unavailable"})")
                                .dump())
      << status;
  const json local = app.invoke("voice_input_local_status").json();
  EXPECT_EQ(local["state"], "helper_missing");
  EXPECT_EQ(local["model_name"], "Whisper small");

  const auto reply = app.invoke("voice_input_transcribe", {{"audioBase64", voice_b64(32'000)}});
  EXPECT_EQ(reply.json(), "local ASR helper is unavailable; reinstall norva or set NORVA_ASR_HELPER");
  EXPECT_THAT(route_events(events, 1, 10s), ::testing::ElementsAre("\"local\""));
  EXPECT_THAT(dirs.leftover_recordings(), ::testing::IsEmpty());
  // The missing helper ends the call before any download starts.
  EXPECT_EQ(app.invoke("voice_input_local_status").json()["state"], "helper_missing");
}

TEST(VoiceInputCommandsTest, SignedInDictationGoesThroughTheCloud) {
  norva::testing::FakeCloudServer cloud;
  VoiceAppDirs dirs;
  dirs.sign_in();
  {
    // The helper is missing: inspecting the local model would say so.
    norva::testing::NorvaApp app(dirs.options({{"NORVA_CLOUD_BASE_URL", cloud.base_url()},
                                               {"NORVA_ASR_HELPER", (dirs.home.path() / "none").string()},
                                               {"NORVA_ASR_TEST_NO_BUNDLED_HELPER", "1"}}));
    norva::testing::EventStreamReader events(app);
    ASSERT_TRUE(events.wait_connected(10s));
    EXPECT_EQ(app.invoke("voice_input_status").body,
              R"({"ready":true,"route":"cloud","state":"cloud_ready","local_state":"not_checked",)"
              R"("downloaded_bytes":0,"total_bytes":0,"error":null})");

    // One and a half seconds of audio is two seconds for the service.
    const auto reply = app.invoke("voice_input_transcribe", {{"audioBase64", voice_b64(48'000)}});
    EXPECT_EQ(reply.body, R"({"text":"hello world"})");
    EXPECT_THAT(route_events(events, 1, 10s), ::testing::ElementsAre("\"cloud\""));
    const auto asked = cloud.requests_to("/v1/asr/upload-url");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].authorization, "Bearer tok-1");
    const json body = json::parse(asked[0].body);
    EXPECT_THAT(body["filename"].get<std::string>(), ::testing::MatchesRegex("norva-voice-[A-Za-z0-9]{6}\\.wav"));
    EXPECT_EQ(body["content_type"], "audio/wav");
    EXPECT_EQ(body["size_bytes"], 48'044);
    EXPECT_EQ(body["duration_s"], 2);
    EXPECT_TRUE(std::regex_match(body["client_task_id"].get<std::string>(),
                                 std::regex("voice-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << body;
    EXPECT_EQ(cloud.uploaded_bytes(), 48'044u);

    cloud.push_reply("GET", "/v1/asr/tasks/task-1", {200, R"({"status":"succeeded","transcript":" \n\t ",)"
                                                          R"("provider_latency_ms":3})"});
    EXPECT_EQ(app.invoke("voice_input_transcribe", {{"audioBase64", voice_b64(2)}}).body, R"({"text":""})");
    cloud.push_reply("GET", "/v1/asr/tasks/task-1",
                     {200, R"({"status":"failed","error":"quota exceeded","provider_latency_ms":3})"});
    EXPECT_EQ(app.invoke("voice_input_transcribe", {{"audioBase64", voice_b64(2)}}).json(),
              "video transcription failed: quota exceeded");
    EXPECT_THAT(dirs.leftover_recordings(), ::testing::IsEmpty());
  }
  // The same credentials with no cloud service configured: the local route.
  norva::testing::NorvaApp app(dirs.options());
  const json status = app.invoke("voice_input_status").json();
  EXPECT_EQ(status["route"], "local");
  EXPECT_EQ(status["state"], "login_required");
  EXPECT_EQ(status["local_state"], "model_missing");
  EXPECT_EQ(status["ready"], true);
}

std::string voice_plan_file(const media::asr::AsrModelPlan& plan, const std::filesystem::path& path) {
  json files = json::array();
  for (const auto& file : plan.files) {
    files.push_back({{"name", file.name}, {"url", file.url}, {"size", file.size}, {"sha256", file.sha256}});
  }
  std::ofstream(path) << json{{"dir_name", plan.dir_name}, {"files", files}}.dump();
  return path.string();
}

// The executable installs the small model of a test plan only in builds with
// the speech test hooks.
TEST(VoiceInputCommandsTest, FirstLocalDictationInstallsTheModelAndReportsProgress) {
  if (!kVoiceAsrTestHooks) GTEST_SKIP() << "needs a build with -DNORVA_ASR_TEST_HOOKS=ON";
  norva::testing::FakeAsrHub hub;
  const auto model = media::asr::test::small_model(hub);
  for (std::size_t i = 0; i < 4; ++i) {
    hub.put("/m/" + model.plan.files[i].name, {.body = model.bodies[i], .slice_delay = 300ms});
  }
  VoiceAppDirs dirs;
  const std::string script = (dirs.saved.path() / "script.json").string();
  std::ofstream(script) << R"([{"transcript":"  hello from the stand-in \n","delay_ms":300},{"transcript":"second"}])";
  norva::testing::NorvaApp app(dirs.options({{"NORVA_ASR_TEST_PLAN", voice_plan_file(model.plan, dirs.saved.path() / "plan.json")},
                                             {"FAKE_NORVA_ASR_SCRIPT", script}}));
  norva::testing::EventStreamReader events(app);
  ASSERT_TRUE(events.wait_connected(10s));
  const json before = app.invoke("voice_input_status").json();
  EXPECT_EQ(before["route"], "local");
  EXPECT_EQ(before["state"], "login_required");
  EXPECT_EQ(before["local_state"], "model_missing");
  EXPECT_EQ(before["ready"], true);

  // Two dictations at once: one install, one helper process, two answers.
  const std::string audio = voice_b64(32'000);
  norva::testing::NorvaApp::Reply first, second;
  std::jthread dictation([&] { first = app.invoke("voice_input_transcribe", {{"audioBase64", audio}}); });
  std::jthread other([&] { second = app.invoke("voice_input_transcribe", {{"audioBase64", audio}}); });
  EXPECT_THAT(route_events(events, 2, 10s), ::testing::ElementsAre("\"local\"", "\"local\""));
  std::vector<std::uint64_t> seen;
  for (int i = 0; i < 300; ++i) {
    const json local = app.invoke("voice_input_local_status").json();
    if (local["state"] == "ready") break;
    if (local["state"] == "downloading") seen.push_back(local["downloaded_bytes"].get<std::uint64_t>());
    std::this_thread::sleep_for(100ms);
  }
  dictation.join();
  other.join();
  EXPECT_THAT((std::vector<std::string>{first.body, second.body}),
              ::testing::UnorderedElementsAre(R"({"text":"hello from the stand-in"})", R"({"text":"second"})"));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_LT(seen.front(), seen.back());
  EXPECT_EQ(app.invoke("voice_input_local_status").json()["state"], "ready");
  const std::string log = dirs.saved_file("helper.log");
  std::size_t starts = 0;
  for (std::size_t at = log.find("start "); at != std::string::npos; at = log.find("start ", at + 1)) ++starts;
  EXPECT_EQ(starts, 1u) << log;

  // The stand-in read the recording as it was sent, from a private file.
  EXPECT_EQ(dirs.saved_file("0.audio"), crypto::base64_decode(audio));
  EXPECT_EQ(dirs.saved_file("0.mode"), "600");
  EXPECT_THAT(dirs.leftover_recordings(), ::testing::IsEmpty());
}

// The local route itself, in this process: the first call installs the small
// model, both calls share one helper, and each request asks for at most 120
// seconds of audio.
TEST(VoiceInputLocalRouteTest, ConcurrentCallsShareOneHelperAfterTheFirstInstall) {
  norva::testing::FakeAsrHub hub;
  const auto model = media::asr::test::small_model(hub);
  media::asr::test::serve_model(hub, model);
  norva::testing::TempDir dir;
  const auto log = dir.path() / "helper.log";
  norva::testing::ScopedEnv helper("NORVA_ASR_HELPER", norva::testing::fake_norva_asr_path());
  norva::testing::ScopedEnv model_dir("NORVA_ASR_MODEL_DIR", (dir.path() / "model").string());
  norva::testing::ScopedEnv helper_log("FAKE_NORVA_ASR_LOG", log.string());
  norva::testing::ScopedEnv no_save("FAKE_NORVA_ASR_SAVE_DIR");
  norva::testing::ScopedEnv no_script("FAKE_NORVA_ASR_SCRIPT");
  const auto recording = dir.path() / "norva-voice-abcdef.wav";
  media::asr::test::write_bytes(recording, wav_of_data_bytes(32'000));

  std::string a, b;
  {
    std::jthread one([&] { a = transcribe_voice_local(recording, {}, model.plan); });
    std::jthread two([&] { b = transcribe_voice_local(recording, {}, model.plan); });
  }
  const std::string expected = "transcript of " + std::filesystem::canonical(recording).string();
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
  const std::string lines = media::asr::test::read_bytes(log);
  std::size_t starts = 0, limits = 0;
  for (std::size_t at = lines.find("start "); at != std::string::npos; at = lines.find("start ", at + 1)) ++starts;
  for (std::size_t at = lines.find("\"max_seconds\":120"); at != std::string::npos;
       at = lines.find("\"max_seconds\":120", at + 1)) {
    ++limits;
  }
  EXPECT_EQ(starts, 1u) << lines;
  EXPECT_EQ(limits, 2u) << lines;
}

}  // namespace
}  // namespace norva::voice_input
