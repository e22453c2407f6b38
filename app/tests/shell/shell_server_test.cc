#include <signal.h>

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/norva_app.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::shell {
namespace {

using nlohmann::json;
using testing::NorvaApp;

// One process serves every request test of this file: starting it is the
// slow part, and no request here changes its state.
class ShellServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = new NorvaApp(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  static NorvaApp* app_;
};
NorvaApp* ShellServerTest::app_ = nullptr;

TEST_F(ShellServerTest, TheLaunchedSessionListsNoTasks) {
  const auto reply = app_->invoke("agent_task_list");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "[]");
  EXPECT_EQ(reply.content_type, "application/json");
}

TEST_F(ShellServerTest, RequestsWithoutTheSessionOrFromElsewhereAreRefused) {
  NorvaApp& app = *app_;
  const httplib::Headers good = app.session_headers();
  auto without = [&](const std::string& name) {
    httplib::Headers headers = good;
    headers.erase(name);
    return headers;
  };
  auto with = [&](const std::string& name, const std::string& value) {
    httplib::Headers headers = good;
    headers.erase(name);
    headers.emplace(name, value);
    return headers;
  };
  struct Case {
    std::string what;
    std::string method;
    httplib::Headers headers;
    std::string content_type = "application/json";
    std::string body = "{}";
    int status = 403;
  };
  const std::string port = std::to_string(app.port());
  const std::vector<Case> cases = {
      {"no cookie", "POST", without("Cookie")},
      {"wrong cookie", "POST", with("Cookie", fmt::format("norva_key_{}={}", app.port(), std::string(64, 'a')))},
      // The name every instance once shared, even with this instance's key.
      {"old cookie name", "POST", with("Cookie", "norva_key=" + app.key())},
      {"another port's cookie", "POST", with("Cookie", fmt::format("norva_key_{}={}", app.port() + 1, app.key()))},
      {"no key header", "POST", without("X-Norva-Key")},
      {"wrong key header", "POST", with("X-Norva-Key", std::string(64, '0'))},
      {"Host localhost", "POST", with("Host", "localhost:" + port)},
      {"Host evil.test", "POST", with("Host", "evil.test:" + port)},
      {"foreign Origin", "POST", with("Origin", "http://evil.test:" + port)},
      {"no Origin on POST", "POST", without("Origin")},
      {"Sec-Fetch-Site same-site", "POST", with("Sec-Fetch-Site", "same-site")},
      {"Sec-Fetch-Site cross-site", "POST", with("Sec-Fetch-Site", "cross-site")},
      {"OPTIONS", "OPTIONS", good},
      {"form post", "POST", good, "text/plain", "{}", 415},
      {"9 MiB body", "POST", good, "application/json", std::string(9u << 20, ' '), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // app_relaunch would restart the process, which prints a new launch
    // address: no further line on its output proves that nothing ran.
    const auto reply = app.request(c.method, "/ipc/app_relaunch", c.headers, c.body, c.content_type);
    if (c.status == 413) {
      // The server may also close the connection before the client has sent
      // the whole body; either way the request is refused.
      EXPECT_TRUE(reply.status == 413 || reply.status == 0) << reply.status;
    } else {
      EXPECT_EQ(reply.status, c.status);
    }
  }
  bool printed_again = false;
  try {
    printed_again = app.process().read_line(std::chrono::steady_clock::now() + std::chrono::seconds(2), kNoStop).has_value();
  } catch (const std::exception&) {
    // Nothing within the wait: no second start.
  }
  EXPECT_FALSE(printed_again);
  EXPECT_EQ(app.invoke("agent_task_list").status, 200);
  // Pages and files need the cookie too.
  EXPECT_EQ(app.request("GET", "/", without("Cookie")).status, 403);
  EXPECT_EQ(app.request("GET", "/", good).status, 200);
}

TEST_F(ShellServerTest, RepliesMapOntoStatusCodes) {
  NorvaApp& app = *app_;
  struct Case {
    std::string name;
    json args;
    int status;
    std::string body_part;
  };
  const std::vector<Case> cases = {
      {"Agent_task_list", json::object(), 404, "unknown command"},
      {"no_such_command", json::object(), 404, "unknown command"},
      {"agent_task_get", json::object(), 400, "taskId"},
      {"auth_google_login", {{"link", "true"}}, 400, "link"},
      {"open_external", {{"url", "file:///etc/passwd"}}, 422, "\"refusing to open non-web url: file:///etc/passwd\""},
      {"feishu_cancel_connect", json::object(), 200, "null"},
      {"plugin:app|version", json::object(), 200, "\"0.6.6\""},
      {"plugin:updater|check", json::object(), 200, "null"},
      {"plugin:window|set_title", {{"value", "x"}}, 422, "\"Command plugin:window|set_title not allowed by ACL\""},
      {"plugin:shell|open", {{"path", "https://example.com"}}, 422, "not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = app.invoke(c.name, c.args);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(reply.body.find(c.body_part), std::string::npos) << reply.body;
  }
  // A name written with escapes is the same name.
  EXPECT_EQ(app.request("POST", "/ipc/plugin%3Aapp%7Cversion", app.session_headers(), "{}", "application/json").body,
            "\"0.6.6\"");
}

TEST_F(ShellServerTest, TheDocumentIsServedForEveryPagePath) {
  NorvaApp& app = *app_;
  const auto document = app.request("GET", "/index.html", app.session_headers(false));
  ASSERT_EQ(document.status, 200);
  EXPECT_NE(document.body.find("<title>norva</title>"), std::string::npos);
  EXPECT_EQ(document.content_type, "text/html; charset=utf-8");
  for (const std::string path : {"/", "/index.html/", "/no/such/page", "/missing.png", "/%69ndex.html"}) {
    SCOPED_TRACE(path);
    const auto reply = app.request("GET", path, app.session_headers(false));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, document.body);
  }
}

// The front end's files leave as compressed once at build time, in the
// encoding the request accepts, with a validator of their own; command replies
// are never compressed on the way (loopback gains nothing from it).
TEST_F(ShellServerTest, FilesComeCompressedOnceAndRevalidateCommandsGoAsTheyAre) {
  NorvaApp& app = *app_;
  httplib::Client raw("127.0.0.1", app.port());
  raw.set_decompress(false);
  httplib::Client decoding("127.0.0.1", app.port());
  const auto get = [&](httplib::Client& client, const std::string& accept, const std::string& if_none_match = "") {
    auto headers = app.session_headers(false);
    headers.emplace("Accept-Encoding", accept);
    if (!if_none_match.empty()) headers.emplace("If-None-Match", if_none_match);
    return client.Get("/", headers);
  };
  const auto plain = get(raw, "identity");
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->status, 200);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  EXPECT_NE(plain->body.find("<title>norva</title>"), std::string::npos);
  EXPECT_EQ(plain->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(plain->get_header_value("Vary"), "Accept-Encoding");
  std::set<std::string> etags{plain->get_header_value("ETag")};
  for (const std::string encoding : {"br", "gzip"}) {
    SCOPED_TRACE(encoding);
    const std::string accept = encoding == "br" ? "gzip, deflate, br, zstd" : "gzip, deflate";
    const auto packed = get(raw, accept);
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->get_header_value("Content-Encoding"), encoding);
    EXPECT_LT(packed->body.size(), plain->body.size());
    const auto decoded = get(decoding, accept);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->body, plain->body);
    const std::string etag = packed->get_header_value("ETag");
    EXPECT_TRUE(etag.starts_with('"') && etag.ends_with('"')) << etag;  // strong
    etags.insert(etag);
    // Revalidation: the same representation is unchanged, another is not.
    const auto unchanged = get(raw, accept, etag);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->status, 304);
    EXPECT_TRUE(unchanged->body.empty());
    const auto other = get(raw, accept, plain->get_header_value("ETag"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
  }
  EXPECT_EQ(etags.size(), 3u);

  auto headers = app.session_headers();
  headers.emplace("Accept-Encoding", "gzip, deflate, br, zstd");
  for (const std::string command : {"agent_task_list", "no_such_command"}) {
    const auto reply = raw.Post(("/ipc/" + command).c_str(), headers, "{}", "application/json");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->has_header("Content-Encoding")) << command;
    EXPECT_EQ(reply->get_header_value("Content-Length"), std::to_string(reply->body.size()));
  }
}

TEST(ShellLaunchTest, TheLaunchAddressOpensOneSession) {
  NorvaApp app(NorvaApp::Options{.launch = false});
  const std::string target = app.launch_url().substr(app.origin().size());
  const httplib::Headers from_nowhere{{"Sec-Fetch-Site", "none"}};
  // A wrong token and a cross-site navigation are refused.
  EXPECT_EQ(app.request("GET", "/launch?k=" + std::string(64, 'f'), from_nowhere).status, 403);
  EXPECT_EQ(app.request("GET", target, {{"Sec-Fetch-Site", "cross-site"}}).status, 403);

  httplib::Client client("127.0.0.1", app.port());
  const auto res = client.Get(target.c_str(), from_nowhere);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  const std::string cookie = res->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  const std::string location = res->get_header_value("Location");
  ASSERT_EQ(location.rfind("/#k=", 0), 0u);
  // The secret is not the launch token, which works only once.
  EXPECT_EQ(target.find(location.substr(4)), std::string::npos);
  EXPECT_EQ(app.request("GET", target, from_nowhere).status, 403);
  EXPECT_TRUE(app.stderr_text().find(location.substr(4)) == std::string::npos);

  // The browser follows the redirect (and reloads) still marked "none": the
  // page document comes that way with the cookie; nothing else does.
  const std::string session = fmt::format("norva_key_{}={}", app.port(), location.substr(4));
  const httplib::Headers navigation{{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"},
                                    {"Sec-Fetch-Dest", "document"}, {"Cookie", session}};
  EXPECT_EQ(app.request("GET", "/", navigation).status, 200);
  httplib::Headers without_cookie = navigation;
  without_cookie.erase("Cookie");
  EXPECT_EQ(app.request("GET", "/", without_cookie).status, 403);
  EXPECT_EQ(app.request("GET", "/", {{"Sec-Fetch-Site", "none"}, {"Cookie", session}}).status, 403);
  EXPECT_EQ(app.request("GET", "/asset/x.png", navigation).status, 403);
  EXPECT_EQ(app.request("GET", "/ipc/events", navigation).status, 403);
}

}  // namespace
}  // namespace norva::shell
