#include "media/asr/worker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/tests/media_asr/asr_test_support.h"
#include "testing/error_text.h"
#include "testing/test_env.h"
#include "util/stop.h"

namespace norva::media::asr {
namespace {

using ::norva::testing::error_of;
using ::norva::testing::ScopedEnv;
using ::norva::testing::TempDir;

// A stand-in worker answering by `script` (see testing/fake_norva_asr).
struct ScriptedWorker {
  TempDir tmp;
  std::unique_ptr<ScopedEnv> script_env;
  std::unique_ptr<ScopedEnv> log_env;
  std::unique_ptr<LocalAsrWorker> worker;

  explicit ScriptedWorker(const nlohmann::json& script) {
    test::write_bytes(tmp.path() / "script.json", script.dump());
    script_env = std::make_unique<ScopedEnv>("FAKE_NORVA_ASR_SCRIPT", (tmp.path() / "script.json").string());
    log_env = std::make_unique<ScopedEnv>("FAKE_NORVA_ASR_LOG", (tmp.path() / "log.txt").string());
    worker = LocalAsrWorker::start(testing::fake_norva_asr_path(), "/models/whisper");
  }
  std::string ask(const std::string& path = "/media/a.m4a") {
    return worker->transcribe(path, 1200, Deadline::in(std::chrono::seconds(30)), kNoStop);
  }
  std::vector<std::string> log() const { return text_lines(test::read_bytes(tmp.path() / "log.txt")); }
  static std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST(AsrWorkerTest, RequestsCarryRisingIdsAndAnswersAreTakenAsSent) {
  ScriptedWorker w(nlohmann::json::array({
      {},
      {{"raw", "{\"protocol\":1,\"id\":2,\"ok\":true,\"transcript\":\"  two words \",\"extra\":[1]}\r\n"}},
      {{"transcript", "three"}, {"error", "ignored"}},
  }));
  EXPECT_EQ(w.ask("/media/\"q\" \\ é.m4a"), "transcript of /media/\"q\" \\ é.m4a");
  EXPECT_EQ(w.ask(), "  two words ");
  EXPECT_EQ(w.ask(), "three");
  const auto log = w.log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(log[0].starts_with("start ")) << log[0];
  EXPECT_TRUE(log[0].ends_with(" /models/whisper")) << log[0];
  EXPECT_EQ(log[1], R"({"protocol":1,"id":1,"path":"/media/\"q\" \\ é.m4a","max_seconds":1200})");
  EXPECT_EQ(log[3], R"({"protocol":1,"id":3,"path":"/media/a.m4a","max_seconds":1200})");
  EXPECT_FALSE(w.worker->exited());
}

TEST(AsrWorkerTest, BadAnswersFailTheRequest) {
  struct Case {
    nlohmann::json step;
    std::string error;  // a prefix when it ends in "..."
  };
  const Case cases[] = {
      {{{"transcript", " \t\u3000"}}, "local ASR helper returned an empty transcript"},
      {{{"transcript", nullptr}}, "local ASR helper returned an empty transcript"},
      {{{"ok", false}}, "local ASR failed"},
      {{{"ok", false}, {"error", "decoder failed: bad audio"}, {"transcript", "x"}}, "decoder failed: bad audio"},
      {{{"log", "loading model weights"}}, "invalid local ASR helper response: loading model weights: ..."},
      {{{"raw", "{\"protocol\":1,\"id\":1,\"ok\":true,\"ok\":false}\n"}},
       "invalid local ASR helper response: {\"protocol\":1,\"id\":1,\"ok\":true,\"ok\":false}: ..."},
      {{{"raw", "{\"protocol\":1,\"id\":1,\"ok\":\"yes\"}\n"}}, "invalid local ASR helper response: ..."},
      {{{"raw", "{\"protocol\":1,\"id\":1,\"ok\":true} {}\n"}}, "invalid local ASR helper response: ..."},
      {{{"exit", true}}, "local ASR helper exited without a response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.dump());
    ScriptedWorker w(nlohmann::json::array({c.step}));
    const std::string error = error_of([&] { w.ask(); });
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3))) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(AsrWorkerTest, AnswerToAnEarlierRequestIsAMismatch) {
  ScriptedWorker w(nlohmann::json::array({{}, {{"id_offset", -1}}}));
  EXPECT_EQ(w.ask(), "transcript of /media/a.m4a");
  EXPECT_EQ(error_of([&] { w.ask(); }), "local ASR protocol mismatch: expected v1 request 2, got v1 request 1");
}

TEST(AsrWorkerTest, StartFailsForAMissingProgram) {
  const std::string error = error_of([] { LocalAsrWorker::start("/nonexistent/norva-asr", "/m"); });
  EXPECT_TRUE(error.starts_with("failed to start local ASR helper /nonexistent/norva-asr: ")) << error;
}

TEST(AsrWorkerTest, HelperIsFoundBesideTheExecutableOrAboveDeps) {
  const TempDir tmp;
  const auto app = tmp.path() / "app";
  test::write_bytes(app / "norva-asr", "");
  test::write_bytes(app / "deps" / "norva", "");
  std::filesystem::create_directories(tmp.path() / "dir" / "norva-asr");
  const ScopedEnv missing("NORVA_ASR_HELPER", (tmp.path() / "nothing").string());
  EXPECT_EQ(local_asr_helper_candidates({app / "norva", {}}), app / "norva-asr");
  EXPECT_EQ(local_asr_helper_candidates({app / "deps" / "norva", {}}), app / "norva-asr");
  // A folder under the program's name does not count.
  EXPECT_EQ(local_asr_helper_candidates({tmp.path() / "dir" / "norva", {}}), std::nullopt);
  EXPECT_EQ(local_asr_helper_candidates({std::nullopt, {tmp.path() / "nothing", app / "norva-asr"}}),
            app / "norva-asr");
  const ScopedEnv set("NORVA_ASR_HELPER", (app / "deps" / "norva").string());
  EXPECT_EQ(local_asr_helper_candidates({app / "norva", {}}), app / "deps" / "norva");
}

}  // namespace
}  // namespace norva::media::asr
