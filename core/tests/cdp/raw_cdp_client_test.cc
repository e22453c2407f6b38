#include "cdp/raw_cdp_client.h"

#include <chrono>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_cdp_server.h"
#include "testing/test_env.h"
#include "util/error.h"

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
  const RawCdpClient client = RawCdpClient::connect(fake.ws_url());
  EXPECT_EQ(client.call_with_timeout("Page.enable", {{"a", 1}}, "SESSION", 10s), nlohmann::json::object());
  EXPECT_EQ(client.call("Empty.reply"), nlohmann::json::object());
  EXPECT_EQ(client.call("Noisy.reply"), (nlohmann::json{{"ok", 1}}));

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
  const RawCdpClient client = RawCdpClient::connect(fake.ws_url());
  EXPECT_THAT([&] { client.call_with_timeout("Never.answered", {}, std::nullopt, 1h); },
              ThrowsMessage<Error>(StrEq("CDP session closed while waiting for: Never.answered")));
  EXPECT_TRUE(client.is_closed());
  EXPECT_THAT([&] { client.call("Browser.getVersion"); }, ThrowsMessage<Error>(StrEq("CDP session is closed")));
}

TEST(RawCdpClientTest, WssVerifiesTheServerCertificate) {
  FakeCdpServer fake(norva::testing::Tls::Yes);
  {
    norva::testing::ScopedEnv no_ca("NORVA_CDP_CA_FILE");
    EXPECT_THAT([&] { RawCdpClient::connect(fake.ws_url(), Deadline::in(10s)); },
                ThrowsMessage<Error>(StartsWith("CDP websocket connect failed (" + fake.ws_url() + "): tls handshake: ")));
  }
  norva::testing::ScopedEnv trust("NORVA_CDP_CA_FILE", fake.certificate_file().string());
  const RawCdpClient client = RawCdpClient::connect(fake.ws_url(), Deadline::in(10s));
  fake.on("Runtime.evaluate", [](const nlohmann::json& command) {
    return FakeCdpServer::Action{{FakeCdpServer::reply(command, {{"result", {{"value", 2}}}})}};
  });
  EXPECT_EQ(client.call("Runtime.evaluate", {{"expression", "1+1"}}).at("result").at("value"), 2);
}

}  // namespace
}  // namespace norva::cdp
