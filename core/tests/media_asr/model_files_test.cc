#include "media/asr/model_files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "core/tests/media_asr/asr_test_support.h"
#include "testing/error_text.h"
#include "testing/test_env.h"

namespace norva::media::asr {
namespace {

using ::norva::testing::error_of;
using ::norva::testing::ScopedEnv;
using ::norva::testing::TempDir;

TEST(AsrModelFilesTest, ModelFolderFollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> model_dir, norva_home, home;
    std::string expected;
  };
  const std::string name = kLocalAsrModelDirName;
  const Case cases[] = {
      {"/data/whisper", "/nh", "/h", "/data/whisper"},
      {"", "/nh", "/h", ""},
      {std::nullopt, "/nh", "/h", "/nh/models/" + name},
      {std::nullopt, std::nullopt, "/h", "/h/.norva/models/" + name},
  };
  for (const auto& c : cases) {
    auto env = [](const char* var, const std::optional<std::string>& value) {
      return value ? std::make_unique<ScopedEnv>(var, *value) : std::make_unique<ScopedEnv>(var);
    };
    auto a = env("NORVA_ASR_MODEL_DIR", c.model_dir);
    auto b = env("NORVA_HOME", c.norva_home);
    auto h = env("HOME", c.home);
    const auto paths = local_asr_model_dir(builtin_asr_model_plan());
    EXPECT_EQ(paths.dir.string(), c.expected);
    EXPECT_EQ(paths.tokens, paths.dir / "small-tokens.txt");
  }
  // Another folder name keeps the lock file's fixed name, beside it.
  EXPECT_EQ(asr_install_lock_path("/models/whisper", builtin_asr_model_plan()),
            std::filesystem::path("/models/.sherpa-onnx-whisper-small-int8.lock"));
  EXPECT_EQ(builtin_asr_model_plan().total_bytes(), LOCAL_ASR_TOTAL_BYTES);
  EXPECT_EQ(builtin_asr_model_plan().files[3].progress_base, 375485327u);
}

TEST(AsrModelFilesTest, VerificationReportsProblemsInFileOrder) {
  testing::FakeAsrHub hub;
  const auto model = test::small_model(hub);
  const TempDir tmp;
  const auto paths = local_asr_model_files(tmp.path() / "m", model.plan);
  EXPECT_EQ(verify_local_asr_files(paths, model.plan),
            (std::vector<std::string>{"small-encoder.int8.onnx", "small-decoder.int8.onnx", "small-tokens.txt",
                                      "silero_vad.onnx"}));

  test::write_model(paths.dir, model);
  // A missing file hides wrong content elsewhere: nothing is hashed while a size is off.
  std::filesystem::remove(paths.vad);
  std::string bad = model.bodies[0];
  bad[5] ^= 1;
  test::write_bytes(paths.encoder, bad);
  EXPECT_EQ(verify_local_asr_files(paths, model.plan), std::vector<std::string>{"silero_vad.onnx"});
  test::write_bytes(paths.vad, model.bodies[3]);
  EXPECT_EQ(verify_local_asr_files(paths, model.plan), std::vector<std::string>{"small-encoder.int8.onnx"});

  // A folder under a file's name is a problem, not an error.
  test::write_bytes(paths.encoder, model.bodies[0]);
  std::filesystem::remove(paths.tokens);
  std::filesystem::create_directory(paths.tokens);
  EXPECT_EQ(verify_local_asr_files(paths, model.plan), std::vector<std::string>{"small-tokens.txt"});
}

TEST(AsrModelFilesTest, UnchangedSetIsNotHashedAgainButATouchedFileRehashesAll) {
  testing::FakeAsrHub hub;
  const auto model = test::small_model(hub);
  const TempDir tmp;
  const auto paths = local_asr_model_files(tmp.path() / "m", model.plan);
  test::write_model(paths.dir, model);

  const auto before = local_asr_files_hashed();
  EXPECT_TRUE(verify_local_asr_files(paths, model.plan).empty());
  EXPECT_EQ(local_asr_files_hashed(), before + 4);
  EXPECT_TRUE(verify_local_asr_files(paths, model.plan).empty());
  EXPECT_EQ(local_asr_files_hashed(), before + 4);

  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, paths.tokens.c_str(), times, 0), 0);
  EXPECT_TRUE(verify_local_asr_files(paths, model.plan).empty());
  EXPECT_EQ(local_asr_files_hashed(), before + 8);
}

TEST(AsrModelFilesTest, UnreadableFileOfTheRightSizeIsAnError) {
  testing::FakeAsrHub hub;
  const auto model = test::small_model(hub);
  const TempDir tmp;
  const auto paths = local_asr_model_files(tmp.path() / "m", model.plan);
  test::write_model(paths.dir, model);
  // Every file has the right size, but none can be opened: the lowest free
  // descriptor becomes the process's limit, which binds root as well.
  // The sanitizers' type checks may need a descriptor the first time they
  // see a polymorphic object (clang's check of a member call opens a pipe to
  // test that the object is readable); they see the ones used below, an Error
  // and the errno category, before none is left. The tests' own code is built
  // without those checks, so a failed open of the library's own does it.
  EXPECT_NE(error_of([&] { open_asr_install_lock(tmp.path() / "missing" / "lock"); }).find("failed to open"),
            std::string::npos);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  struct rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const std::string error = error_of([&] { verify_local_asr_files(paths, model.plan); });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(error, "failed to open ASR model file " + paths.files()[0].string() + ": Too many open files");
}

TEST(AsrModelFilesTest, ProgressClampsAndTimeLeftEndsAtTheDeadline) {
  set_local_asr_progress(true, 400000000, std::string("old"));
  const auto progress = local_asr_progress();
  EXPECT_TRUE(progress.downloading);
  EXPECT_EQ(progress.downloaded_bytes, LOCAL_ASR_TOTAL_BYTES);
  EXPECT_EQ(progress.last_error, "old");
  set_local_asr_progress(false, 0, std::nullopt);

  const auto now = Deadline::Clock::now();
  EXPECT_EQ(error_of([&] { local_asr_timeout_error(Deadline::at(now), "doing x"); }),
            "local Whisper small timed out while doing x");
  EXPECT_GT(local_asr_timeout_error(Deadline::in(std::chrono::seconds(60)), "doing x"), std::chrono::seconds(50));
}

TEST(AsrModelFilesTest, InstallLockWaitsForTheHolder) {
  const TempDir tmp;
  const auto path = tmp.path() / ".lock";
  auto first = open_asr_install_lock(path);
  std::atomic<bool> second_has_it{false};
  std::thread other([&] {
    auto second = open_asr_install_lock(path);
    second_has_it = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_has_it);
  first.release();
  other.join();
  EXPECT_TRUE(second_has_it);
  const auto unusable = tmp.path() / "missing" / ".lock";
  EXPECT_EQ(error_of([&] { open_asr_install_lock(unusable); }),
            "failed to open ASR install lock " + unusable.string() + ": No such file or directory");
}

}  // namespace
}  // namespace norva::media::asr
