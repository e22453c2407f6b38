#include "runner/task_preflight.h"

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

}  // namespace
}  // namespace norva::runner
