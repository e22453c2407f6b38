#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "cdp/raw_cdp_client.h"
#include "cloud/google.h"
#include "cloud/store.h"
#include "core/tests/cloud/cloud_test_env.h"
#include "testing/chromium.h"
#include "testing/fake_cloud_server.h"
#include "testing/fixture_server.h"
#include "util/config.h"
#include "util/stop.h"

namespace norva::cloud {
namespace {

// Google's authorisation endpoint played by the HTTPS fixture server: it
// checks the nine parameters, tells the fake cloud which code and challenge to
// accept, and redirects the browser back with the code and the state.
TEST(GoogleBrowserSignIn, RoundTripThroughChromiumStoresTheAccount) {
  NORVA_REQUIRE_CHROMIUM();
  test::CloudEnv env;
  testing::FakeCloudServer cloud;
  env.use_service(cloud.base_url());
  testing::FixtureServer google(testing::Tls::Yes);
  std::atomic<int> authorisations{0};
  std::string state;
  std::string nonce;
  google.route("GET", "/o/oauth2/v2/auth", [&](const httplib::Request& req, httplib::Response& res) {
    const char* names[] = {"client_id", "redirect_uri", "response_type", "scope", "state", "nonce",
                           "code_challenge", "code_challenge_method", "prompt"};
    bool ok = req.params.size() == 9;
    for (const char* name : names) ok = ok && req.has_param(name);
    ok = ok && req.get_param_value("client_id") == "norva-test-client" &&
         req.get_param_value("response_type") == "code" && req.get_param_value("scope") == "openid email" &&
         req.get_param_value("code_challenge_method") == "S256" && req.get_param_value("prompt") == "select_account" &&
         req.get_param_value("redirect_uri").starts_with("http://127.0.0.1:");
    if (!ok) {
      res.status = 400;
      return;
    }
    ++authorisations;
    state = req.get_param_value("state");
    nonce = req.get_param_value("nonce");
    cloud.expect_google_code("code/one two", req.get_param_value("code_challenge"));
    res.status = 302;
    res.set_header("Location", req.get_param_value("redirect_uri") + "?code=code%2Fone+two&state=" +
                                   req.get_param_value("state") + "&scope=email");
  });

  testing::ChromiumBrowser browser(testing::ChromiumOptions{
      .extra_args = {"--host-resolver-rules=MAP accounts.google.com:443 127.0.0.1:" + std::to_string(google.port()) +
                     ", MAP * 127.0.0.1"}});
  auto client = cdp::RawCdpClient::connect(browser.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  auto open_in_chromium = [&](const std::string& address) {
    client.call("Target.createTarget", {{"url", address}}, kNoStop);
  };
  test::StderrCapture logs;
  const CloudAccount account = google_sign_in(open_in_chromium, false, kNoStop);
  const std::string logged = logs.finish();
  EXPECT_EQ(authorisations.load(), 1);
  EXPECT_TRUE(account.logged_in);
  EXPECT_EQ(account.user_id, "user-1");
  EXPECT_EQ(account.phone, "");
  EXPECT_EQ(load_cloud_credentials()->device_token, "dev-token-1");
  EXPECT_EQ(NorvaConfig::load().cloud_base_url, cloud.base_url());
  const auto verify = cloud.requests_to("/v1/auth/google/verify");
  ASSERT_EQ(verify.size(), 1u);
  const auto body = nlohmann::json::parse(verify[0].body);
  EXPECT_EQ(body["code"], "code/one two");
  EXPECT_EQ(body["label"], "desktop");
  EXPECT_EQ(body["app_version"], "0.6.6");
  EXPECT_FALSE(verify[0].authorization);
  // No log line carries a secret of the exchange.
  ASSERT_EQ(state.size(), 64u);
  for (const std::string& secret : {state, nonce, body["code_verifier"].get<std::string>(), std::string("code/one"),
                                   std::string("code%2Fone"), std::string("dev-token-1")}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace norva::cloud
