#include <atomic>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cdp/page_session.h"
#include "testing/fake_cdp_server.h"
#include "util/error.h"
#include "util/stop.h"

namespace norva::cdp {
namespace {

using nlohmann::json;
using norva::testing::FakeCdpServer;
using namespace std::chrono_literals;

// A scope caps the page commands of its thread: one the page leaves
// unanswered fails at the scope's deadline (the earlier of nested scopes), a
// spent scope refuses a command before it is sent, and the cap goes with the
// scope.
TEST(CommandDeadlineScopeTest, CapsThePageCommandsOfItsThread) {
  FakeCdpServer fake;
  std::atomic<int> evaluations{0};
  fake.on("Runtime.evaluate", [&](const json&) {
    ++evaluations;
    return FakeCdpServer::Action{};  // never answered
  });
  const RawCdpClient client = RawCdpClient::connect(fake.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  const auto page = PageSession::create(BrowserConnection(), "T1", "S1", client, RemoteBrowser::No, BackgroundTab::No);
  const auto timed_out = ::testing::ThrowsMessage<Error>(::testing::StrEq("CDP command timed out: Runtime.evaluate"));

  EXPECT_TRUE(command_deadline_cap().is_never());
  {
    const CommandDeadlineScope outer(Deadline::in(1h));
    const Deadline soon = Deadline::in(200ms);
    {
      const CommandDeadlineScope inner(soon);
      const CommandDeadlineScope later(Deadline::in(2h));
      EXPECT_EQ(command_deadline_cap(), soon);
      EXPECT_THAT([&] { page->evaluate("1", kNoStop); }, timed_out);
      EXPECT_EQ(evaluations.load(), 1);
      EXPECT_THAT([&] { page->evaluate("1", kNoStop); }, timed_out);
      EXPECT_EQ(evaluations.load(), 1) << "a spent cap sent the command";
    }
    EXPECT_NE(command_deadline_cap(), soon);
    EXPECT_FALSE(command_deadline_cap().is_never());
  }
  EXPECT_TRUE(command_deadline_cap().is_never());
  // The grace of a wait's commands comes on top of the wait.
  const Deadline wait = Deadline::in(1s);
  EXPECT_EQ(wait_command_cap(wait).time_point() - wait.time_point(), kReadingGrace);
  EXPECT_TRUE(wait_command_cap(Deadline::never()).is_never());
}

}  // namespace
}  // namespace norva::cdp
