#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <httplib.h>

#include "cdp/browser_connection.h"
#include "cdp/page_session.h"
#include "cdp/raw_cdp_client.h"
#include "sites/site_definitions.h"
#include "sites/xhs/tools/xhs_tools.h"
#include "testing/chromium.h"
#include "testing/error_text.h"
#include "testing/fixture_server.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/stop.h"
#include "xhs_test_tools.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;

// A real Chromium in which www.xiaohongshu.com is the loopback HTTPS fixture
// server with the explore page; tabs can be opened as the hosted browser's.
class XhsToolSetBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    const std::string explore =
        fs::read_file(std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "xhs" / "explore_signed_in.html");
    server_.route("GET", "/explore", [explore](const httplib::Request&, httplib::Response& response) {
      response.set_content(explore, "text/html; charset=utf-8");
    });
    testing::ChromiumOptions options;
    options.extra_args.push_back(
        fmt::format("--host-resolver-rules=MAP www.xiaohongshu.com 127.0.0.1:{},MAP * ~NOTFOUND", server_.port()));
    browser_.emplace(options);
    client_ = cdp::RawCdpClient::connect(browser_->ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  }

  std::shared_ptr<cdp::PageSession> open_tab(cdp::RemoteBrowser remote = cdp::RemoteBrowser::No) {
    const std::string target_id = client_->call("Target.createTarget", {{"url", "about:blank"}}, kNoStop).at("targetId");
    const std::string session_id =
        client_->call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, kNoStop).at("sessionId");
    connection_.register_page(target_id, cdp::RegisteredPage{target_id, nullptr});
    return cdp::PageSession::create(connection_, target_id, session_id, *client_, remote, cdp::BackgroundTab::No);
  }

  testing::TempHome home_;
  testing::TempDir skills_;
  testing::ScopedEnv skills_env_{"NORVA_SITE_SKILLS_DIR", skills_.path().string()};
  testing::FixtureServer server_{testing::Tls::Yes};
  std::optional<testing::ChromiumBrowser> browser_;
  std::optional<cdp::RawCdpClient> client_;
  cdp::BrowserConnection connection_;
};

TEST_F(XhsToolSetBrowserTest, TheFullSetNeedsTheSiteAndBothSetsEndInTheBrowserScript) {
  TestToolsInSlots filled;
  const auto page = open_tab();
  EXPECT_EQ(testing::error_of([&] { build_xhs_tool_set(page, nullptr, kNoStop); }),
            "Current page is not Xiaohongshu: unknown");

  std::vector<std::string> agent_names = tool_names(build_xhs_agent_tool_set(page, nullptr));
  ASSERT_EQ(agent_names.size(), 9u);
  EXPECT_EQ(agent_names.back(), "browser_script");
  agent_names.pop_back();
  EXPECT_EQ(agent_names, std::vector<std::string>(kXhsAgentToolOrder.begin(), kXhsAgentToolOrder.end()));

  page->navigate("https://www.xiaohongshu.com/explore", std::chrono::seconds(30), kNoStop);
  std::vector<std::string> full_names = tool_names(build_xhs_tool_set(page, nullptr, kNoStop));
  ASSERT_EQ(full_names.size(), 21u);
  EXPECT_EQ(full_names.back(), "browser_script");
  full_names.pop_back();
  EXPECT_EQ(full_names, std::vector<std::string>(kXhsToolOrder.begin(), kXhsToolOrder.end()));
}

// Once bound, the site definition builds the sets: the agent set for a task
// (the run's model handed through) and the full set for the commands.
TEST_F(XhsToolSetBrowserTest, TheBoundSiteBuildsItsSets) {
  TestToolsInSlots filled;
  bind_xhs_site();
  EXPECT_TRUE(site_agent_tools_bound("xhs"));
  const SiteDefinition* site = site_definition("xhs");
  ASSERT_NE(site, nullptr);
  ASSERT_TRUE(site->build_agent_tools);
  const auto page = open_tab();
  const SiteToolSet agent = (*site->build_agent_tools)(page, std::any(llm::LlmProviderHandle()), std::any(), {});
  EXPECT_EQ(agent.size(), 9u);
  EXPECT_EQ(testing::error_of([&] { site->build_tools(page, std::any(), std::any(), {}); }),
            "Current page is not Xiaohongshu: unknown");
}

TEST_F(XhsToolSetBrowserTest, HostedLoginGuidanceFollowsTheBrowserAndTheLoginMode) {
  const auto own = open_tab();
  const auto hosted = open_tab(cdp::RemoteBrowser::Yes);
  const json login = {{"ok", false}, {"reason", "login_required"}, {"note", "old"}};

  json unchanged = login;
  hosted_login_guidance(*own, unchanged);
  EXPECT_EQ(unchanged, login);

  json limited = {{"ok", false}, {"reason", "rate_limited"}};
  hosted_login_guidance(*hosted, limited);
  EXPECT_EQ(limited, (json{{"ok", false}, {"reason", "rate_limited"}}));
  json listed = json::array({login});
  hosted_login_guidance(*hosted, listed);
  EXPECT_EQ(listed, json::array({login}));

  {
    testing::ScopedEnv mode("NORVA_REMOTE_LOGIN_MODE", " Interactive ");
    json result = login;
    hosted_login_guidance(*hosted, result);
    EXPECT_EQ(result.at("cloud_login_supported"), true);
    EXPECT_FALSE(result.contains("remote_browser"));
    EXPECT_EQ(result.at("note"),
              "the user can control this cloud browser's live view. Call wait_for_login and keep the current "
              "browser session open while the user signs in; continue the original tool when login is detected.");
  }
  {
    testing::ScopedEnv mode("NORVA_REMOTE_LOGIN_MODE", "shared");
    json result = login;
    hosted_login_guidance(*hosted, result);
    EXPECT_EQ(result.at("remote_browser"), true);
    EXPECT_FALSE(result.contains("cloud_login_supported"));
    EXPECT_TRUE(result.at("note").get<std::string>().starts_with("the hosted browser's shared login is unavailable"));
    EXPECT_NE(result.at("note").get<std::string>().find("do NOT call wait_for_login."), std::string::npos);
  }
}

}  // namespace
}  // namespace norva::sites::xhs
