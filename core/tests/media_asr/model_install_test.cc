#include "media/asr/model_install.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/tests/media_asr/asr_test_support.h"
#include "platform/process.h"
#include "testing/error_text.h"
#include "testing/test_env.h"
#include "util/file_lock.h"

namespace norva::media::asr {
namespace {

using ::norva::testing::error_of;
using ::norva::testing::FakeAsrHub;
using ::norva::testing::ScopedEnv;
using ::norva::testing::TempDir;

const std::string kStagingPrefix = ".sherpa-onnx-whisper-small-int8.install-";

// The installer's world: a hub serving a small model and a model folder under
// a fresh parent, named through NORVA_ASR_MODEL_DIR.
struct InstallWorld {
  FakeAsrHub hub;
  test::SmallModel model = test::small_model(hub);
  TempDir tmp;
  std::filesystem::path parent = tmp.path() / "models";
  std::filesystem::path dir = parent / "whisper";
  ScopedEnv env{"NORVA_ASR_MODEL_DIR", dir.string()};

  std::vector<std::string> staging_dirs() const {
    std::vector<std::string> found;
    if (!std::filesystem::exists(parent)) return found;
    for (const auto& entry : std::filesystem::directory_iterator(parent)) {
      if (entry.path().filename().string().starts_with(kStagingPrefix)) found.push_back(entry.path().filename());
    }
    return found;
  }
  LocalAsrModelCheck install(std::chrono::milliseconds budget = std::chrono::seconds(60)) {
    return install_local_asr_model(Deadline::in(budget), {}, model.plan);
  }
};

TEST(AsrModelInstallTest, CompleteModelIsUsedWithoutAnyRequest) {
  InstallWorld w;
  test::write_model(w.dir, w.model);
  set_local_asr_progress(true, 5, std::string("old"));
  const auto check = w.install();
  EXPECT_TRUE(check.ready);
  EXPECT_EQ(check.model_dir, w.dir.string());
  EXPECT_TRUE(w.hub.requests().empty());
  const auto progress = local_asr_progress();
  EXPECT_FALSE(progress.downloading);
  EXPECT_EQ(progress.downloaded_bytes, w.model.plan.total_bytes());
  EXPECT_FALSE(progress.last_error);
  // The lock file keeps its fixed name beside the folder.
  EXPECT_TRUE(std::filesystem::exists(w.parent / ".sherpa-onnx-whisper-small-int8.lock"));
}

TEST(AsrModelInstallTest, ConcurrentInstallsDownloadOnce) {
  InstallWorld w;
  test::serve_model(w.hub, w.model);
  // A corrupt file already in place is replaced.
  test::write_bytes(w.dir / "small-tokens.txt", std::string(w.model.bodies[2].size(), '?'));
  LocalAsrModelCheck a, b;
  std::thread first([&] { a = w.install(); });
  std::thread second([&] { b = w.install(); });
  first.join();
  second.join();
  EXPECT_TRUE(a.ready);
  EXPECT_TRUE(b.ready);
  EXPECT_EQ(w.hub.requests().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(test::read_bytes(w.dir / w.model.plan.files[i].name), w.model.bodies[i]);
  }
  EXPECT_TRUE(w.staging_dirs().empty());
}

TEST(AsrModelInstallTest, LockHeldByAnotherProcessTimesOutWithoutStaging) {
  InstallWorld w;
  test::serve_model(w.hub, w.model);
  std::filesystem::create_directories(w.parent);
  const auto lock_path = w.parent / ".sherpa-onnx-whisper-small-int8.lock";
  platform::ProcessOptions options;
  options.argv = {"flock", lock_path.string(), "sleep", "60"};
  platform::ChildProcess holder(options);
  // Wait until the other process holds the lock.
  for (int i = 0; i < 1000; ++i) {
    auto probe = fs::FileLock::try_acquire(lock_path);
    if (!probe) break;
    probe->release();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(fs::FileLock::try_acquire(lock_path));
  EXPECT_EQ(error_of([&] { w.install(std::chrono::milliseconds(1500)); }),
            "local Whisper small timed out waiting for model installation");
  EXPECT_TRUE(w.staging_dirs().empty());
  EXPECT_TRUE(w.hub.requests().empty());
}

TEST(AsrModelInstallTest, StaleStagingOfOursIsRemovedAndNothingElse) {
  InstallWorld w;
  test::write_model(w.dir, w.model);
  const std::string uuid = "0b7c3a52-6a0e-4d8f-9a3e-2f1c5d9e7b11";
  const std::string other = "5e1f9c2a-1b3d-4e6f-8a9b-0c1d2e3f4a5b";
  const std::string marker(kAsrStagingMarker);
  struct Entry {
    std::string name;
    std::optional<std::string> marker;  // nothing: a regular file of that name
    bool removed;
  };
  const Entry entries[] = {
      {kStagingPrefix + uuid, marker, true},
      {kStagingPrefix + other, std::string(""), false},
      {kStagingPrefix + "9a9a9a9a-1b3d-4e6f-8a9b-0c1d2e3f4a5b", "norva-asr-staging-v1", false},
      {kStagingPrefix + "abc", marker, false},
      {kStagingPrefix + "1c1c1c1c-1b3d-4e6f-8a9b-0c1d2e3f4a5b", std::nullopt, false},
  };
  for (const auto& e : entries) {
    if (!e.marker) {
      test::write_bytes(w.parent / e.name, "a file");
    } else {
      std::filesystem::create_directories(w.parent / e.name);
      test::write_bytes(w.parent / e.name / "small-encoder.int8.onnx.part", "partial");
      if (!e.marker->empty()) test::write_bytes(w.parent / e.name / ".norva-asr-staging", *e.marker);
    }
  }
  EXPECT_TRUE(w.install().ready);
  for (const auto& e : entries) {
    EXPECT_EQ(std::filesystem::exists(w.parent / e.name), !e.removed) << e.name;
  }
  EXPECT_EQ(test::read_bytes(w.dir / "small-tokens.txt"), w.model.bodies[2]);
}

TEST(AsrModelInstallTest, FailedDownloadLeavesTheModelFolderAsItWas) {
  InstallWorld w;
  test::serve_model(w.hub, w.model);
  std::string wrong = w.model.bodies[1];
  wrong[10] ^= 1;
  w.hub.put("/m/small-decoder.int8.onnx", {wrong});
  test::write_bytes(w.dir / "small-tokens.txt", "old tokens");
  const std::string error = error_of([&] { w.install(); });
  EXPECT_EQ(error, "checksum mismatch for " + w.model.plan.files[1].url + ": expected " +
                       w.model.plan.files[1].sha256 + ", got " + crypto::sha256_hex(wrong));
  EXPECT_EQ(w.hub.requests().size(), 2u);
  EXPECT_TRUE(w.staging_dirs().empty());
  EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(w.dir), {}),
            std::vector<std::filesystem::path>{w.dir / "small-tokens.txt"});
  EXPECT_EQ(test::read_bytes(w.dir / "small-tokens.txt"), "old tokens");
  // The installer itself records no error.
  EXPECT_FALSE(local_asr_progress().last_error);
}

TEST(AsrModelInstallTest, AttemptKilledMidDownloadIsCleanedUpByTheNext) {
  InstallWorld w;
  test::serve_model(w.hub, w.model);
  // What a process killed during its second download leaves: a marked
  // staging folder with one finished file and one partial one, no lock holder.
  const auto staging = w.parent / (kStagingPrefix + "3f2e1d0c-1b3d-4e6f-8a9b-0c1d2e3f4a5b");
  test::write_bytes(staging / ".norva-asr-staging", std::string(kAsrStagingMarker));
  test::write_bytes(staging / "small-encoder.int8.onnx", w.model.bodies[0]);
  test::write_bytes(staging / "small-decoder.int8.onnx.part", w.model.bodies[1].substr(0, 100));
  EXPECT_TRUE(w.install().ready);
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_TRUE(w.staging_dirs().empty());
}

TEST(AsrModelInstallTest, DeadlinesAndFolderWithoutParent) {
  InstallWorld w;
  EXPECT_EQ(error_of([&] { install_local_asr_model(Deadline::at(Deadline::Clock::now()), {}, w.model.plan); }),
            "local Whisper small timed out while waiting for local ASR model setup");
  EXPECT_FALSE(std::filesystem::exists(w.parent));
  const ScopedEnv root("NORVA_ASR_MODEL_DIR", "/");
  EXPECT_EQ(error_of([&] { w.install(); }), "ASR model directory has no parent: /");
}

}  // namespace
}  // namespace norva::media::asr
