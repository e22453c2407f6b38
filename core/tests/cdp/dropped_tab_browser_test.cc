#include <algorithm>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "page_browser_fixture.h"
#include "util/log.h"

namespace norva::cdp {
namespace {

class DroppedTabBrowserTest : public PageBrowserTest {};

// A close the browser refuses leaves the tab registered and says so in the log.
TEST_F(DroppedTabBrowserTest, FailedCloseKeepsTheRegistryEntryAndWarns) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  const auto logger = log::logger("norva_core::cdp::session");
  logger->sinks().push_back(sink);
  const std::string attached_session = page_->client().session_id.value();

  // A background session whose target does not exist: Target.closeTarget fails.
  connection_.register_page("T1", RegisteredPage{"T1", nullptr});
  auto ghost = PageSession::create(connection_, "T1", attached_session, *client_, RemoteBrowser::No,
                                   BackgroundTab::Yes);
  ghost.reset();

  const bool warned = eventually([&] {
    const auto lines = sink->last_formatted();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("failed to close dropped page session") != std::string::npos &&
             line.find("target_id=T1") != std::string::npos;
    });
  });
  logger->sinks().pop_back();
  EXPECT_TRUE(warned);
  EXPECT_TRUE(connection_.find_page("T1").has_value());
  // The real tab the ghost shared a session with is untouched.
  EXPECT_EQ(page_->evaluate_without_snapshot("1 + 1"), 2);
}

}  // namespace
}  // namespace norva::cdp
