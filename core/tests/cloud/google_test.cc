#include "cloud/google.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/store.h"
#include "core/tests/cloud/cloud_test_env.h"
#include "testing/error_text.h"
#include "testing/fake_cloud_server.h"
#include "util/http_client.h"
#include "util/stop.h"
#include "util/url.h"

namespace norva::cloud {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The query of the authorisation address, as name=value pairs in order.
std::vector<std::pair<std::string, std::string>> google_query_of(const std::string& address) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto query = address.substr(address.find('?') + 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    const auto end = std::min(query.find('&', start), query.size());
    const auto piece = query.substr(start, end - start);
    const auto eq = piece.find('=');
    pairs.emplace_back(piece.substr(0, eq), eq == std::string::npos ? "" : piece.substr(eq + 1));
    start = end + 1;
  }
  return pairs;
}

std::string google_param(const std::string& address, const std::string& name) {
  for (const auto& [key, value] : google_query_of(address)) {
    if (key == name) return value;
  }
  return {};
}

std::string google_decode(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

bool google_port_open(const std::string& redirect_uri) {
  try {
    http::perform({.url = redirect_uri, .timeout = 2s}, kNoStop);
    return true;
  } catch (const Error&) {
    return false;
  }
}

class GoogleSignIn : public ::testing::Test {
 protected:
  GoogleSignIn() { env_.use_service(cloud_.base_url()); }
  test::CloudEnv env_;
  testing::FakeCloudServer cloud_;
};

TEST_F(GoogleSignIn, TheCallbackIgnoresWhatIsNotTheRedirectUntilGoogleReportsAnError) {
  std::string redirect_uri;
  std::vector<std::pair<long, std::string>> pages;
  std::jthread visitor;
  auto open_browser = [&](const std::string& address) {
    EXPECT_THAT(address, StartsWith(std::string(google_auth_endpoint()) + "?client_id=norva-test-client&redirect_uri="));
    std::vector<std::string> names;
    for (const auto& [key, value] : google_query_of(address)) names.push_back(key);
    EXPECT_THAT(names, ::testing::ElementsAre("client_id", "redirect_uri", "response_type", "scope", "state", "nonce",
                                              "code_challenge", "code_challenge_method", "prompt"));
    EXPECT_EQ(google_param(address, "scope"), "openid+email");
    EXPECT_EQ(google_param(address, "code_challenge").size(), 43u);
    redirect_uri = google_decode(google_param(address, "redirect_uri"));
    const std::string state = google_param(address, "state");
    visitor = std::jthread([&pages, redirect_uri, state] {
      // A sender that stays silent holds the listener for at most 3 s; a
      // head over 8,192 bytes gets no reply. Both leave the attempt waiting.
      const auto port = static_cast<std::uint16_t>(std::stoi(redirect_uri.substr(17, redirect_uri.find('/', 17) - 17)));
      const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      EXPECT_THROW(http::perform({.url = redirect_uri + "?state=" + state + "&code=c1",
                                  .headers = {{"X-Pad", std::string(9'000, 'a')}},
                                  .timeout = 30s}, kNoStop),
                   Error);
      ::close(silent);
      for (const std::string& query : std::vector<std::string>{"", "?state=" + state + "&code=c1&state=" + state, "?state=wrong&code=c1",
                                      "?state=" + state + "&code=", "?state=" + state + "&code=c&code=d"}) {
        const auto reply = http::perform({.url = redirect_uri + query, .timeout = 30s}, kNoStop);
        pages.emplace_back(reply.status, reply.body);
      }
      const auto favicon = http::perform({.url = redirect_uri.substr(0, redirect_uri.find("/oauth")) + "/favicon.ico"}, kNoStop);
      pages.emplace_back(favicon.status, favicon.body);
      const auto cancelled = http::perform({.url = redirect_uri + "?error=access_denied&code=c1&state=" + state}, kNoStop);
      pages.emplace_back(cancelled.status, cancelled.body);
    });
  };
  EXPECT_EQ(testing::error_of([&] { google_sign_in(open_browser, false, kNoStop); }), "Google login cancelled");
  visitor.join();
  ASSERT_EQ(pages.size(), 7u);
  for (std::size_t i = 0; i + 1 < pages.size(); ++i) {
    EXPECT_EQ(pages[i].first, 400) << i;
    EXPECT_EQ(pages[i].second, "<!doctype html><html><meta charset=\"utf-8\"><title>norva</title><p>Invalid callback. "
                               "Return to norva and try again.</p></html>");
  }
  EXPECT_EQ(pages.back().first, 200);
  EXPECT_EQ(pages.back().second.size(), 114u);
  EXPECT_FALSE(google_port_open(redirect_uri));
  EXPECT_FALSE(load_cloud_credentials());
}

TEST_F(GoogleSignIn, ConfigurationAndLinkFailures) {
  auto never = [](const std::string&) { ADD_FAILURE() << "browser opened"; };
  for (int status : {404, 503}) {
    cloud_.push_reply("GET", "/v1/auth/google/config", {status, "{}"});
    EXPECT_EQ(testing::error_of([&] { google_sign_in(never, false, kNoStop); }), "Google login is not configured");
  }
  cloud_.push_reply("GET", "/v1/auth/google/config", {200, R"({"client_id":"  "})"});
  EXPECT_EQ(testing::error_of([&] { google_sign_in(never, false, kNoStop); }), "Google login is not configured");
  cloud_.push_reply("GET", "/v1/auth/google/config", {500, "oops", "text/plain"});
  EXPECT_EQ(testing::error_of([&] { google_sign_in(never, false, kNoStop); }),
            "Google login config failed (500 Internal Server Error): oops");

  const auto sent = cloud_.requests().size();
  store_cloud_credentials({"device-1", "tok", "", "", "", "active", false, false});
  EXPECT_EQ(testing::error_of([&] { google_sign_in(never, true, kNoStop); }), "sign in before linking Google");
  EXPECT_EQ(cloud_.requests().size(), sent) << "nothing is sent before the account check";
}

TEST_F(GoogleSignIn, CancelAndTimeoutCloseTheListener) {
  std::string redirect_uri;
  std::stop_source stop;
  auto cancel_after_open = [&](const std::string& address) {
    redirect_uri = google_decode(google_param(address, "redirect_uri"));
    stop.request_stop();
  };
  EXPECT_THROW(google_sign_in(cancel_after_open, false, stop.get_token()), Cancelled);
  EXPECT_FALSE(google_port_open(redirect_uri));

  auto remember = [&](const std::string& address) { redirect_uri = google_decode(google_param(address, "redirect_uri")); };
  EXPECT_EQ(testing::error_of([&] { google_login_timeout(remember, false, {}, 1s); }), "Google login timed out");
  EXPECT_FALSE(google_port_open(redirect_uri));
  EXPECT_FALSE(load_cloud_credentials());
}

TEST(GoogleHelpers, TokensAndParameters) {
  const std::string token = random_hex_token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, random_hex_token());
  // RFC 7636 appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const std::vector<std::pair<std::string, std::string>> pairs = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
  EXPECT_EQ(google_callback_param(pairs, "b"), "2");
  EXPECT_FALSE(google_callback_param(pairs, "a"));
  EXPECT_FALSE(google_callback_param(pairs, "c"));
}

}  // namespace
}  // namespace norva::cloud
