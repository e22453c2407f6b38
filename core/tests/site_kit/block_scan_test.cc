#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cdp/browser_connection.h"
#include "cdp/page_session.h"
#include "sites/kit/page_diagnostics.h"
#include "testing/fake_cdp_server.h"
#include "util/stop.h"

namespace norva::sites::kit {
namespace {

using nlohmann::json;
using norva::testing::FakeCdpServer;

// A browser that refuses to draw a background tab (no screencast) and never
// answers a capture of it: the block scan gives up on its screenshot within
// the check deadline, says so, and reads nothing.
TEST(XhsBlockScanTest, AScreenshotThatNeverComesIsReportedAfterTheCheckDeadline) {
  FakeCdpServer fake;
  fake.on("Page.startScreencast", [](const json& command) {
    const json refused = {{"id", command["id"]}, {"error", {{"code", -32000}, {"message", "Not supported"}}}};
    return FakeCdpServer::Action{{refused.dump()}};
  });
  fake.on("Page.captureScreenshot", [](const json&) { return FakeCdpServer::Action{}; });
  int recognised = 0;
  set_page_text_recognizer([&](std::string_view, unsigned) {
    ++recognised;
    return std::string();
  });
  const cdp::RawCdpClient client = cdp::RawCdpClient::connect(fake.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  const auto page = cdp::PageSession::create(cdp::BrowserConnection(), "T1", "S1", client, cdp::RemoteBrowser::No,
                                             cdp::BackgroundTab::No);

  json result = {{"ok", false}, {"url", "https://www.xiaohongshu.com/search_result?keyword=coffee"}};
  detect_xhs_block(*page, result, kNoStop);
  set_page_text_recognizer({});
  EXPECT_EQ(result.value("page_ocr_error", ""), "screenshot failed: CDP command timed out: Page.captureScreenshot")
      << result.dump(1);
  EXPECT_FALSE(result.contains("page_ocr_text")) << result.dump(1);
  EXPECT_EQ(recognised, 0);
}

}  // namespace
}  // namespace norva::sites::kit
