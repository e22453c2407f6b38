#include "util/http_client.h"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/fixture_server.h"
#include "util/error.h"
#include "util/stop.h"

namespace norva::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    server_.route("POST", "/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Seen", req.get_header_value("X-Token"));
      res.set_content(req.body, "text/plain");
    });
    server_.route("GET", "/big", 200, "text/plain", std::string(4096, 'x'));
    server_.route("GET", "/big-refusal", 403, "text/plain", std::string(4096, 'r'));
    server_.route("GET", "/peer", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    // Six pieces 60 ms apart: a reply that keeps arriving for 300 ms (an event
    // stream, which the server does not hold back to compress).
    server_.route("GET", "/drip", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= 6) {
          sink.done();
          return true;
        }
        if (offset > 0) std::this_thread::sleep_for(60ms);
        return sink.write("x", 1);
      });
    });
    server_.route("GET", "/hang", [this](const httplib::Request&, httplib::Response& res) {
      hang_entered_.set_value();
      release_.wait_for(30s);
      res.set_content("late", "text/plain");
    });
  }
  ~HttpClientTest() override { release_promise_.set_value(); }

  std::promise<void> hang_entered_;
  std::promise<void> release_promise_;
  std::shared_future<void> release_ = release_promise_.get_future().share();
  norva::testing::FixtureServer server_;
};

TEST_F(HttpClientTest, SendsBodyAndHeadersAndReturnsAnyStatus) {
  const Response res =
      perform({.method = "POST", .url = server_.url("/echo"), .headers = {{"X-Token", "t1"}}, .body = "hello"}, kNoStop);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "hello");
  EXPECT_EQ(res.header("x-seen"), "t1");
  EXPECT_EQ(perform({.url = server_.url("/missing")}, kNoStop).status, 404);
}

TEST_F(HttpClientTest, RefusesBadHeadersAndOversizedBodies) {
  EXPECT_THAT([&] { perform({.url = server_.url("/big"), .headers = {{"Authorization", "Bearer a\r\nX: y"}}}, kNoStop); },
              ThrowsMessage<Error>(StartsWith("invalid HTTP header: Authorization")));
  EXPECT_TRUE(server_.requests().empty()) << "nothing may be sent";
  EXPECT_THAT([&] { perform({.url = server_.url("/big"), .max_body_bytes = 100}, kNoStop); },
              ThrowsMessage<Error>(StartsWith("HTTP response too large")));
  std::string streamed;
  perform({.url = server_.url("/big"), .max_body_bytes = 100}, {}, [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  });
  EXPECT_EQ(streamed.size(), 4096u) << "a streamed body is the sink's to bound";
}

TEST_F(HttpClientTest, OversizedRefusalKeepsItsStatus) {
  const Response res = perform({.url = server_.url("/big-refusal"), .max_body_bytes = 100}, kNoStop);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, std::string(100, 'r'));
}

TEST_F(HttpClientTest, ErrorTextsHideCredentialsOfTheUrl) {
  std::string url = server_.url("/big?token=q-secret#frag");
  url.insert(url.find("://") + 3, "name:p-secret@");
  try {
    perform({.url = url, .max_body_bytes = 100}, kNoStop);
    FAIL() << "an oversized body must be refused";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "HTTP response too large: more than 100 bytes from " + server_.url("/big"));
  }
}

TEST_F(HttpClientTest, RequestsOfAThreadReuseTheirConnection) {
  std::vector<std::string> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(perform({.url = server_.url("/peer")}, kNoStop).body);
  EXPECT_EQ(peers[1], peers[0]);
  EXPECT_EQ(peers[2], peers[0]);
}

TEST_F(HttpClientTest, TimeOutAndStopEndAHangingRequest) {
  EXPECT_THAT([&] { perform({.url = server_.url("/hang"), .timeout = 300ms}, kNoStop); },
              ThrowsMessage<Error>(HasSubstr("HTTP request timed out: GET")));

  hang_entered_ = {};
  auto entered = hang_entered_.get_future();
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] { perform({.url = server_.url("/hang")}, stop.get_token()); });
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
  stop.request_stop();
  // Bounded so that a wait that ignores the stop fails here instead of hanging the suite.
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(running.get(), Cancelled);
}

// The idle limit lets a reply that keeps arriving run past any total limit,
// and ends a silent one without waiting for a total limit.
TEST_F(HttpClientTest, AnIdleLimitEndsOnlyASilence) {
  const Response dripped =
      perform({.url = server_.url("/drip"), .timeout = std::chrono::milliseconds::max(), .idle_timeout = 200ms},
              kNoStop);
  EXPECT_EQ(dripped.body, "xxxxxx");

  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(
      [&] {
        perform({.url = server_.url("/hang"), .timeout = std::chrono::milliseconds::max(), .idle_timeout = 200ms},
                kNoStop);
      },
      ThrowsMessage<Error>(StartsWith("HTTP request timed out: GET http://127.0.0.1:")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  hang_entered_ = {};  // the first hang has told it arrived
  EXPECT_THAT([&] { perform({.url = server_.url("/hang"), .idle_timeout = 200ms}, kNoStop); },
              ThrowsMessage<Error>(HasSubstr("/hang: nothing received for 0.2 s")));
}

}  // namespace
}  // namespace norva::http
