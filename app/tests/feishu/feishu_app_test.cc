#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/fake_lark_cli.h"
#include "testing/norva_app.h"

namespace norva::feishu {
namespace {

using nlohmann::json;

// The application itself, with the stand-in client on PATH: the account
// commands answer through it.
TEST(FeishuAppTest, TheAccountCommandsAnswerOverHttp) {
  testing::TempDir home;
  const testing::FakeLarkCliHome cli(home.path() / ".fake-lark-cli");
  json store = {{"active", "norva"},
                {"profiles",
                 {{{"name", "norva"}, {"user", "测试用户"}, {"token_status", "valid"}, {"scopes", json::array()},
                   {"identity", {{"avatar_url", "https://a/1.png"}, {"tenant_key", "t-1"}}}},
                  {{"name", "spare"}, {"user", nullptr}, {"token_status", "none"}, {"scopes", json::array()}}}}};
  cli.write_store(store);
  const char* path = std::getenv("PATH");
  testing::NorvaApp app(testing::NorvaApp::Options{
      .env = {{"PATH", testing::fake_lark_cli_dir().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}},
      .home = home.path()});

  const auto accounts = app.invoke("feishu_accounts");
  ASSERT_EQ(accounts.status, 200) << accounts.body;
  EXPECT_EQ(accounts.json(), json::parse(R"([
    {"profile":"norva","user_name":"测试用户","avatar_url":null,"tenant_key":null,"connected":true,"active":true},
    {"profile":"spare","user_name":null,"avatar_url":null,"tenant_key":null,"connected":false,"active":false}])"));

  const std::vector<std::pair<std::string, json>> calls = {
      {"feishu_status", json::object()},
      {"feishu_connect", {{"profile", nullptr}, {"newAccount", false}}},
      {"feishu_select_account", {{"profile", "spare"}}},
      {"feishu_account_identity", {{"profile", "norva"}}},
      {"feishu_disconnect_account", {{"profile", "spare"}}},
  };
  for (const auto& [name, args] : calls) {
    const auto reply = app.invoke(name, args);
    EXPECT_EQ(reply.body.find("command not available yet"), std::string::npos) << name;
    EXPECT_EQ(reply.status, 200) << name << ": " << reply.body;
  }
  EXPECT_EQ(app.invoke("feishu_account_identity", {{"profile", "norva"}}).json(),
            json::parse(R"({"profile":"norva","avatar_url":"https://a/1.png","tenant_key":"t-1"})"));
  const auto refused = app.invoke("feishu_select_account", {{"profile", "--help"}});
  EXPECT_NE(refused.status, 200);
  EXPECT_NE(refused.body.find("飞书账户名称无效"), std::string::npos);
  // The connect made norva active again before spare was selected; spare is
  // gone now.
  EXPECT_EQ(cli.store()["profiles"].size(), 1u);
  EXPECT_EQ(cli.runs().front(), (std::vector<std::string>{"profile", "list"}));
}

}  // namespace
}  // namespace norva::feishu
