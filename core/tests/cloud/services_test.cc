#include "cloud/services.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/llm/provider.h"
#include "cloud/client.h"
#include "cloud/store.h"
#include "core/tests/cloud/cloud_test_env.h"
#include "runtime/remote_browser.h"
#include "testing/error_text.h"
#include "testing/fake_cloud_server.h"
#include "testing/fake_llm_server.h"
#include "util/stop.h"

namespace norva::cloud {
namespace {

using Json = nlohmann::json;

// Installs the cloud seams for one test and removes them afterwards.
struct InstalledCloudServices {
  InstalledCloudServices() { install_cloud_services(); }
  ~InstalledCloudServices() { uninstall_cloud_services(); }
};

TEST(CloudServices, HostedModelUsesTheSignedInAccount) {
  test::CloudEnv env;
  testing::ScopedEnv no_model("NORVA_MODEL");
  testing::FakeLlmServer server(testing::FakeLlmServer::Family::ChatCompletions);
  InstalledCloudServices installed;

  EXPECT_EQ(testing::error_of([] { llm::create_llm_provider(std::string("hosted"), std::nullopt, std::nullopt); }),
            std::string(kCloudNotConfigured));
  env.use_service(server.base_url() + "/");
  EXPECT_EQ(testing::error_of([] { llm::create_llm_provider(std::string("hosted"), std::nullopt, std::nullopt); }),
            "sign in to use Norva Agent");

  store_cloud_credentials({"device-1", "tok-9", "user-1", "", "", "active", false, false});
  server.push_json(Json::parse(R"({"choices":[{"finish_reason":"stop","message":{"content":"hi"}}]})"));
  auto provider = llm::create_llm_provider(std::string("hosted"), std::nullopt, std::nullopt);
  provider->complete("", {llm::ChatMessage::user("hello")}, {}, 64, {});
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.path, "/v1/llm/chat/completions");
  EXPECT_EQ(request.header("authorization"), "Bearer tok-9");
}

TEST(CloudServices, TheLeaseTakesTheAddressAndTokenFromTheAccount) {
  test::CloudEnv env;
  testing::FakeCloudServer cloud;
  InstalledCloudServices installed;
  EXPECT_EQ(testing::error_of([] { runtime::remote_browser_base_url(); }), std::string(kCloudNotConfigured));
  EXPECT_FALSE(browser_cloud_token());

  env.use_service(cloud.base_url() + "//");
  store_cloud_credentials({"device-1", " tok-5 ", "", "", "", "active", false, false});
  ASSERT_EQ(runtime::remote_browser_base_url(), cloud.base_url());
  const runtime::RemoteBrowserClient client(runtime::remote_browser_base_url(), browser_cloud_token);
  client.lease(kNoStop);
  EXPECT_EQ(cloud.requests_to("/v1/browser/sessions").at(0).authorization, "Bearer tok-5");
}

}  // namespace
}  // namespace norva::cloud
