#include "cloud/client.h"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/sms.h"
#include "cloud/store.h"
#include "core/tests/cloud/cloud_test_env.h"
#include "telemetry/desktop_telemetry.h"
#include "testing/error_text.h"
#include "util/error.h"

namespace norva::cloud {
namespace {

using ::testing::HasSubstr;

TEST(CloudBaseUrl, ResolvesFromEnvironmentThenConfiguration) {
  ASSERT_EQ(legacy_cloud_base_url(), "http://203.0.113.10");
  ASSERT_EQ(built_in_cloud_base_url(), "") << "this build names no service";
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> config;  // file content
    std::optional<std::string> expected;
    std::optional<std::string> config_after;  // file content afterwards; nullopt: unchanged
  };
  const std::string legacy_config = R"({"cloud":{"base_url":"http://203.0.113.10/"}})";
  const Case cases[] = {
      {"  http://a.example/api//  ", std::nullopt, "http://a.example/api", std::nullopt},
      {" /// ", R"({"cloud":{"base_url":" https://cfg.example/ "}})", "https://cfg.example", std::nullopt},
      // The legacy address in the environment is replaced in memory only.
      {"http://203.0.113.10", legacy_config, std::nullopt, std::nullopt},
      // In the configuration it is replaced in the file, once.
      {std::nullopt, legacy_config, std::nullopt, "{}"},
      {std::nullopt, R"({"cloud":{"base_url":"HTTP://203.0.113.10"}})", "HTTP://203.0.113.10", std::nullopt},
      // A configuration that cannot be loaded gives no address.
      {std::nullopt, "{not json", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<no env>") + " | " + c.config.value_or("<no config>"));
    test::CloudEnv env;
    std::optional<testing::ScopedEnv> variable;
    if (c.env) variable.emplace("NORVA_CLOUD_BASE_URL", *c.env);
    if (c.config) test::CloudEnv::write(env.config_path(), *c.config);
    EXPECT_EQ(cloud_base_url(), c.expected);
    EXPECT_EQ(cloud_base_url(), c.expected) << "a second call agrees";
    const auto after = test::CloudEnv::read(env.config_path());
    if (c.config_after) {
      ASSERT_TRUE(after);
      EXPECT_EQ(nlohmann::json::parse(*after), nlohmann::json::parse(*c.config_after));
    } else {
      EXPECT_EQ(after, c.config);
    }
  }
}

TEST(CloudBaseUrl, WithoutAnAddressEveryOperationFailsAtOnce) {
  test::CloudEnv env;
  CloudCredentials record{"device-1", "token-1", "user-1", "+8613800138000", "", "active", false, false};
  store_cloud_credentials(record);
  const telemetry::DesktopTelemetry telemetry;
  const std::string expected(kCloudNotConfigured);
  EXPECT_EQ(testing::error_of([&] { auth_sms_send("13800138000", telemetry); }), expected);
  EXPECT_EQ(testing::error_of([&] { auth_sms_verify("c", "13800138000", "123456", telemetry); }), expected);
  EXPECT_EQ(testing::error_of([&] { authorized_cloud_request("GET", "/v1/x"); }), expected);
  // Signed out and the cloud marked unavailable, although a record is stored.
  EXPECT_FALSE(auth_session().logged_in);
  EXPECT_EQ(auth_session_json().dump(),
            R"({"logged_in":false,"user_id":"","phone":"","email":"","device_id":"","status":"","cloud_available":false})");
  EXPECT_TRUE(CloudAccount::load().logged_in);
}

TEST(CloudRequests, AuthorizedRequestNeedsAUsableRecord) {
  test::CloudEnv env;
  env.use_service("http://127.0.0.1:9/");
  EXPECT_EQ(testing::error_of([] { authorized_cloud_request("GET", "/v1/x"); }), "sign in to use Norva Agent");
  store_cloud_credentials({"device-1", "   ", "user-1", "", "", "active", false, false});
  EXPECT_EQ(testing::error_of([] { authorized_cloud_request("GET", "/v1/x"); }), "sign in to use Norva Agent");
  store_cloud_credentials({"device-1", " tok ", "user-1", "", "", "active", false, false});
  const CloudRequest request = authorized_cloud_request("GET", "/v1/x");
  EXPECT_EQ(request.request.url, "http://127.0.0.1:9/v1/x");
  EXPECT_THAT(request.request.headers, ::testing::Contains(std::pair<std::string, std::string>(
                                           "Authorization", "Bearer  tok ")))
      << "the stored token is sent as stored";
  CloudRequest other = cloud_http_client().request("POST", "http://127.0.0.1:9/y");
  with_bearer_token(other, "  tok\t");
  EXPECT_THAT(other.request.headers,
              ::testing::Contains(std::pair<std::string, std::string>("Authorization", "Bearer tok")));
}

TEST(CloudRequests, ReplyCheckNamesTheOperationAndDecodesTheBody) {
  struct Case {
    long status;
    std::string content_type;
    std::string body;
    std::string expected;  // empty: passes
  };
  const Case cases[] = {
      {204, "", "", ""},
      {200, "application/json", "{}", ""},
      {404, "application/json", R"({"error":"no such device"})",
       R"(logout failed (404 Not Found): {"error":"no such device"})"},
      {429, "text/plain", "slow down", "logout failed (429 Too Many Requests): slow down"},
      {599, "", "x", "logout failed (599 <unknown status code>): x"},
      // 你好 in GBK.
      {500, "text/plain; charset=\"GBK\"", "\xC4\xE3\xBA\xC3", "logout failed (500 Internal Server Error): 你好"},
      {400, "text/plain", std::string("\xFF\xFE" "h\0i\0", 6), "logout failed (400 Bad Request): hi"},
      {400, "text/plain; charset=nonsense", "ok\xFF", "logout failed (400 Bad Request): ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    http::Response response;
    response.status = c.status;
    if (!c.content_type.empty()) response.headers.emplace_back("content-type", c.content_type);
    response.body = c.body;
    if (c.expected.empty()) {
      EXPECT_EQ(&check_cloud_response(response, "logout"), &response);
    } else {
      EXPECT_EQ(testing::error_of([&] { check_cloud_response(response, "logout"); }), c.expected);
    }
  }
}

}  // namespace
}  // namespace norva::cloud
