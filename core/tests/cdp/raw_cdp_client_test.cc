#include "cdp/raw_cdp_client.h"

#include <chrono>
#include <algorithm>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_cdp_server.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/stop.h"
#include "util/sync.h"

namespace norva::cdp {
namespace {

using namespace std::chrono_literals;
using norva::testing::FakeCdpServer;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(RawCdpClientTest, SendsTheWireFormatAndReadsOddReplyShapes) {
  FakeCdpServer fake;
  fake.on("Empty.reply", [](const nlohmann::json& command) {
    return FakeCdpServer::Action{{nlohmann::json{{"id", command["id"]}}.dump()}};
  });
  fake.on("Noisy.reply", [](const nlohmann::json& command) {
    // Garbage, an unknown id and an event come first; none of them may disturb the call.
    return FakeCdpServer::Action{{"not json", R"({"id":"x"})", R"({"id":999999,"result":{"wrong":true}})",
                                  R"({"method":"Target.targetCreated","params":{}})",
                                  FakeCdpServer::reply(command, {{"ok", 1}})}};
  });
  const RawCdpClient client = RawCdpClient::connect(fake.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  EXPECT_EQ(client.call_with_timeout("Page.enable", {{"a", 1}}, "SESSION", 10s, kNoStop), nlohmann::json::object());
  EXPECT_EQ(client.call("Empty.reply", nlohmann::json::object(), kNoStop), nlohmann::json::object());
  EXPECT_EQ(client.call("Noisy.reply", nlohmann::json::object(), kNoStop), (nlohmann::json{{"ok", 1}}));

  const auto received = fake.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0], (nlohmann::json{{"id", received[0]["id"]}, {"method", "Page.enable"}, {"params", {{"a", 1}}},
                                         {"sessionId", "SESSION"}}));
  EXPECT_FALSE(received[1].contains("sessionId"));  // browser-level command
  EXPECT_LT(received[0]["id"].get<std::int64_t>(), received[1]["id"].get<std::int64_t>());
}

TEST(RawCdpClientTest, PeerClosingMidCallFailsTheWaiterAndLaterCalls) {
  FakeCdpServer fake;
  fake.on("Never.answered", [](const nlohmann::json&) { return FakeCdpServer::Action{{}, true}; });
  const RawCdpClient client = RawCdpClient::connect(fake.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  EXPECT_THAT([&] { client.call_with_timeout("Never.answered", {}, std::nullopt, 1h, kNoStop); },
              ThrowsMessage<Error>(StrEq("CDP session closed while waiting for: Never.answered")));
  EXPECT_TRUE(client.is_closed());
  EXPECT_THAT([&] { client.call("Browser.getVersion", nlohmann::json::object(), kNoStop); }, ThrowsMessage<Error>(StrEq("CDP session is closed")));
}

// Counts the commands of one method the fake has received, waiting (at most 15 s)
// until there are at least `wanted`.
std::size_t received_count(const FakeCdpServer& fake, const std::string& method, std::size_t wanted = 0) {
  const Deadline deadline = Deadline::in(15s);
  for (;;) {
    std::size_t count = 0;
    for (const auto& command : fake.received()) count += command.at("method") == method ? 1 : 0;
    if (count >= wanted || deadline.expired()) return count;
    sleep_for(20ms, {});
  }
}

TEST(RawCdpClientTest, UnreadableReplyFailsOnlyItsOwnCallAndAtOnce) {
  FakeCdpServer fake;
  const struct {
    const char* method;
    std::string frame_tail;  // after {"id":<id>,
  } kCases[] = {
      {"Odd.code", R"("error":{"code":"x","message":"bad"}})"},
      {"Cut.short", R"("result":{"value":[1,2,)"},
      {"Lone.surrogate", R"("result":{"value":"\udc00"}})"},
  };
  for (const auto& c : kCases) {
    fake.on(c.method, [tail = c.frame_tail](const nlohmann::json& command) {
      return FakeCdpServer::Action{{"{\"id\":" + command["id"].dump() + "," + tail}};
    });
  }
  const RawCdpClient client = RawCdpClient::connect(fake.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method);
    // An hour-long deadline: only failing at once lets this return.
    EXPECT_THAT([&] { client.call_with_timeout(c.method, {}, "S", 1h, kNoStop); },
                ThrowsMessage<Error>(StartsWith(std::string("CDP reply unreadable (") + c.method + "): ")));
    EXPECT_FALSE(client.is_unhealthy());
    EXPECT_EQ(client.call("Browser.getVersion", nlohmann::json::object(), kNoStop), nlohmann::json::object());
  }
}

TEST(RawCdpClientTest, MissedDeadlineCondemnsTheClientOnlyWhenTheBrowserIsSilentToo) {
  FakeCdpServer fake;
  const auto silent = [](const nlohmann::json&) { return FakeCdpServer::Action{}; };
  fake.on("Runtime.evaluate", silent);
  fake.on("Page.navigate", silent);
  const RawCdpClient client = RawCdpClient::connect(fake.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);

  // A budget spent before sending fails without sending and says nothing of the browser.
  EXPECT_THAT([&] { client.call_with_timeout("Runtime.evaluate", {}, "S", 0ms, kNoStop); },
              ThrowsMessage<Error>(StrEq("CDP command timed out: Runtime.evaluate")));
  EXPECT_EQ(received_count(fake, "Runtime.evaluate"), 0u);
  EXPECT_FALSE(client.is_unhealthy());

  // The browser answers the liveness probe: only the call fails, and the page
  // work it started is stopped on its session.
  EXPECT_THAT([&] { client.call_with_timeout("Runtime.evaluate", {}, "S", 200ms, kNoStop); },
              ThrowsMessage<Error>(StrEq("CDP command timed out: Runtime.evaluate")));
  EXPECT_THAT([&] { client.call_with_timeout("Page.navigate", {}, "S", 200ms, kNoStop); },
              ThrowsMessage<Error>(StrEq("CDP command timed out: Page.navigate")));
  EXPECT_FALSE(client.is_unhealthy());
  EXPECT_EQ(received_count(fake, "Browser.getVersion"), 2u);
  ASSERT_EQ(received_count(fake, "Runtime.terminateExecution", 1), 1u);
  ASSERT_EQ(received_count(fake, "Page.stopLoading", 1), 1u);
  for (const auto& command : fake.received()) {
    if (command.at("method") == "Runtime.terminateExecution" || command.at("method") == "Page.stopLoading") {
      EXPECT_EQ(command.at("sessionId"), "S");
    }
  }

  // A poller's missed deadline asks nothing and condemns nothing.
  fake.on("Browser.getVersion", silent);
  EXPECT_THAT([&] { client.call_with_timeout("Runtime.evaluate", {}, "S", 200ms, {}, MissedDeadline::kFailOnly); },
              ThrowsMessage<Error>(StrEq("CDP command timed out: Runtime.evaluate")));
  EXPECT_FALSE(client.is_unhealthy());
  EXPECT_EQ(received_count(fake, "Browser.getVersion"), 2u);

  // A browser silent to the probe as well condemns the client for every copy.
  const RawCdpClient copy = client;
  EXPECT_THAT([&] { client.call_with_timeout("Runtime.evaluate", {}, "S", 200ms, kNoStop); },
              ThrowsMessage<Error>(StrEq("CDP command timed out: Runtime.evaluate")));
  EXPECT_TRUE(copy.is_unhealthy());
  EXPECT_THAT([&] { copy.call_with_timeout("Target.getTargets", {}, std::nullopt, 1h, kNoStop); },
              ThrowsMessage<Error>(StrEq("CDP transport is unhealthy after a command timeout: Target.getTargets")));
}

TEST(RawCdpClientTest, EventHandlersRunAndMaySendWithoutWaiting) {
  FakeCdpServer fake;
  fake.on("Page.enable", [](const nlohmann::json& command) {
    return FakeCdpServer::Action{{R"({"method":"Custom.ping","sessionId":"S","params":{"n":7}})",
                                  R"({"method":"Custom.unhandled","params":{}})", FakeCdpServer::reply(command, {})}};
  });
  const RawCdpClient client = RawCdpClient::connect(fake.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  client.set_event_handler("Custom.ping", [](const IncomingMessage& event, RawCdpClient::DetachedSender& sender) {
    sender.send_detached("Custom.pong", {{"n", event.params->at("n")}}, event.session_id);
  });
  client.call_with_timeout("Page.enable", {}, "S", 10s, kNoStop);
  ASSERT_EQ(received_count(fake, "Custom.pong", 1), 1u);
  const auto received = fake.received();
  const auto pong = std::find_if(received.begin(), received.end(),
                                 [](const nlohmann::json& command) { return command.at("method") == "Custom.pong"; });
  EXPECT_EQ(pong->at("params"), (nlohmann::json{{"n", 7}}));
  EXPECT_EQ(pong->at("sessionId"), "S");
}

TEST(RawCdpClientTest, WssVerifiesTheServerCertificate) {
  FakeCdpServer fake(norva::testing::Tls::Yes);
  {
    norva::testing::ScopedEnv no_ca("NORVA_CDP_CA_FILE");
    EXPECT_THAT([&] { RawCdpClient::connect(fake.ws_url(), Deadline::in(10s), kNoStop); },
                ThrowsMessage<Error>(StartsWith("CDP websocket connect failed (" + fake.ws_url() + "): tls handshake: ")));
  }
  norva::testing::ScopedEnv trust("NORVA_CDP_CA_FILE", fake.certificate_file().string());
  const RawCdpClient client = RawCdpClient::connect(fake.ws_url(), Deadline::in(10s), kNoStop);
  fake.on("Runtime.evaluate", [](const nlohmann::json& command) {
    return FakeCdpServer::Action{{FakeCdpServer::reply(command, {{"result", {{"value", 2}}}})}};
  });
  EXPECT_EQ(client.call("Runtime.evaluate", {{"expression", "1+1"}}, kNoStop).at("result").at("value"), 2);
}

}  // namespace
}  // namespace norva::cdp
