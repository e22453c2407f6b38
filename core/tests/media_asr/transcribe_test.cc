#include "media/asr/transcribe.h"

#include <signal.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/tests/media_asr/asr_test_support.h"
#include "media/asr/status.h"
#include "testing/error_text.h"
#include "testing/test_env.h"
#include "util/stop.h"

namespace norva::media::asr {
namespace {

using ::norva::testing::error_of;
using ::norva::testing::ScopedEnv;
using ::norva::testing::TempDir;

// An installed small model, the stand-in helper answering by `script`, and a
// media file to transcribe.
struct TranscribeWorld {
  testing::FakeAsrHub hub;
  test::SmallModel model = test::small_model(hub);
  TempDir tmp;
  std::filesystem::path dir = tmp.path() / "models" / "whisper";
  std::filesystem::path media = tmp.path() / "clip.m4a";
  ScopedEnv model_env{"NORVA_ASR_MODEL_DIR", dir.string()};
  ScopedEnv helper_env{"NORVA_ASR_HELPER", testing::fake_norva_asr_path()};
  ScopedEnv log_env{"FAKE_NORVA_ASR_LOG", (tmp.path() / "log.txt").string()};
  std::unique_ptr<ScopedEnv> script_env;

  explicit TranscribeWorld(const nlohmann::json& script = nlohmann::json::array(), bool installed = true) {
    if (installed) test::write_model(dir, model);
    test::write_bytes(media, "audio");
    test::write_bytes(tmp.path() / "script.json", script.dump());
    script_env = std::make_unique<ScopedEnv>("FAKE_NORVA_ASR_SCRIPT", (tmp.path() / "script.json").string());
    LOCAL_ASR_WORKER().worker.reset();
  }
  std::string transcribe(std::chrono::seconds limit = std::chrono::seconds(60)) {
    return transcribe_local(media, limit, 1200, {}, model.plan);
  }
  // The pids of the helper processes started so far.
  std::vector<pid_t> starts() const {
    std::vector<pid_t> pids;
    std::istringstream in(test::read_bytes(tmp.path() / "log.txt"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("start ")) pids.push_back(std::stoi(line.substr(6)));
    }
    return pids;
  }
};

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(AsrTranscribeTest, EarlyFailuresTouchNothing) {
  detail::set_asr_helper_search_for_testing(AsrHelperSearch{});
  TranscribeWorld w(nlohmann::json::array(), false);
  EXPECT_EQ(error_of([&] { w.transcribe(std::chrono::seconds::max()); }), "local ASR timeout is too large");
  {
    const ScopedEnv no_helper("NORVA_ASR_HELPER");
    EXPECT_EQ(error_of([&] { w.transcribe(); }),
              "local ASR helper is unavailable; reinstall norva or set NORVA_ASR_HELPER");
  }
  EXPECT_TRUE(w.hub.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(w.dir.parent_path()));

  test::write_model(w.dir, w.model);
  const auto missing = w.tmp.path() / "missing.m4a";
  EXPECT_EQ(error_of([&] { transcribe_local(missing, std::chrono::seconds(60), 1200, {}, w.model.plan); }),
            "failed to resolve media path " + missing.string() + ": No such file or directory");
  EXPECT_TRUE(w.starts().empty());
}

TEST(AsrTranscribeTest, SendsTheCanonicalPathAndKeepsTheWorker) {
  TranscribeWorld w;
  std::filesystem::create_symlink(w.media, w.tmp.path() / "link.m4a");
  EXPECT_EQ(transcribe_local(w.tmp.path() / "link.m4a", std::chrono::seconds(60), 1200, {}, w.model.plan),
            "transcript of " + std::filesystem::canonical(w.media).string());
  EXPECT_EQ(w.transcribe(), "transcript of " + std::filesystem::canonical(w.media).string());
  EXPECT_EQ(w.starts().size(), 1u);
}

TEST(AsrTranscribeTest, ConcurrentCallsShareOneWorker) {
  TranscribeWorld w(nlohmann::json::array({{{"delay_ms", 300}}, {}}));
  std::string a, b;
  std::thread first([&] { a = w.transcribe(); });
  std::thread second([&] { b = w.transcribe(); });
  first.join();
  second.join();
  const std::string expected = "transcript of " + std::filesystem::canonical(w.media).string();
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
  EXPECT_EQ(w.starts().size(), 1u);
}

TEST(AsrTranscribeTest, WaitForTheBusyWorkerEndsAtTheLimit) {
  TranscribeWorld w;
  ASSERT_TRUE(LOCAL_ASR_WORKER().lock.lock_until(Deadline::never(), kNoStop));
  EXPECT_EQ(error_of([&] { w.transcribe(std::chrono::seconds(2)); }), "local Whisper small timed out after 2s");
  LOCAL_ASR_WORKER().lock.unlock();
  EXPECT_TRUE(w.starts().empty());
  EXPECT_EQ(w.transcribe(), "transcript of " + std::filesystem::canonical(w.media).string());
}

TEST(AsrTranscribeTest, DeadWorkerIsReplaced) {
  TranscribeWorld w;
  w.transcribe();
  ASSERT_EQ(w.starts().size(), 1u);
  ::kill(w.starts()[0], SIGKILL);
  while (!LOCAL_ASR_WORKER().worker->exited()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(w.transcribe(), "transcript of " + std::filesystem::canonical(w.media).string());
  EXPECT_EQ(w.starts().size(), 2u);
}

TEST(AsrTranscribeTest, TimedOutRequestEndsItsWorker) {
  TranscribeWorld w(nlohmann::json::array({{{"delay_ms", 20000}}}));
  EXPECT_EQ(error_of([&] { w.transcribe(std::chrono::seconds(3)); }), "local Whisper small timed out after 3s");
  ASSERT_EQ(w.starts().size(), 1u);
  EXPECT_TRUE(process_gone(w.starts()[0]));
  EXPECT_FALSE(LOCAL_ASR_WORKER().worker);
  // The next call starts a fresh worker, which answers at once.
  w.script_env = std::make_unique<ScopedEnv>("FAKE_NORVA_ASR_SCRIPT", "/nonexistent");
  EXPECT_EQ(w.transcribe(), "transcript of " + std::filesystem::canonical(w.media).string());
  EXPECT_EQ(w.starts().size(), 2u);
}

TEST(AsrTranscribeTest, FailedInstallIsRecordedForTheStatus) {
  TranscribeWorld w(nlohmann::json::array(), false);
  const std::string cause = "HTTP 404 from " + w.model.plan.files[0].url;
  EXPECT_EQ(error_of([&] { w.transcribe(); }),
            "failed to prepare the default local Whisper small model on first use: " + cause);
  const auto status = local_asr_status(w.model.plan);
  EXPECT_EQ(status.state, "error");
  EXPECT_EQ(status.error, cause);
  EXPECT_TRUE(w.starts().empty());
}

TEST(AsrTranscribeTest, AStoppedFirstUseDownloadIsReportedAsStopped) {
  TranscribeWorld w(nlohmann::json::array(), false);
  test::serve_model(w.hub, w.model);
  w.hub.put("/m/" + w.model.plan.files[0].name, {.body = w.model.bodies[0], .stall_after = 1000});
  std::stop_source stop;
  auto call = std::async(std::launch::async, [&] {
    return transcribe_local(w.media, std::chrono::seconds(600), 1200, stop.get_token(), w.model.plan);
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((w.hub.requests().empty() || !local_asr_progress().downloading) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.request_stop();
  EXPECT_THROW(call.get(), Cancelled);
  const auto status = local_asr_status(w.model.plan);
  EXPECT_EQ(status.state, "model_missing");
  EXPECT_FALSE(status.error.has_value());
  EXPECT_TRUE(w.starts().empty());
}

}  // namespace
}  // namespace norva::media::asr
