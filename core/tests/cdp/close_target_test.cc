#include <atomic>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cdp/page_session.h"
#include "testing/fake_cdp_server.h"
#include "util/error.h"
#include "util/stop.h"

namespace norva::cdp {
namespace {

using norva::testing::FakeCdpServer;

// Chromium lists a closed tab for a while after answering the close, so the
// close is repeated; the repeat can then find the tab gone and refuse it.
TEST(CloseTargetTest, ARefusedCloseCountsAsClosedOnlyWhenARepeatFindsTheTabGone) {
  const struct {
    const char* name;
    int refused_from;        // the first close call that the browser refuses (1-based)
    bool gone_when_refused;  // the tab is no longer listed once a close is refused
    bool closed;             // close_target returns true; otherwise it throws
  } kCases[] = {
      {"repeat finds the tab gone", 2, true, true},
      {"repeat refused while the tab is still listed", 2, false, false},
      {"first close refused", 1, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeCdpServer fake;
    std::atomic<bool> listed{true};
    std::atomic<int> closes{0};
    fake.on("Target.getTargets", [&](const nlohmann::json& command) {
      nlohmann::json infos = nlohmann::json::array();
      if (listed) infos.push_back({{"targetId", "T1"}, {"type", "page"}});
      return FakeCdpServer::Action{{FakeCdpServer::reply(command, {{"targetInfos", infos}})}};
    });
    fake.on("Target.closeTarget", [&](const nlohmann::json& command) {
      if (++closes < c.refused_from) return FakeCdpServer::Action{{FakeCdpServer::reply(command, {})}};
      if (c.gone_when_refused) listed = false;
      return FakeCdpServer::Action{{"{\"id\":" + command["id"].dump() +
                                    R"(,"error":{"code":-32602,"message":"No target with given id found"}})"}};
    });
    const RawCdpClient client = RawCdpClient::connect(fake.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
    if (c.closed) {
      EXPECT_TRUE(close_target(client, "T1", kNoStop));
    } else {
      EXPECT_THAT([&] { close_target(client, "T1", kNoStop); },
                  ::testing::ThrowsMessage<Error>(::testing::HasSubstr("No target with given id found")));
    }
    EXPECT_EQ(closes.load(), c.refused_from);
  }
}

}  // namespace
}  // namespace norva::cdp
