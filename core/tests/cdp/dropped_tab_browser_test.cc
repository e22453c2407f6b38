#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "page_browser_fixture.h"
#include "util/log.h"
#include "util/stop.h"

namespace norva::cdp {
namespace {

class DroppedTabBrowserTest : public PageBrowserTest {};

// A close the browser refuses leaves the tab registered and says so in the log.
TEST_F(DroppedTabBrowserTest, FailedCloseKeepsTheRegistryEntryAndWarns) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  const auto logger = log::logger("norva_core::cdp::session");
  logger->sinks().push_back(sink);
  const std::string attached_session = page_->client(kNoStop).session_id.value();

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
  EXPECT_EQ(page_->evaluate_without_snapshot("1 + 1", kNoStop), 2);
}

// A tab closed while its document is still loading can stay open although the
// browser answered the close; the close is repeated until the tab is gone.
TEST_F(DroppedTabBrowserTest, ATabClosedWhileItsPageLoadsIsGone) {
  server_.route("GET", "/slow", [](const httplib::Request&, httplib::Response& response) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    response.set_content("<p>late</p>", "text/html");
  });
  for (int round = 0; round < 3; ++round) {
    const std::shared_ptr<PageSession> tab = open_tab();
    const std::string target_id = tab->target_id();
    PageSession::navigate_via(tab->client(kNoStop), server_.url("/slow"), kNoStop);
    EXPECT_TRUE(close_target(*client_, target_id, kNoStop));
    const std::vector<std::string> open = open_target_ids();
    EXPECT_EQ(std::find(open.begin(), open.end(), target_id), open.end()) << "round " << round;
  }
}

}  // namespace
}  // namespace norva::cdp
