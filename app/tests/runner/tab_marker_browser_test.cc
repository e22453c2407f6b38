#include <gtest/gtest.h>

#include "cdp/browser_connection.h"
#include "cdp/page_session.h"
#include "cdp/raw_cdp_client.h"
#include "runner/tab_marker.h"
#include "testing/chromium.h"
#include "testing/fixture_server.h"
#include "testing/test_env.h"
#include "util/stop.h"
#include "util/sync.h"

namespace norva::runner {
namespace {

struct RecordedEvent {
  std::string task_id;
  std::string kind;
  std::string text;
  std::optional<tasks::AgentTaskSnapshot> snapshot;
};

class TabMarkerBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    server_.route("GET", "/shop", 200, "text/html", "<html><head><title>Shop</title></head><body>shop</body></html>");
    browser_ = std::make_unique<testing::ChromiumBrowser>();
    client_ = cdp::RawCdpClient::connect(browser_->ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
    tasks::AgentTaskSnapshot task;
    task.task_id = kTaskId;
    task.task = "compare  espresso machines";
    task.status = "running";
    registry_.emplace(tasks::AgentTaskRegistry::from_tasks({task}));
  }

  std::shared_ptr<cdp::PageSession> open_tab(const std::string& url) {
    const std::string target_id = client_->call("Target.createTarget", {{"url", url}}, kNoStop).at("targetId");
    const std::string session_id =
        client_->call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, kNoStop).at("sessionId");
    connection_.register_page(target_id, cdp::RegisteredPage{target_id, nullptr});
    return cdp::PageSession::create(connection_, target_id, session_id, *client_, cdp::RemoteBrowser::No,
                                    cdp::BackgroundTab::No);
  }

  bool record(const cdp::PageSession& page) {
    return record_task_tab(*registry_, emitter_, kTaskId, "compare  espresso machines", page, kNoStop);
  }

  static std::string title_of(const cdp::PageSession& page) {
    return page.evaluate_without_snapshot("document.title", kNoStop).get<std::string>();
  }

  // Polls the page's title until it equals `expected`; the last title read.
  static std::string wait_for_title(const cdp::PageSession& page, const std::string& expected) {
    const Deadline deadline = Deadline::in(std::chrono::seconds(15));
    std::string title;
    while (!deadline.expired()) {
      title = title_of(page);
      if (title == expected) break;
      sleep_for(std::chrono::milliseconds(100), {});
    }
    return title;
  }

  static constexpr const char* kTaskId = "task-1765963200000-12";
  const std::string prefix_ = tab_title_prefix(kTaskId, "compare  espresso machines");
  testing::TempHome home_;
  testing::FixtureServer server_;
  std::unique_ptr<testing::ChromiumBrowser> browser_;
  std::optional<cdp::RawCdpClient> client_;
  cdp::BrowserConnection connection_;
  std::optional<tasks::AgentTaskRegistry> registry_;
  std::vector<RecordedEvent> events_;
  TaskEventEmitter emitter_ = [this](std::string_view task_id, std::string_view kind, std::string text,
                                     std::optional<tasks::AgentTaskSnapshot> snapshot) {
    events_.push_back({std::string(task_id), std::string(kind), std::move(text), std::move(snapshot)});
  };
};

TEST_F(TabMarkerBrowserTest, RecordsTheTabAndKeepsItsTitlePrefixed) {
  const auto page = open_tab(server_.url("/shop"));
  ASSERT_EQ(wait_for_title(*page, "Shop"), "Shop");
  ASSERT_TRUE(record(*page));

  const tasks::AgentTaskSnapshot task = *registry_->get(kTaskId);
  EXPECT_EQ(task.target_id, page->target_id());
  EXPECT_EQ(task.page_url, server_.url("/shop"));
  EXPECT_EQ(task.page_title_marker, std::string("task:") + kTaskId);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, "tab");
  EXPECT_EQ(events_[0].text, "chrome tab marked as controlled by norva");
  ASSERT_TRUE(events_[0].snapshot.has_value());
  EXPECT_EQ(events_[0].snapshot->target_id, page->target_id());

  EXPECT_EQ(title_of(*page), prefix_ + " · Shop");
  // The page renames itself: the prefix comes back on the next tick.
  page->evaluate_without_snapshot("document.title = 'Checkout'; 1", kNoStop);
  EXPECT_EQ(wait_for_title(*page, prefix_ + " · Checkout"), prefix_ + " · Checkout");

  // The same tab again: marked once more without doubling, and no new event.
  ASSERT_TRUE(record(*page));
  EXPECT_EQ(title_of(*page), prefix_ + " · Checkout");
  EXPECT_EQ(events_.size(), 1u);

  // Marked with another prefix (as a recovered tab is): it replaces the
  // earlier one instead of standing before it, and the page's renames still
  // keep one prefix.
  const std::string recovered = "◼ norva · task:" + std::string(kTaskId) + " · recovered task";
  EXPECT_EQ(page->evaluate_without_snapshot(tab_marker_script(recovered), kNoStop), recovered + " · Checkout");
  page->evaluate_without_snapshot("document.title = 'Cart'; 1", kNoStop);
  EXPECT_EQ(wait_for_title(*page, recovered + " · Cart"), recovered + " · Cart");
  EXPECT_EQ(page->evaluate_without_snapshot(tab_marker_script(recovered), kNoStop), recovered + " · Cart");
}

TEST_F(TabMarkerBrowserTest, ABlankTabShowsThePrefixAloneAndANewTabIsAnnounced) {
  const auto first = open_tab(server_.url("/shop"));
  ASSERT_TRUE(record(*first));
  const auto blank = open_tab("about:blank");
  ASSERT_TRUE(record(*blank));
  EXPECT_EQ(title_of(*blank), prefix_);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].snapshot->target_id, blank->target_id());
}

TEST_F(TabMarkerBrowserTest, AFinishedTaskIsNeitherRecordedNorMarked) {
  registry_->update_task(kTaskId, [](tasks::AgentTaskSnapshot& task) {
    task.status = "cancelled";
    task.target_id = "earlier-tab";
  });
  const auto page = open_tab(server_.url("/shop"));
  ASSERT_EQ(wait_for_title(*page, "Shop"), "Shop");
  EXPECT_FALSE(record(*page));
  EXPECT_EQ(registry_->get(kTaskId)->target_id, "earlier-tab");
  EXPECT_EQ(title_of(*page), "Shop");
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace norva::runner
