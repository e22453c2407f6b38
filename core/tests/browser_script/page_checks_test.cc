#include "sites/browser_script/page_checks.h"

#include <chrono>
#include <functional>
#include <future>
#include <stop_token>

#include <gtest/gtest.h>

#include "cdp/browser_connection.h"
#include "cdp/page_session.h"
#include "cdp/raw_cdp_client.h"
#include "testing/fake_cdp_server.h"
#include "util/error.h"
#include "util/stop.h"
#include "util/sync.h"

namespace norva::sites::browser_script {
namespace {

using Clock = std::chrono::steady_clock;

TEST(PageChecksTest, UrlInSite) {
  const struct {
    const char* site;
    const char* url;
    bool inside;
  } kCases[] = {
      {"xhs", "https://www.xiaohongshu.com/explore", true},
      {"xhs", "https://xiaohongshu.com/", true},
      {"xhs", "https://WWW.XIAOHONGSHU.COM/explore", true},
      {"xhs", "https://www.xiaohongshu.com:443/explore", true},
      {"xhs", "http://www.xiaohongshu.com/explore", false},
      {"xhs", "https://user@www.xiaohongshu.com/", false},
      {"xhs", "https://user:pw@www.xiaohongshu.com/", false},
      {"xhs", "https://www.xiaohongshu.com:8443/", false},
      {"xhs", "https://www.xiaohongshu.com.evil.net/", false},
      {"xhs", "https://notxiaohongshu.com/", false},
      {"xhs", "https://www.douyin.com/", false},
      {"xhs", "not a url", false},
      {"dy", "https://www.douyin.com/video/1", true},
      {"dy", "https://live.douyin.com/", true},
      {"x", "https://x.com/home", false},
      {"web", "https://www.xiaohongshu.com/", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.site) + " " + c.url);
    EXPECT_EQ(url_in_site(c.site, c.url), c.inside);
    EXPECT_EQ(site_url_allowed(c.site, c.url), c.inside);
  }
}

// A stopped run does not wait on a page that never answers its reading: the
// check ends with Cancelled soon after the stop, long before the page
// command deadline would have ended it.
TEST(PageChecksTest, AStopEndsAReadingThePageNeverAnswers) {
  const struct {
    const char* name;
    std::function<void(const cdp::PageSession&, std::stop_token)> check;
  } kCases[] = {
      {"read_page_info", [](const cdp::PageSession& page, std::stop_token stop) { read_page_info(page, stop); }},
      {"probe_page_blocks", [](const cdp::PageSession& page, std::stop_token stop) { probe_page_blocks(page, stop); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::FakeCdpServer fake;
    fake.on("Runtime.evaluate", [](const nlohmann::json&) { return testing::FakeCdpServer::Action{}; });
    const cdp::RawCdpClient client =
        cdp::RawCdpClient::connect(fake.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
    const auto page =
        cdp::PageSession::create(cdp::BrowserConnection(), "T1", "S1", client, cdp::RemoteBrowser::No,
                                 cdp::BackgroundTab::No);
    const auto evaluating = [&fake] {
      for (const nlohmann::json& command : fake.received()) {
        if (command.value("method", "") == "Runtime.evaluate") return true;
      }
      return false;
    };

    std::stop_source run;
    std::future<Clock::time_point> ended = std::async(std::launch::async, [&] {
      EXPECT_THROW(c.check(*page, run.get_token()), Cancelled);
      return Clock::now();
    });
    const Deadline sent = Deadline::in(std::chrono::seconds(20));
    while (!evaluating() && !sent.expired()) sleep_for(std::chrono::milliseconds(20), kNoStop);
    ASSERT_TRUE(evaluating()) << "the check never asked the page";
    const Clock::time_point stopped = Clock::now();
    run.request_stop();
    EXPECT_LT(ended.get() - stopped, std::chrono::seconds(2));
  }
}

}  // namespace
}  // namespace norva::sites::browser_script
