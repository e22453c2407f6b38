#include "cdp/focus_emulation.h"

#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "testing/fake_cdp_server.h"
#include "util/log.h"
#include "util/stop.h"

namespace norva::cdp {
namespace {

using norva::testing::FakeCdpServer;

// A browser that refuses focus emulation (an old or a hosted one): every tab
// goes on without it, and each connection says so once.
TEST(FocusEmulationTest, ARefusingBrowserIsReportedOncePerConnection) {
  FakeCdpServer fake;
  fake.on("Emulation.setFocusEmulationEnabled", [](const nlohmann::json& command) {
    const nlohmann::json refused = {{"id", command["id"]},
                                    {"error", {{"code", -32601}, {"message", "'Emulation.setFocusEmulationEnabled' wasn't found"}}}};
    return FakeCdpServer::Action{{refused.dump()}};
  });
  const RawCdpClient client = RawCdpClient::connect(fake.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  const BrowserConnection connection;
  connection.set_connected(client, ConnectedInfo{});

  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  const auto logger = log::logger("norva_core::cdp::lifecycle");
  logger->sinks().push_back(sink);
  const auto warnings = [&] {
    const auto lines = sink->last_formatted();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("focus emulation unavailable") != std::string::npos;
    });
  };
  EXPECT_FALSE(emulate_page_focus(connection, client, "S1", kNoStop));
  EXPECT_FALSE(emulate_page_focus(connection, client, "S2", kNoStop));
  const auto after_first_connection = warnings();
  connection.set_connected(client, ConnectedInfo{});
  EXPECT_FALSE(emulate_page_focus(connection, client, "S3", kNoStop));
  const auto after_reconnect = warnings();
  logger->sinks().pop_back();
  EXPECT_EQ(after_first_connection, 1);
  EXPECT_EQ(after_reconnect, 2);

  const auto received = fake.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].at("params"), (nlohmann::json{{"enabled", true}}));
  EXPECT_EQ(received[2].at("sessionId"), "S3");
}

}  // namespace
}  // namespace norva::cdp
