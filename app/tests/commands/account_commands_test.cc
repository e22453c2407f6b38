#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "testing/fake_cloud_server.h"
#include "testing/norva_app.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/url.h"

namespace norva::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json account_body(const testing::NorvaApp::Reply& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  return reply.json();
}

std::string error_text(const testing::NorvaApp::Reply& reply) {
  EXPECT_NE(reply.status, 200) << reply.body;
  return reply.json().get<std::string>();
}

json signed_out(bool cloud_available) {
  return json{{"logged_in", false},
              {"user_id", ""},
              {"phone", ""},
              {"email", ""},
              {"device_id", ""},
              {"status", ""},
              {"cloud_available", cloud_available}};
}

// A home whose auth.json holds a complete cloud sign-in beside a provider key.
void store_account_sign_in(const std::filesystem::path& home) {
  fs::write_file_atomic(home / ".norva" / "auth.json", json{{"kimi", {{"api_key", "sk-kimi-0123456789"}}},
                                                            {"norva_pro",
                                                             {{"user_id", "user-7"},
                                                              {"device_id", "device-7"},
                                                              {"device_token", "stored-token"},
                                                              {"phone", "+8613900000000"},
                                                              {"status", "active"}}}}
                                                           .dump());
}

// The telemetry events of one name written by the app under `home`, waited for.
std::vector<json> account_events_named(const std::filesystem::path& home, const std::string& name, std::size_t count) {
  const auto file = home / ".norva" / "app" / "telemetry" / "events.jsonl";
  std::vector<json> found;
  for (int i = 0; i < 150; ++i) {
    found.clear();
    const std::string text = fs::read_file_if_exists(file).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      const json event = json::parse(text.substr(start, end - start), nullptr, false);
      if (event.is_object() && event.value("event", "") == name) found.push_back(event);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (found.size() >= count) break;
    std::this_thread::sleep_for(100ms);
  }
  return found;
}

TEST(AccountCommandsTest, SmsSignInSessionAndLogoutOnTheCloudService) {
  testing::FakeCloudServer cloud;
  testing::TempDir home;
  testing::NorvaApp app(testing::NorvaApp::Options{
      .env = {{"NORVA_CLOUD_BASE_URL", cloud.base_url()}, {"NORVA_TELEMETRY", "on"}}, .home = home.path()});
  EXPECT_EQ(account_body(app.invoke("auth_session")), signed_out(true));

  // The phone goes out as typed, only trimmed.
  const json challenge = account_body(app.invoke("auth_sms_send", {{"phone", "  +86 138-0000-0000 "}}));
  EXPECT_EQ(challenge,
            (json{{"challenge_id", "challenge-1"}, {"expires_in_seconds", 300}, {"retry_after_seconds", 60}}));
  auto sent = cloud.requests_to("/v1/auth/sms/send");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body), (json{{"phone", "+86 138-0000-0000"}}));
  EXPECT_FALSE(sent[0].authorization);

  // A rejected code is the service's answer, and nothing is stored.
  cloud.push_reply("POST", "/v1/auth/sms/verify", {400, R"({"message":"invalid sms code"})"});
  EXPECT_EQ(error_text(app.invoke("auth_sms_verify",
                                  {{"challengeId", "challenge-1"}, {"phone", "13800000000"}, {"code", "000000"}})),
            R"(SMS verification failed (400 Bad Request): {"message":"invalid sms code"})");
  EXPECT_EQ(account_body(app.invoke("auth_session")), signed_out(true));
  // A number that is not a mainland one never reaches the service.
  EXPECT_EQ(error_text(app.invoke("auth_sms_verify",
                                  {{"challengeId", "challenge-1"}, {"phone", "1380000000"}, {"code", "123456"}})),
            "invalid mainland China phone number");
  EXPECT_EQ(cloud.requests_to("/v1/auth/sms/verify").size(), 1u);

  const json account = account_body(app.invoke(
      "auth_sms_verify", {{"challengeId", " challenge-1 "}, {"phone", "(138) 0000 0000"}, {"code", " 123456 "}}));
  EXPECT_EQ(account, (json{{"logged_in", true},
                           {"user_id", "user-1"},
                           {"phone", "+8613800000000"},
                           {"email", ""},
                           {"device_id", "device-1"},
                           {"status", "active"},
                           {"cloud_available", true}}));
  const auto verified = cloud.requests_to("/v1/auth/sms/verify");
  ASSERT_EQ(verified.size(), 2u);
  const json body = json::parse(verified[1].body);
  EXPECT_EQ(body["challenge_id"], "challenge-1");
  EXPECT_EQ(body["phone"], "+8613800000000");
  EXPECT_EQ(body["code"], "123456");
  EXPECT_EQ(body["label"], "desktop");
  EXPECT_EQ(body["install_id"], json::parse(*fs::read_file_if_exists(home.path() / ".norva" / "telemetry" /
                                                                     "identity.json"))["install_id"]);
  EXPECT_EQ(body.size(), 6u) << body;
  EXPECT_EQ(account_body(app.invoke("auth_session")), account);

  // Sign-out tells the service with the device token, then forgets the account.
  EXPECT_EQ(app.invoke("auth_logout").body, "null");
  const auto logouts = cloud.requests_to("/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].authorization, "Bearer dev-token-1");
  EXPECT_EQ(account_body(app.invoke("auth_session")), signed_out(true));
  // Signed out, a sign-out asks nothing of the service.
  EXPECT_EQ(app.invoke("auth_logout").body, "null");
  EXPECT_EQ(cloud.requests_to("/v1/auth/logout").size(), 1u);

  // Each event names the account it concerns and its outcome.
  const auto sms = account_events_named(home.path(), "norva_auth_sms_requested", 1);
  const auto logins = account_events_named(home.path(), "norva_auth_login", 3);
  const auto logout_events = account_events_named(home.path(), "norva_auth_logout", 2);
  ASSERT_EQ(sms.size(), 1u);
  ASSERT_EQ(logins.size(), 3u);
  ASSERT_EQ(logout_events.size(), 2u);
  struct Expected {
    json properties;
    std::vector<std::string> keys;
  };
  const Expected expected[] = {
      {sms[0]["properties"], {"account_phone", "+86 138-0000-0000", "outcome", "completed"}},
      {logins[0]["properties"], {"account_phone", "13800000000", "outcome", "failed"}},
      {logins[1]["properties"],
       {"account_phone", "1380000000", "outcome", "failed", "error", "invalid mainland China phone number"}},
      {logins[2]["properties"],
       {"account_phone", "+8613800000000", "account_device_id", "device-1", "outcome", "completed"}},
      {logout_events[0]["properties"], {"account_phone", "+8613800000000", "outcome", "completed"}},
      {logout_events[1]["properties"], {"account_phone", "", "outcome", "completed"}},
  };
  for (const auto& [properties, keys] : expected) {
    for (std::size_t i = 0; i + 1 < keys.size(); i += 2) EXPECT_EQ(properties[keys[i]], keys[i + 1]) << properties;
  }
}

TEST(AccountCommandsTest, ARefusedLogoutStillSignsOutLocally) {
  testing::FakeCloudServer cloud;
  testing::TempDir home;
  store_account_sign_in(home.path());
  testing::NorvaApp app(
      testing::NorvaApp::Options{.env = {{"NORVA_CLOUD_BASE_URL", cloud.base_url()}}, .home = home.path()});
  EXPECT_EQ(account_body(app.invoke("auth_session"))["user_id"], "user-7");

  cloud.push_reply("POST", "/v1/auth/logout", {401, "device token expired", "text/plain"});
  EXPECT_EQ(error_text(app.invoke("auth_logout")), "logout failed (401 Unauthorized): device token expired");
  const auto logouts = cloud.requests_to("/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].authorization, "Bearer stored-token");
  EXPECT_EQ(account_body(app.invoke("auth_session")), signed_out(true));
  // Only the account left auth.json: the provider key stays.
  const json stored = json::parse(*fs::read_file_if_exists(home.path() / ".norva" / "auth.json"));
  EXPECT_FALSE(stored.contains("norva_pro")) << stored;
  EXPECT_EQ(stored["kimi"]["api_key"], "sk-kimi-0123456789");
}

TEST(AccountCommandsTest, WithoutACloudServiceTheAccountCommandsSayWhy) {
  testing::TempDir home;
  store_account_sign_in(home.path());
  testing::NorvaApp app(testing::NorvaApp::Options{.home = home.path()});
  EXPECT_EQ(account_body(app.invoke("auth_session")), signed_out(false));
  const std::string not_configured = "norva cloud service is not configured";
  EXPECT_EQ(error_text(app.invoke("auth_sms_send", {{"phone", "13800000000"}})), not_configured);
  EXPECT_EQ(
      error_text(app.invoke("auth_sms_verify", {{"challengeId", "c"}, {"phone", "13800000000"}, {"code", "123456"}})),
      not_configured);
  // Twice: a failed Google sign-in leaves no sign-in running behind it.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(error_text(app.invoke("auth_google_login", {{"link", false}})), not_configured);
  }
  EXPECT_EQ(app.invoke("auth_google_cancel").body, "null");
  // Sign-out still forgets a stored account.
  EXPECT_EQ(app.invoke("auth_logout").body, "null");
  const json stored = json::parse(*fs::read_file_if_exists(home.path() / ".norva" / "auth.json"));
  EXPECT_FALSE(stored.contains("norva_pro")) << stored;
}

// A stand-in for the desktop's URL opener that writes each address it gets
// to a log and ends with `exit_code`.
class FakeUrlOpener {
 public:
  explicit FakeUrlOpener(int exit_code = 0) {
    const auto script = dir_.path() / "xdg-open";
    fs::write_file_atomic(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log_path().string() + "'\nexit " +
                                      std::to_string(exit_code) + "\n");
    ::chmod(script.c_str(), 0755);
  }
  std::string path_list() const { return dir_.path().string() + ":/usr/bin:/bin"; }
  std::filesystem::path log_path() const { return dir_.path() / "opened.log"; }
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    const std::string text = fs::read_file_if_exists(log_path()).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }

 private:
  testing::TempDir dir_;
};

// The value of one query parameter of an address.
std::string google_query_param(const std::string& address, const std::string& name) {
  const auto query = address.find('?');
  std::size_t start = query == std::string::npos ? address.size() : query + 1;
  while (start < address.size()) {
    const auto end = address.find('&', start);
    const std::string pair = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto equals = pair.find('=');
    if (url::form_decode(pair.substr(0, equals)) == name) return url::form_decode(pair.substr(equals + 1));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

TEST(AccountCommandsTest, GoogleSignInRunsOnceAtATimeAndCanBeCancelled) {
  testing::FakeCloudServer cloud;
  cloud.set_login("user-g", "", "someone@example.test");
  FakeUrlOpener opener;
  testing::TempDir home;
  testing::NorvaApp app(testing::NorvaApp::Options{
      .env = {{"NORVA_CLOUD_BASE_URL", cloud.base_url()}, {"PATH", opener.path_list()}, {"NORVA_TELEMETRY", "on"}},
      .home = home.path()});
  testing::EventStreamReader events(app);
  ASSERT_TRUE(events.wait_connected(10s));

  // Nothing running: a cancel changes nothing.
  EXPECT_EQ(app.invoke("auth_google_cancel").body, "null");

  auto first = std::async(std::launch::async, [&] { return app.invoke("auth_google_login", {{"link", false}}); });
  ASSERT_EQ(events.wait_for("auth-google-browser-opened", 1, 30s).size(), 1u);
  EXPECT_EQ(events.wait_for("auth-google-browser-opened", 1, 0ms)[0].data, "null");
  ASSERT_EQ(opener.opened().size(), 1u);
  EXPECT_TRUE(opener.opened()[0].starts_with("https://")) << opener.opened()[0];
  EXPECT_EQ(google_query_param(opener.opened()[0], "client_id"), "norva-test-client");

  EXPECT_EQ(error_text(app.invoke("auth_google_login", {{"link", false}})), "Google login already in progress");
  EXPECT_EQ(app.invoke("auth_google_cancel").body, "null");
  EXPECT_EQ(error_text(first.get()), "Google login cancelled");
  EXPECT_TRUE(cloud.requests_to("/v1/auth/google/verify").empty());

  // The next sign-in is accepted and completes through the loopback redirect.
  auto second = std::async(std::launch::async, [&] { return app.invoke("auth_google_login", {{"link", false}}); });
  ASSERT_EQ(events.wait_for("auth-google-browser-opened", 2, 30s).size(), 2u);
  ASSERT_EQ(opener.opened().size(), 2u);
  const std::string address = opener.opened()[1];
  cloud.expect_google_code("code-1", google_query_param(address, "code_challenge"));
  const std::string redirect = google_query_param(address, "redirect_uri");
  ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  const auto port_end = redirect.find('/', 17);
  httplib::Client browser("127.0.0.1", std::stoi(redirect.substr(17, port_end - 17)));
  const auto callback =
      browser.Get(redirect.substr(port_end) + "?code=code-1&state=" + google_query_param(address, "state"));
  ASSERT_TRUE(callback);
  EXPECT_EQ(callback->status, 200);

  const json account = account_body(second.get());
  EXPECT_EQ(account["logged_in"], true);
  EXPECT_EQ(account["user_id"], "user-g");
  EXPECT_EQ(account["email"], "someone@example.test");
  EXPECT_EQ(account_body(app.invoke("auth_session")), account);

  const auto logins = account_events_named(home.path(), "norva_auth_login", 2);
  ASSERT_EQ(logins.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const json& properties = logins[i]["properties"];
    EXPECT_EQ(properties["method"], "google") << properties;
    EXPECT_EQ(properties["link"], false) << properties;
    EXPECT_EQ(properties["outcome"], i == 0 ? "failed" : "completed") << properties;
    EXPECT_FALSE(properties.contains("error")) << properties;
  }
}

TEST(AccountCommandsTest, GoogleSignInEndsWhenTheBrowserCannotBeOpened) {
  testing::FakeCloudServer cloud;
  FakeUrlOpener opener(/*exit_code=*/3);
  testing::NorvaApp app(
      testing::NorvaApp::Options{.env = {{"NORVA_CLOUD_BASE_URL", cloud.base_url()}, {"PATH", opener.path_list()}}});
  testing::EventStreamReader events(app);
  ASSERT_TRUE(events.wait_connected(10s));
  EXPECT_EQ(error_text(app.invoke("auth_google_login", {{"link", false}})), "failed to open Google login browser");
  EXPECT_EQ(opener.opened().size(), 1u);
  // Linking needs an account first.
  EXPECT_EQ(error_text(app.invoke("auth_google_login", {{"link", true}})), "sign in before linking Google");
  EXPECT_TRUE(events.wait_for("auth-google-browser-opened", 1, 500ms).empty());
}

}  // namespace
}  // namespace norva::commands
