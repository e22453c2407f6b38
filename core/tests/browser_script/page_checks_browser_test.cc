#include "sites/browser_script/page_checks.h"

#include <gtest/gtest.h>

#include "cdp/browser_connection.h"
#include "cdp/page_session.h"
#include "cdp/raw_cdp_client.h"
#include "testing/chromium.h"
#include "testing/fixture_server.h"
#include "testing/test_env.h"
#include "util/config.h"
#include "util/stop.h"

namespace norva::sites::browser_script {
namespace {

class PageChecksBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    config_set_value("browser.action_speeds.other", "instant");
    server_.mount("/xhs", std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "xhs");
    browser_ = std::make_unique<testing::ChromiumBrowser>();
    client_ = cdp::RawCdpClient::connect(browser_->ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
    const std::string target_id = client_->call("Target.createTarget", {{"url", "about:blank"}}, kNoStop).at("targetId");
    const std::string session_id =
        client_->call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, kNoStop).at("sessionId");
    connection_.register_page(target_id, cdp::RegisteredPage{target_id, nullptr});
    page_ = cdp::PageSession::create(connection_, target_id, session_id, *client_, cdp::RemoteBrowser::No,
                                     cdp::BackgroundTab::No);
  }

  testing::TempHome home_;
  testing::FixtureServer server_;
  std::unique_ptr<testing::ChromiumBrowser> browser_;
  std::optional<cdp::RawCdpClient> client_;
  cdp::BrowserConnection connection_;
  std::shared_ptr<cdp::PageSession> page_;
};

TEST_F(PageChecksBrowserTest, ProbesBlockPages) {
  const struct {
    const char* page;
    std::optional<std::string> block;
  } kCases[] = {
      {"hidden_captcha.html", std::nullopt},
      {"rate_limited.html", "rate_limited"},
      {"captcha_rate_limited.html", "captcha_required"},
      {"verification.html", "security_verification"},
      {"long_text.html", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.page);
    page_->navigate(server_.url(std::string("/xhs/") + c.page), std::chrono::seconds(30), kNoStop);
    EXPECT_EQ(probe_page_blocks(*page_, kNoStop), c.block);
  }
}

TEST_F(PageChecksBrowserTest, ReadsPageInfoAndReportsFailures) {
  const std::string url = server_.url("/xhs/verification.html");
  page_->navigate(url, std::chrono::seconds(30), kNoStop);
  const nlohmann::json info = read_page_info(*page_, kNoStop);
  EXPECT_EQ(info.at("url"), url);
  EXPECT_EQ(info.at("title"), "Verify");
  EXPECT_TRUE(info.at("ready_state") == "complete" || info.at("ready_state") == "interactive") << info.dump();
  EXPECT_EQ(info.size(), 3u);
  browser_->kill();
  const nlohmann::json failed = read_page_info(*page_, kNoStop);
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  EXPECT_FALSE(failed.at("error").get<std::string>().empty());
  EXPECT_EQ(probe_page_blocks(*page_, kNoStop), std::nullopt);
}

}  // namespace
}  // namespace norva::sites::browser_script
