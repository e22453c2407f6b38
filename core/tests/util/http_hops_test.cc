// Redirects followed hop by hop, one deadline over all hops, host pins and
// the test reach of the HTTP client.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/fixture_server.h"
#include "util/error.h"
#include "util/http_client.h"
#include "util/stop.h"

namespace norva::http {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

std::vector<std::string> hop_paths(const norva::testing::FixtureServer& server) {
  std::vector<std::string> paths;
  for (const auto& request : server.requests()) paths.push_back(request.path);
  return paths;
}

std::string hop_header(const norva::testing::FixtureRequest& request, const std::string& name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

void redirect_to(norva::testing::FixtureServer& server, const std::string& path, std::string location,
                 int status = 302) {
  server.route("GET", path, [location = std::move(location), status](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(location, status);
  });
}

TEST(HttpHopsTest, RedirectsPassOnRedirectHopByHop) {
  norva::testing::FixtureServer server;
  redirect_to(server, "/a", "/b");  // relative: the hook sees it absolute
  redirect_to(server, "/b", server.url("/c"));
  server.route("GET", "/c", 200, "text/plain", "arrived");

  std::vector<std::string> seen;
  const Response res = perform({.url = server.url("/a"),
                                .follow_redirects = true,
                                .on_redirect = [&](Hop& next) { seen.push_back(next.url); }}, kNoStop);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "arrived");
  EXPECT_EQ(res.url, server.url("/c"));
  EXPECT_THAT(seen, ElementsAre(server.url("/b"), server.url("/c")));

  // A refused hop is never requested, and the refusal is what the hook threw.
  seen.clear();
  const auto before = server.requests().size();
  EXPECT_THAT(
      [&] {
        perform({.url = server.url("/a"), .follow_redirects = true, .on_redirect = [&](Hop& next) {
                   seen.push_back(next.url);
                   if (next.url.ends_with("/c")) throw Error("hop refused: " + next.url);
                 }}, kNoStop);
      },
      ThrowsMessage<Error>("hop refused: " + server.url("/c")));
  const auto paths = hop_paths(server);
  EXPECT_THAT(std::vector<std::string>(paths.begin() + static_cast<long>(before), paths.end()),
              ElementsAre("/a", "/b"));

  // Without follow_redirects the answer is the redirect itself, at the first address.
  const Response first = perform({.url = server.url("/a")}, kNoStop);
  EXPECT_EQ(first.status, 302);
  EXPECT_EQ(first.url, server.url("/a"));
}

TEST(HttpHopsTest, MaxRedirectsAndWebOnlyHoldOnEveryHop) {
  norva::testing::FixtureServer server;
  for (int hop = 0; hop < 11; ++hop) redirect_to(server, "/r/" + std::to_string(hop), "/r/" + std::to_string(hop + 1));
  server.route("GET", "/r/11", 200, "text/plain", "end");
  redirect_to(server, "/to-file", "file:///etc/hostname");
  redirect_to(server, "/to-ftp", "ftp://127.0.0.1/x", 307);

  EXPECT_EQ(perform({.url = server.url("/r/1"), .follow_redirects = true, .max_redirects = 10}, kNoStop).body, "end");
  EXPECT_THAT([&] { perform({.url = server.url("/r/0"), .follow_redirects = true, .max_redirects = 10}, kNoStop); },
              ThrowsMessage<Error>(HasSubstr("redirects hit maximum")));
  EXPECT_EQ(server.requests().size(), 11u + 11u) << "the 11th redirect is not followed";

  // A hop to anything but http(s) is refused, also without web_only and
  // whatever the hook would allow; the hook never sees it.
  for (const bool web_only : {true, false}) {
    int hook_calls = 0;
    for (const char* path : {"/to-file", "/to-ftp"}) {
      EXPECT_THAT(
          [&] {
            perform({.url = server.url(path), .follow_redirects = true,
                     .on_redirect = [&](Hop&) { ++hook_calls; }, .web_only = web_only}, kNoStop);
          },
          ThrowsMessage<Error>(HasSubstr("Unsupported protocol")));
    }
    EXPECT_EQ(hook_calls, 0);
  }
}

TEST(HttpHopsTest, OneDeadlineCoversAllHops) {
  norva::testing::FixtureServer server;
  const auto slow_redirect = [&](const std::string& path, const std::string& next) {
    server.route("GET", path, [next](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(400ms);
      res.set_redirect(next);
    });
  };
  slow_redirect("/s1", "/s2");
  slow_redirect("/s2", "/s3");
  server.route("GET", "/s3", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(400ms);
    res.set_content("late", "text/plain");
  });
  // Every hop alone is well within the limit; the three together are not.
  EXPECT_EQ(perform({.url = server.url("/s3"), .timeout = 1s}, kNoStop).body, "late");
  EXPECT_THAT([&] { perform({.url = server.url("/s1"), .timeout = 1s, .follow_redirects = true}, kNoStop); },
              ThrowsMessage<Error>(StartsWith("HTTP request timed out: GET " + server.url("/s1"))));
}

TEST(HttpHopsTest, PinnedNamesConnectWithoutALookupAndStayWithTheirRequest) {
  norva::testing::FixtureServer server;
  const std::string port = std::to_string(server.port());
  redirect_to(server, "/first", "http://second.norva.test:" + port + "/second");
  server.route("GET", "/second", 200, "text/plain", "pinned");

  // Names under .test never resolve: only the pins can take these hops to the fixture.
  const Response res = perform({.url = "http://first.norva.test:" + port + "/first",
                                .follow_redirects = true,
                                .on_redirect =
                                    [&](Hop& next) {
                                      next.pins.push_back({"second.norva.test", server.port(), {"127.0.0.1"}});
                                    },
                                .pins = {{"first.norva.test", server.port(), {"127.0.0.1"}}}}, kNoStop);
  EXPECT_EQ(res.body, "pinned");
  EXPECT_EQ(res.url, "http://second.norva.test:" + port + "/second");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(hop_header(requests[1], "Host"), "second.norva.test:" + port);

  // The pins served only that request, not a later one of the same thread.
  EXPECT_THAT([&] { perform({.url = "http://first.norva.test:" + port + "/first", .connect_timeout = 5s}, kNoStop); },
              ThrowsMessage<Error>(StartsWith("HTTP request failed")));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpHopsTest, RedirectsChangeMethodAndKeepCredentialsAtHome) {
  norva::testing::FixtureServer home;
  norva::testing::FixtureServer elsewhere;
  const auto record = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.body, "text/plain");
  };
  home.route("POST", "/see-other", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.url("/landing"), 303);
  });
  home.route("POST", "/temporary", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/landing", 307);
  });
  home.route("POST", "/landing", record);
  elsewhere.route("GET", "/landing", record);

  const Headers secrets = {{"Authorization", "Bearer t"}, {"Cookie", "s=1"}, {"X-Kept", "k"}};
  const Response other = perform({.method = "POST", .url = home.url("/see-other"), .headers = secrets,
                                   .body = "payload", .follow_redirects = true}, kNoStop);
  EXPECT_EQ(other.body, "GET ");
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(hop_header(elsewhere.requests()[0], "Authorization"), "<none>");
  EXPECT_EQ(hop_header(elsewhere.requests()[0], "Cookie"), "<none>");
  EXPECT_EQ(hop_header(elsewhere.requests()[0], "X-Kept"), "k");

  const Response same = perform({.method = "POST", .url = home.url("/temporary"), .headers = secrets,
                                  .body = "payload", .follow_redirects = true}, kNoStop);
  EXPECT_EQ(same.body, "POST payload");
  EXPECT_EQ(hop_header(home.requests().back(), "Authorization"), "Bearer t");
}

TEST(HttpHopsTest, TestReachVerifiesAFixtureCertificateByName) {
  norva::testing::FixtureServer named(norva::testing::Tls::Yes, {"www.xiaohongshu.com", "xiaohongshu.com"});
  named.route("GET", "/x", 200, "text/plain", "fixture by name");
  const std::vector<std::string> connect_to = {"www.xiaohongshu.com:443:127.0.0.1:" + std::to_string(named.port())};

  const Response res = perform({.url = "https://www.xiaohongshu.com/x",
                                .connect_to = connect_to,
                                .ca_file = named.certificate_file().string()}, kNoStop);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "fixture by name");

  // Verification is on: without the fixture's certificate as CA the peer is refused.
  EXPECT_THAT([&] { perform({.url = "https://www.xiaohongshu.com/x", .connect_to = connect_to}, kNoStop); },
              ThrowsMessage<Error>(AllOf(StartsWith("HTTP request failed"), HasSubstr("certificate"))));

  // A certificate with the default names does not name the host.
  norva::testing::FixtureServer unnamed(norva::testing::Tls::Yes);
  EXPECT_THAT(
      [&] {
        perform({.url = "https://www.xiaohongshu.com/x",
                 .connect_to = {"www.xiaohongshu.com:443:127.0.0.1:" + std::to_string(unnamed.port())},
                 .ca_file = unnamed.certificate_file().string()}, kNoStop);
      },
      ThrowsMessage<Error>(StartsWith("HTTP request failed")));
  EXPECT_EQ(named.requests().size(), 1u);
  EXPECT_TRUE(unnamed.requests().empty());
}

}  // namespace
}  // namespace norva::http
