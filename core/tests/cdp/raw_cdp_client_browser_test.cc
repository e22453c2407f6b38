#include "cdp/raw_cdp_client.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/chromium.h"
#include "testing/fixture_server.h"
#include "util/error.h"
#include "util/stop.h"

namespace norva::cdp {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

class RawCdpClientBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    browser_ = std::make_unique<norva::testing::ChromiumBrowser>();
    client_ = RawCdpClient::connect(browser_->ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
    const auto created = client_.call("Target.createTarget", {{"url", "about:blank"}}, kNoStop);
    target_id_ = created.at("targetId").get<std::string>();
    const auto attached = client_.call("Target.attachToTarget", {{"targetId", target_id_}, {"flatten", true}}, kNoStop);
    session_id_ = attached.at("sessionId").get<std::string>();
  }

  nlohmann::json evaluate(const std::string& expression, std::chrono::milliseconds timeout) {
    return client_.call_with_timeout("Runtime.evaluate",
                                     {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                                     session_id_, timeout, kNoStop);
  }

  std::unique_ptr<norva::testing::ChromiumBrowser> browser_;
  RawCdpClient client_;
  std::string target_id_;
  std::string session_id_;
};

TEST_F(RawCdpClientBrowserTest, EvaluationRoundTripsThroughAPageSession) {
  EXPECT_EQ(evaluate("6 * 7", 10s).at("result").at("value"), 42);
  EXPECT_EQ(evaluate("Promise.resolve('done')", 10s).at("result").at("value"), "done");
  const auto version = client_.call("Browser.getVersion", nlohmann::json::object(), kNoStop);
  EXPECT_THAT(version.at("product").get<std::string>(), ::testing::HasSubstr("Chrome"));
  EXPECT_FALSE(client_.is_unhealthy());
  EXPECT_FALSE(client_.is_closed());
}

TEST_F(RawCdpClientBrowserTest, ErrorReplyNamesMethodMessageAndCode) {
  EXPECT_THAT([&] { client_.call("No.suchMethod", nlohmann::json::object(), kNoStop); },
              ThrowsMessage<Error>(StrEq("CDP command failed (No.suchMethod): 'No.suchMethod' wasn't found (-32601)")));
  // An error reply says nothing about the transport.
  EXPECT_FALSE(client_.is_unhealthy());
  EXPECT_EQ(evaluate("1", 10s).at("result").at("value"), 1);
}

TEST_F(RawCdpClientBrowserTest, MissedDeadlineOnALiveBrowserFailsOnlyThatCommandAndStopsThePageScript) {
  const RawCdpClient copy = client_;
  EXPECT_THAT([&] { evaluate("for (;;) {}", 300ms); },
              ThrowsMessage<Error>(StrEq("CDP command timed out: Runtime.evaluate")));
  EXPECT_FALSE(copy.is_unhealthy());
  // The endless loop was stopped: the same tab evaluates again.
  EXPECT_EQ(evaluate("6 * 7", 20s).at("result").at("value"), 42);

  // Deadlines too short to be met leave the client healthy whether or not they were.
  for (const auto budget : {0ms, 1ms, 1ms, 2ms}) {
    try {
      evaluate("1", budget);
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "CDP command timed out: Runtime.evaluate");
    }
  }
  EXPECT_FALSE(copy.is_unhealthy());
  EXPECT_EQ(evaluate("2", 20s).at("result").at("value"), 2);
}

TEST_F(RawCdpClientBrowserTest, DeepValuesComeBack) {
  const auto reply = evaluate("(() => { let o = 'core'; for (let i = 0; i < 125; i++) o = {a: o}; return o; })()", 20s);
  const nlohmann::json* value = &reply.at("result").at("value");
  int depth = 0;
  while (value->is_object()) {
    value = &value->at("a");
    ++depth;
  }
  EXPECT_EQ(depth, 125);
  EXPECT_EQ(*value, "core");
}

TEST_F(RawCdpClientBrowserTest, KilledBrowserFailsPendingAndLaterCallsWithoutHanging) {
  norva::testing::FixtureServer server;
  std::promise<void> in_flight;
  auto in_flight_future = in_flight.get_future();
  server.route("GET", "/started", [&](const httplib::Request&, httplib::Response& response) {
    in_flight.set_value();
    response.set_content("ok", "text/plain");
  });
  // The page tells the fixture server when the command is running in the browser.
  const std::string expression =
      "fetch('" + server.url("/started") + "', {mode: 'no-cors'}).then(() => new Promise(() => {}))";
  auto pending = std::async(std::launch::async, [&] {
    try {
      evaluate(expression, 60s);
      return std::string("returned");
    } catch (const Error& e) {
      return std::string(e.what());
    }
  });
  ASSERT_EQ(in_flight_future.wait_for(20s), std::future_status::ready);

  browser_->kill();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pending.get(), "CDP session closed while waiting for: Runtime.evaluate");
  EXPECT_TRUE(client_.is_closed());
  EXPECT_FALSE(client_.is_unhealthy());
  EXPECT_THAT(client_.close_reason(), StartsWith("CDP websocket closed: "));
  EXPECT_THAT([&] { client_.call_with_timeout("Browser.getVersion", nlohmann::json::object(), std::nullopt, 1h, kNoStop); },
              ThrowsMessage<Error>(StrEq("CDP session is closed")));
}

TEST_F(RawCdpClientBrowserTest, ConcurrentCallersEachGetTheirOwnReply) {
  std::vector<std::future<nlohmann::json>> results;
  for (int i = 0; i < 32; ++i) {
    results.push_back(std::async(std::launch::async, [this, i] { return evaluate(std::to_string(i) + " * 2", 20s); }));
  }
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(results[i].wait_for(30s), std::future_status::ready);
    EXPECT_EQ(results[i].get().at("result").at("value"), i * 2);
  }
}

TEST_F(RawCdpClientBrowserTest, StopTokenCancelsTheWaitWithoutMarkingUnhealthy) {
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    try {
      client_.call_with_timeout("Runtime.evaluate", {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}},
                                session_id_, 60s, stop.get_token());
      return std::string("returned");
    } catch (const Cancelled& e) {
      return std::string(e.what());
    }
  });
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pending.get(), "CDP command cancelled: Runtime.evaluate");
  EXPECT_FALSE(client_.is_unhealthy());
  EXPECT_EQ(evaluate("2", 10s).at("result").at("value"), 2);
}

TEST(RawCdpClientConnectTest, RefusedConnectionNamesTheUrl) {
  norva::testing::FixtureServer server;
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/devtools/browser/x";
  // The fixture server speaks HTTP, not WebSocket: the upgrade is refused.
  EXPECT_THAT([&] { RawCdpClient::connect(url, Deadline::in(10s), kNoStop); },
              ThrowsMessage<Error>(StartsWith("CDP websocket connect failed (" + url + "): websocket handshake: ")));
  EXPECT_THAT([&] { RawCdpClient::connect("http://127.0.0.1:1/x", Deadline::in(cdp::kDefaultConnectDeadline), kNoStop); },
              ThrowsMessage<Error>(StartsWith("CDP websocket connect failed (http://127.0.0.1:1/x): unsupported")));
  const RawCdpClient none;
  EXPECT_TRUE(none.is_closed());
  EXPECT_THAT([&] { none.call("Browser.getVersion", nlohmann::json::object(), kNoStop); }, ThrowsMessage<Error>(StrEq("CDP session is closed")));
}

}  // namespace
}  // namespace norva::cdp
