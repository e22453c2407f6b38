#include "util/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/fixture_server.h"
#include "testing/private_network.h"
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

// A live peer that resets the connection while a keep-alive probe of the
// client's is outstanding, as on a lossy path: here the path is cut for a
// while, the peer's reset lost on it, and the next probe, once the path
// carries again, met by the reset of the peer's host. Before the cut the
// peer either sent data well within the dead-peer limit, or sent nothing
// for longer than the limit but answered every probe: either way it was
// alive, and its reset reads as a reset.
TEST(HttpClientPeerTest, AResetWhileAProbeIsOutstandingReadsAsAReset) {
  const struct {
    const char* name;
    KeepAlive probes;
    std::chrono::milliseconds answering;  // silent, the path carrying, before the cut
    std::chrono::milliseconds cut;        // the cut, until a probe is out
  } kCases[] = {
      // Probes after 2 s of silence, three of them 2 s apart: 8 s to a dead peer.
      {"data shortly before", KeepAlive{2s, 2s, 3}, 100ms, 3s},
      // Probes after 1 s, four of them 1 s apart: 5 s to a dead peer, which
      // the silence passes while each probe is answered.
      {"probes answered for longer than the limit", KeepAlive{1s, 1s, 4}, 5500ms, 1100ms},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    norva::testing::VanishingAddress address;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, address.address().c_str(), &bound.sin_addr), 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t size = sizeof bound;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size), 0);
    const std::string url = "http://" + address.address() + ":" + std::to_string(ntohs(bound.sin_port)) + "/stream";

    std::promise<int> answered;
    std::thread peer([&] {
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      std::string request;
      char buffer[4096];
      while (connection >= 0 && request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
      if (connection >= 0) (void)!::write(connection, head.data(), head.size());
      answered.set_value(connection);
    });
    auto outcome = std::async(std::launch::async, [&]() -> std::string {
      try {
        perform({.url = url, .timeout = std::chrono::milliseconds::max(), .keep_alive = c.probes}, kNoStop);
        return "a reply";
      } catch (const Error& e) {
        return e.what();
      }
    });
    const int connection = answered.get_future().get();
    peer.join();
    ASSERT_GE(connection, 0);
    std::this_thread::sleep_for(c.answering);
    address.vanish();
    std::this_thread::sleep_for(c.cut);  // a probe is out, unanswered
    const linger reset{1, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(connection);
    ::close(listener);
    address.reappear();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    const std::string error = outcome.get();
    EXPECT_THAT(error, StartsWith("HTTP request failed: GET " + url + ": ")) << error;
    EXPECT_THAT(error, ::testing::Not(HasSubstr("the peer stopped answering"))) << error;
  }
}

}  // namespace
}  // namespace norva::http
