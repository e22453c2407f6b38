// The real norva-asr over the real speech runtime. Only the Silero VAD model
// ships on npm, so recognition itself is driven up to Whisper's loading: the
// segments the voice activity model finds, the sample limit, the protocol and
// the errors of a missing or corrupt Whisper model.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/asr/worker.h"
#include "norva_asr_test_paths.h"
#include "platform/process.h"
#include "testing/error_text.h"
#include "testing/test_env.h"
#include "util/deadline.h"
#include "util/stop.h"

namespace norva::asr_program {
namespace {

namespace fs = std::filesystem;
using ::norva::testing::error_of;
using ::norva::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr double kSampleRate = 16000;

platform::ProcessResult run_tool(const std::vector<std::string>& argv) {
  platform::ProcessOptions options;
  options.argv = argv;
  return platform::run_process(options, std::chrono::seconds(120), kNoStop);
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// One spoken sentence after one second of silence, as WAV, M4A (AAC) and
// MP4 (a video stream before the AAC track), made once for the suite.
struct SpokenSentence {
  TempDir dir;
  std::string error;
  fs::path file(const std::string& extension) const { return dir.path() / ("sentence." + extension); }

  SpokenSentence() {
    const auto speech = (dir.path() / "speech.wav").string();
    const auto wav = file("wav").string();
    const std::vector<std::vector<std::string>> steps = {
        {"espeak-ng", "-w", speech, "The quick brown fox jumps over the lazy dog near the quiet river bank."},
        {"sox", speech, wav, "pad", "1", "0.5"},
        {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav, "-c:a", "aac", "-b:a", "64k", file("m4a")},
        {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x64:r=10", "-i",
         wav, "-shortest", "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "aac", file("mp4")},
    };
    for (const auto& step : steps) {
      const auto result = run_tool(step);
      if (result.exit_code != 0) {
        error = step.front() + " failed: " + result.stderr_text;
        return;
      }
    }
  }
  static const SpokenSentence& get() {
    static const SpokenSentence sentence;
    return sentence;
  }
};

// A model folder holding only the real Silero VAD model.
struct VadOnlyFolder {
  TempDir dir;
  VadOnlyFolder() { fs::copy_file(kSileroVadTestModel, dir.path() / "silero_vad.onnx"); }
};

nlohmann::json segments_of(const fs::path& model_dir, const fs::path& file, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {kNorvaAsrProgram, "--segments", "--model-dir", model_dir.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(file.string());
  const auto result = run_tool(argv);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  return nlohmann::json::parse(result.stdout_text);
}

TEST(NorvaAsrProgramTest, FindsTheOneSentenceAfterTheSilenceInEveryContainer) {
  const auto& sentence = SpokenSentence::get();
  ASSERT_EQ(sentence.error, "");
  VadOnlyFolder models;
  const auto wav_samples = segments_of(models.dir.path(), sentence.file("wav"))["samples"].get<double>();
  EXPECT_GT(wav_samples, 4 * kSampleRate);
  for (const std::string extension : {"wav", "m4a", "mp4"}) {
    SCOPED_TRACE(extension);
    const auto report = segments_of(models.dir.path(), sentence.file(extension));
    EXPECT_EQ(report["sample_rate"], 16000);
    // The whole file is decoded, whatever the container (AAC adds a little).
    EXPECT_NEAR(report["samples"].get<double>(), wav_samples, 0.1 * kSampleRate);
    ASSERT_EQ(report["segments"].size(), 1u) << report.dump();
    const auto& segment = report["segments"][0];
    EXPECT_NEAR(segment["start"].get<double>(), 1.1, 0.3) << report.dump();
    EXPECT_GT(segment["duration"].get<double>(), 2.0) << report.dump();
  }
}

TEST(NorvaAsrProgramTest, MaxSecondsKeepsOnlyTheStartOfTheAudio) {
  const auto& sentence = SpokenSentence::get();
  ASSERT_EQ(sentence.error, "");
  VadOnlyFolder models;
  for (const std::string extension : {"wav", "m4a"}) {
    SCOPED_TRACE(extension);
    const auto report = segments_of(models.dir.path(), sentence.file(extension), {"--max-seconds", "3"});
    EXPECT_EQ(report["samples"], 48000);
    ASSERT_EQ(report["segments"].size(), 1u) << report.dump();
    // The speech still open at the cut ends with the audio.
    const auto& segment = report["segments"][0];
    EXPECT_LE(segment["start_sample"].get<double>() + segment["samples"].get<double>(), 48000);
  }
}

TEST(NorvaAsrProgramTest, OnlyLocalMediaFilesAreDecoded) {
  VadOnlyFolder models;
  TempDir media;
  write_text(media.path() / "notes.wav", "plain text, not audio");
  struct Case {
    std::string file;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {(media.path() / "notes.wav").string(), "Invalid data found when processing input"},
      {(media.path() / "missing.wav").string(), "No such file or directory"},
      // Never fetched: a URL is only a file name that does not exist.
      {"http://127.0.0.1:9/speech.wav", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto result = run_tool({kNorvaAsrProgram, "--segments", "--model-dir", models.dir.path().string(), c.file});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_THAT(result.stderr_text, HasSubstr("cannot decode audio of " + c.file + ": " + c.reason));
    EXPECT_EQ(result.stdout_text, "");
  }
}

// A download saved as ".mp4" that is really a playlist or a list of files
// naming other local media: none of them is opened.
TEST(NorvaAsrProgramTest, AFileNamingOtherFilesIsNotFollowed) {
  const auto& sentence = SpokenSentence::get();
  ASSERT_EQ(sentence.error, "");
  VadOnlyFolder models;
  TempDir media;
  const std::string other = sentence.file("m4a").string();
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"playlist.mp4", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\n" + other +
                           "\n#EXTINF:10.0,\nfile:" + other + "\n#EXT-X-ENDLIST\n"},
      {"list.mp4", "ffconcat version 1.0\nfile '" + other + "'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = media.path() / c.name;
    write_text(file, c.text);
    const auto result =
        run_tool({kNorvaAsrProgram, "--segments", "--model-dir", models.dir.path().string(), file.string()});
    EXPECT_EQ(result.exit_code, 1) << result.stdout_text;
    EXPECT_THAT(result.stderr_text, HasSubstr("cannot decode audio of " + file.string() + ": "));
    EXPECT_EQ(result.stdout_text, "");
  }
}

// Serving through the application's own worker: each failed request is
// answered with its text under the request's id, and the next one is served.
TEST(NorvaAsrProgramTest, ModelsThatDoNotLoadFailEachRequestAndServingGoesOn) {
  const auto& sentence = SpokenSentence::get();
  ASSERT_EQ(sentence.error, "");
  TempDir empty;
  VadOnlyFolder junk;
  write_text(junk.dir.path() / "small-encoder.int8.onnx", "not a model");
  write_text(junk.dir.path() / "small-decoder.int8.onnx", "not a model either");
  write_text(junk.dir.path() / "small-tokens.txt", "hello 0\n");
  struct Case {
    const char* name;
    fs::path model_dir;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty folder", empty.path(),
       "local Whisper small model file is missing: " + (empty.path() / "silero_vad.onnx").string()},
      {"junk Whisper files", junk.dir.path(), "Load model from " + (junk.dir.path() / "small-").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto worker = media::asr::LocalAsrWorker::start(kNorvaAsrProgram, c.model_dir.string());
    for (int request = 1; request <= 2; ++request) {
      const auto error = error_of([&] {
        worker->transcribe(sentence.file("wav").string(), 60, Deadline::in(std::chrono::seconds(120)), kNoStop);
      });
      EXPECT_THAT(error, StartsWith(c.expected));
      if (c.name == std::string("junk Whisper files")) {
        EXPECT_THAT(error, HasSubstr(" failed"));
      }
    }
    EXPECT_FALSE(worker->exited());
  }
}

TEST(NorvaAsrProgramTest, AMalformedRequestLineIsAnsweredAndTheNextServed) {
  TempDir empty;
  platform::ProcessOptions options;
  options.argv = {kNorvaAsrProgram, "--serve", "--model-dir", empty.path().string()};
  platform::ChildProcess child(options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  child.write_stdin("not json\n\n{\"protocol\":1,\"id\":7,\"path\":5,\"max_seconds\":1}\r\n");
  child.write_stdin(R"({"protocol":1,"id":8,"path":"/nowhere.wav","max_seconds":1})" "\n");
  std::vector<nlohmann::json> answers;
  for (int i = 0; i < 3; ++i) {
    const auto line = child.read_line(deadline, kNoStop);
    ASSERT_TRUE(line.has_value()) << child.stderr_text();
    answers.push_back(nlohmann::json::parse(*line));
  }
  EXPECT_EQ(answers[0]["id"], 0);
  EXPECT_EQ(answers[0]["ok"], false);
  EXPECT_THAT(answers[0]["error"].get<std::string>(), StartsWith("invalid request: "));
  EXPECT_EQ(answers[1]["id"], 7);
  EXPECT_EQ(answers[1]["error"], "invalid request: \"path\" is not a string");
  EXPECT_EQ(answers[2]["id"], 8);
  EXPECT_EQ(answers[2]["protocol"], 1);
  EXPECT_THAT(answers[2]["error"].get<std::string>(), StartsWith("local Whisper small model file is missing: "));
  // Nothing but answers on standard output: the end of input ends the program.
  child.close_stdin();
  EXPECT_EQ(child.read_line(deadline, kNoStop), std::nullopt);
  const auto status = child.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0);
}

TEST(NorvaAsrProgramTest, ASpeechRuntimeOfAnotherVersionIsRefused) {
  TempDir install;
  fs::copy_file(kNorvaAsrProgram, install.path() / "norva-asr");
  fs::copy_file(kFakeAsrRuntime, install.path() / "libsherpa-onnx-c-api.so");
  const auto result =
      run_tool({(install.path() / "norva-asr").string(), "--serve", "--model-dir", install.path().string()});
  EXPECT_EQ(result.exit_code, 3) << result.stderr_text;
  EXPECT_THAT(result.stderr_text, HasSubstr("version 0.0.0-test"));
  EXPECT_EQ(result.stdout_text, "");
}

}  // namespace
}  // namespace norva::asr_program
