#include "runtime/remote_browser.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_cloud_server.h"
#include "testing/test_env.h"
#include "util/config.h"
#include "util/error.h"
#include "util/stop.h"

namespace norva::runtime {
namespace {

using ::testing::HasSubstr;

TEST(RemoteBrowserClient, LeasesAndReleasesASession) {
  testing::FakeCloudServer cloud;
  cloud.set_browser_ws_url("ws://127.0.0.1:9/devtools/browser/abc");
  cloud.set_lease_timeout_seconds(900);
  RemoteBrowserClient client(cloud.base_url() + "/", [] { return std::optional<std::string>("tok-1"); });

  const RemoteBrowserLease lease = client.lease(kNoStop);
  EXPECT_EQ(lease.ws_url, "ws://127.0.0.1:9/devtools/browser/abc");
  EXPECT_EQ(lease.timeout_seconds, 900u);
  EXPECT_EQ(lease.remaining_seconds(lease.leased_at + std::chrono::seconds(100)), 800u);
  EXPECT_EQ(lease.remaining_seconds(lease.leased_at + std::chrono::seconds(1000)), 0u);
  EXPECT_TRUE(lease.expired(lease.leased_at + std::chrono::seconds(900)));
  EXPECT_EQ(cloud.active_sessions().size(), 1u);

  EXPECT_EQ(client.release(lease.session_id), ReleaseOutcome::kReleased);
  EXPECT_TRUE(cloud.active_sessions().empty());
  // A session the service already reaped counts as released.
  EXPECT_EQ(client.release(lease.session_id), ReleaseOutcome::kReleased);

  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/browser/sessions");
  EXPECT_EQ(requests[0].authorization, "Bearer tok-1");
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].path, "/v1/browser/sessions/" + lease.session_id);
}

TEST(RemoteBrowserClient, RefusedLeasesAndSlowReleasesAreReported) {
  testing::FakeCloudServer cloud;
  RemoteBrowserClient client(cloud.base_url());
  cloud.fail_leases_with(402, "no browser minutes left");
  try {
    client.lease(kNoStop);
    ADD_FAILURE() << "lease granted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "remote browser lease failed: HTTP 402: no browser minutes left");
  }
  EXPECT_FALSE(cloud.requests().at(0).authorization.has_value());

  cloud.fail_leases_with(0, "");
  cloud.set_browser_ws_url("http://not-a-websocket");
  EXPECT_THROW(
      {
        try {
          client.lease(kNoStop);
        } catch (const Error& e) {
          EXPECT_THAT(e.what(), HasSubstr("ws_url"));
          throw;
        }
      },
      Error);

  cloud.delay_releases(std::chrono::milliseconds(1500));
  EXPECT_EQ(client.release("rb-1", std::chrono::milliseconds(200)), ReleaseOutcome::kTimedOut);
  // An id that would change the request path is never sent.
  EXPECT_EQ(client.release("../admin"), ReleaseOutcome::kFailed);
  EXPECT_TRUE(cloud.wait_for_releases(1, std::chrono::seconds(10)));
}

TEST(RemoteBrowserClient, BaseUrlFromEnvironmentThenConfiguration) {
  testing::TempHome home;
  {
    testing::ScopedEnv unset("NORVA_CLOUD_BASE_URL");
    EXPECT_THROW(remote_browser_base_url(), Error);
    config_set_value("cloud.base_url", "https://cloud.example/");
    EXPECT_EQ(remote_browser_base_url(), "https://cloud.example");
  }
  testing::ScopedEnv env("NORVA_CLOUD_BASE_URL", " http://127.0.0.1:5/// ");
  EXPECT_EQ(remote_browser_base_url(), "http://127.0.0.1:5");
}

}  // namespace
}  // namespace norva::runtime
