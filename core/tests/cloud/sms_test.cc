#include "cloud/sms.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/client.h"
#include "cloud/store.h"
#include "core/tests/cloud/cloud_test_env.h"
#include "telemetry/desktop_telemetry.h"
#include "testing/error_text.h"
#include "testing/fake_cloud_server.h"
#include "util/config.h"

namespace norva::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

TEST(SmsSignIn, PhoneNumbersAreNormalised) {
  const std::string expected = "+8613812345678";
  for (const std::string valid : {"  138 1234 5678 ", "+86 (138) 1234-5678", "8613812345678", "86-138-1234-5678"}) {
    EXPECT_EQ(normalize_cn_phone(valid), expected) << valid;
  }
  for (const std::string invalid : {"12812345678", "1381234567", "+8513812345678", "138.1234.5678",
                                    "１３８１２３４５６７８", "", "+86"}) {
    EXPECT_EQ(testing::error_of([&] { normalize_cn_phone(invalid); }), "invalid mainland China phone number")
        << invalid;
  }
}

class SmsFlows : public ::testing::Test {
 protected:
  SmsFlows() { env_.use_service(cloud_.base_url() + "/"); }
  test::CloudEnv env_;
  testing::FakeCloudServer cloud_;
  telemetry::DesktopTelemetry telemetry_;
};

TEST_F(SmsFlows, SendAndVerifyStoreTheAccount) {
  test::StderrCapture logs;
  const SmsChallengeResponse challenge = auth_sms_send("  138 1234 5678 ", telemetry_);
  EXPECT_EQ(challenge.to_json(),
            Json::parse(R"({"challenge_id":"challenge-1","expires_in_seconds":300,"retry_after_seconds":60})"));
  ASSERT_EQ(cloud_.requests_to("/v1/auth/sms/send").size(), 1u);
  EXPECT_EQ(Json::parse(cloud_.requests_to("/v1/auth/sms/send")[0].body), Json::parse(R"({"phone":"138 1234 5678"})"))
      << "the phone as typed, trimmed";

  const CloudAccount account = auth_sms_verify(" challenge-1 ", "138-1234-5678", " 123456 ", telemetry_);
  EXPECT_TRUE(account.logged_in);
  EXPECT_EQ(account.user_id, "user-1");
  EXPECT_EQ(account.phone, "+8613812345678") << "the submitted number when the reply has none";
  const auto verify = cloud_.requests_to("/v1/auth/sms/verify");
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_FALSE(verify[0].authorization);
  const Json body = Json::parse(verify[0].body);
  const Json identity = Json::parse(*test::CloudEnv::read(env_.home() / ".norva/telemetry/identity.json"));
  EXPECT_EQ(body, (Json{{"challenge_id", "challenge-1"},
                        {"phone", "+8613812345678"},
                        {"code", "123456"},
                        {"install_id", identity["install_id"]},
                        {"app_version", "0.6.6"},
                        {"label", "desktop"}}));
  EXPECT_EQ(load_cloud_credentials()->device_token, "dev-token-1");
  EXPECT_EQ(NorvaConfig::load().cloud_base_url, cloud_.base_url()) << "the address used is remembered";
  EXPECT_EQ(auth_session_json()["cloud_available"], true);
  auth_logout(telemetry_);
  const std::string logged = logs.finish();
  for (const std::string secret : {"dev-token-1", "123456", "challenge-1"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
}

TEST_F(SmsFlows, HostedFlagsSurviveOnlyASameUserSignIn) {
  cloud_.set_login("user-1", "+8613900000000", "a@example.com");
  auth_sms_verify("c", "13812345678", "1", telemetry_);
  ASSERT_TRUE(apply_hosted_llm_default());
  auth_sms_verify("c", "13812345678", "1", telemetry_);
  EXPECT_TRUE(hosted_llm_selected());
  EXPECT_EQ(CloudAccount::load().phone, "+8613900000000") << "the reply's own number wins";
  cloud_.set_login("user-2");
  auth_sms_verify("c", "13812345678", "1", telemetry_);
  EXPECT_FALSE(hosted_llm_selected());
  EXPECT_FALSE(load_cloud_credentials()->hosted_llm_default_applied);
}

TEST_F(SmsFlows, RejectedRepliesStoreNothing) {
  auth_sms_verify("c", "13812345678", "1", telemetry_);
  const auto before = test::CloudEnv::read(env_.auth_path());
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {200, R"({"user_id":"u","device_id":"d","status":"active"})", "missing field `device_token`"},
      {200, R"({"user_id":"u","device_id":"d","device_token":"t"})", "missing field `status`"},
      {200, R"({"user_id":"u","device_id":"d","device_token":" ","status":"active"})", "invalid login response"},
      {200, R"({"user_id":"u","device_id":"d","device_token":"t","status":"Active"})", "invalid login response"},
      {401, R"({"message":"wrong code"})", R"(SMS verification failed (401 Unauthorized): {"message":"wrong code"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    cloud_.push_reply("POST", "/v1/auth/sms/verify", {c.status, c.body});
    EXPECT_THAT(testing::error_of([&] { auth_sms_verify("c", "13812345678", "1", telemetry_); }),
                HasSubstr(c.error));
    EXPECT_EQ(test::CloudEnv::read(env_.auth_path()), before);
  }
  EXPECT_EQ(testing::error_of([&] { auth_sms_verify("c", "12812345678", "1", telemetry_); }),
            "invalid mainland China phone number");
  EXPECT_EQ(cloud_.requests_to("/v1/auth/sms/verify").size(), 6u) << "a bad number is refused before sending";
}

TEST_F(SmsFlows, LogoutClearsTheRecordEvenWhenTheServiceIsDown) {
  auth_sms_verify("c", "13812345678", "1", telemetry_);
  auth_logout(telemetry_);
  const auto logout = cloud_.requests_to("/v1/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].authorization, "Bearer dev-token-1");
  EXPECT_FALSE(auth_session().logged_in);

  auth_sms_verify("c", "13812345678", "1", telemetry_);
  cloud_.push_reply("POST", "/v1/auth/logout", {404, "gone", "text/plain"});
  EXPECT_EQ(testing::error_of([&] { auth_logout(telemetry_); }), "logout failed (404 Not Found): gone");
  EXPECT_FALSE(auth_session().logged_in);

  auth_sms_verify("c", "13812345678", "1", telemetry_);
  env_.use_service("http://127.0.0.1:1");
  EXPECT_THAT(testing::error_of([&] { auth_logout(telemetry_); }), StartsWith("failed to call logout endpoint: "));
  EXPECT_FALSE(auth_session().logged_in);
  EXPECT_FALSE(load_cloud_credentials());
  // Signed out already: nothing is sent.
  const auto sent = cloud_.requests().size();
  auth_logout(telemetry_);
  EXPECT_EQ(cloud_.requests().size(), sent);
}

TEST(SmsTelemetry, EachFlowRecordsItsOutcome) {
  test::CloudEnv env;
  testing::FakeCloudServer cloud;
  env.use_service(cloud.base_url());
  const auto app_dir = env.home() / "app";
  {
    auto telemetry = telemetry::DesktopTelemetry::open(app_dir, {.service_url = ""});
    auth_sms_send("13812345678", telemetry);
    cloud.push_reply("POST", "/v1/auth/sms/verify", {500, "boom"});
    EXPECT_THROW(auth_sms_verify("c", "13812345678", "1", telemetry), Error);
    auth_logout(telemetry);
  }
  std::vector<std::pair<std::string, Json>> events;
  std::istringstream lines(test::CloudEnv::read(app_dir / "telemetry/events.jsonl").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    const Json event = Json::parse(line);
    events.emplace_back(event.value("event", ""), event.value("properties", Json::object()));
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "norva_auth_sms_requested");
  EXPECT_EQ(events[0].second["outcome"], "completed");
  EXPECT_TRUE(events[0].second["error"].is_null());
  EXPECT_EQ(events[1].first, "norva_auth_login");
  EXPECT_EQ(events[1].second["outcome"], "failed");
  EXPECT_EQ(events[1].second["error"], "SMS verification failed (500 Internal Server Error): boom");
  EXPECT_EQ(events[2].first, "norva_auth_logout");
}

}  // namespace
}  // namespace norva::cloud
