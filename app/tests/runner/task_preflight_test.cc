#include "runner/task_preflight.h"

#include <limits>

#include <gtest/gtest.h>

#include "cloud/store.h"
#include "testing/error_text.h"
#include "testing/test_env.h"

namespace norva::runner {
namespace {

// The hosted provider's preflight follows the cloud: not configured, signed
// out, signed in.
TEST(TaskPreflightTest, HostedProviderNeedsAConfiguredServiceAndASignIn) {
  testing::TempHome home;
  testing::ScopedEnv no_cloud("NORVA_CLOUD_BASE_URL");
  EXPECT_EQ(testing::error_of([] { task_preflight("norva", std::nullopt); }),
            R"({"code":"preflight_auth","detail":"norva cloud service is not configured"})");

  testing::ScopedEnv cloud("NORVA_CLOUD_BASE_URL", "http://127.0.0.1:9");
  EXPECT_EQ(testing::error_of([] { task_preflight("norva", std::nullopt); }),
            R"({"code":"preflight_auth","detail":"sign in before using Norva Agent"})");

  cloud::store_cloud_credentials(
      {.device_id = "d1", .device_token = "token-1", .user_id = "u1", .status = "active"});
  EXPECT_NO_THROW(task_preflight("norva", std::nullopt));
}

TEST(TaskPreflightTest, OwnKeyProviderWithoutKeyIsAModelConfigError) {
  testing::TempHome home;
  testing::ScopedEnv no_key("ANTHROPIC_API_KEY");
  const std::string error = testing::error_of([] { task_preflight("anthropic", std::nullopt); });
  EXPECT_TRUE(error.starts_with(R"({"code":"preflight_model_config","detail":"missing API key for )")) << error;
}

// A disk without room for a run's start refuses the start, naming the runs
// folder; a folder not made yet is judged by the nearest one that is.
TEST(TaskPreflightTest, ADiskWithoutRoomForARunsStartRefusesIt) {
  testing::TempHome home;
  const auto runs = home.home() / "runs";
  testing::ScopedEnv runs_dir("NORVA_RUNS_DIR", runs.string());
  const std::string refusal = R"({"code":"preflight_disk_full","detail":")" + runs.string() + R"("})";
  for (const auto& folder : {home.home(), runs / "not" / "made" / "yet"}) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(testing::error_of([&] { check_run_disk_space(folder, std::numeric_limits<std::uintmax_t>::max()); }),
              refusal);
    EXPECT_NO_THROW(check_run_disk_space(folder, 0));
  }
  EXPECT_NO_THROW(check_run_disk_space(home.home()));  // the test machine has a megabyte to spare
}

}  // namespace
}  // namespace norva::runner
