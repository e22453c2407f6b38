#include "feishu/accounts.h"

#include <chrono>

#include <gtest/gtest.h>

#include "feishu/connect_flow.h"
#include "feishu_test_support.h"
#include "testing/error_text.h"

namespace norva::feishu {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class FeishuAccountsTest : public FeishuFixture {
 protected:
  void script_list(const std::string& out, int exit_code = 0, const std::string& err = "") {
    cli_home_.write_script(json::array({{{"match", {"profile", "list"}}, {"stdout", out}, {"stderr", err}, {"exit", exit_code}}}));
  }
};

TEST_F(FeishuAccountsTest, TheListReadsTheClientsProfiles) {
  script_list(R"(warning: update available
[{"name":"a","user":"Ann","tokenStatus":"valid","active":false},
 {"name":"b","user":"  ","tokenStatus":"needs_refresh","active":true},
 {"name":"c","tokenStatus":"expired","active":"yes"},
 {"user":"no name"}, 7, {"name":""}])");
  const auto accounts = list_lark_cli_profiles(kNoStop);
  ASSERT_EQ(accounts.size(), 4u);
  EXPECT_EQ(accounts[0].to_json().dump(),
            R"({"profile":"a","user_name":"Ann","avatar_url":null,"tenant_key":null,"connected":true,"active":false})");
  EXPECT_EQ(accounts[1].user_name, std::nullopt);
  EXPECT_TRUE(accounts[1].connected && accounts[1].active);
  EXPECT_FALSE(accounts[2].connected || accounts[2].active);
  EXPECT_EQ(accounts[3].profile, "");

  script_list("");
  EXPECT_TRUE(list_lark_cli_profiles(kNoStop).empty());
  script_list(R"({"profiles":[]})");
  EXPECT_EQ(testing::error_of([] { list_lark_cli_profiles(kNoStop); }), "无法解析飞书账户列表");
  script_list("", 1, "Error: no active profile\n");
  EXPECT_TRUE(list_lark_cli_profiles(kNoStop).empty());
  script_list(R"({"error":{"message":"config is broken"}})", 1);
  EXPECT_EQ(testing::error_of([] { list_lark_cli_profiles(kNoStop); }), "config is broken");
  cli_home_.write_script(json::array());
  EXPECT_TRUE(list_lark_cli_profiles(kNoStop).empty());  // the stand-in is not configured at all
}

TEST_F(FeishuAccountsTest, StatusFollowsTheClient) {
  json store = store_with({{"first", false}, {"second", true}});
  store["active"] = "second";
  cli_home_.write_store(store);
  const FeishuStatus active = feishu_status(std::nullopt, kNoStop);
  EXPECT_EQ(active.to_json().dump(),
            R"({"configured":true,"connected":true,"identity":"user","profile":"second","user_name":"用户 second","message":null})");
  EXPECT_EQ(feishu_status("  ", kNoStop).profile, "second");

  const FeishuStatus signed_out = feishu_status("first", kNoStop);
  EXPECT_TRUE(signed_out.configured);
  EXPECT_FALSE(signed_out.connected);
  EXPECT_EQ(signed_out.identity, "bot");
  EXPECT_EQ(signed_out.message, "user not logged in; run auth login");
  EXPECT_EQ(testing::error_of([] { require_feishu_connection("first", kNoStop); }),
            "user not logged in; run auth login");

  const FeishuStatus missing = feishu_status("nobody", kNoStop);
  EXPECT_FALSE(missing.configured);
  EXPECT_EQ(missing.message, "Error: profile \"nobody\" not found");

  cli_home_.write_store(store_with({}));
  EXPECT_EQ(feishu_status(std::nullopt, kNoStop).profile, "norva");
}

TEST_F(FeishuAccountsTest, ScopeChecksReadOk) {
  json store = store_with({{"norva", true}});
  store["profiles"][0]["scopes"] = {"docx:document:create"};
  cli_home_.write_store(store);
  EXPECT_TRUE(check_lark_cli_scope("norva", "docx:document:create", kNoStop));
  EXPECT_FALSE(check_lark_cli_scope("norva", "im:chat:read", kNoStop));
  wait_for_feishu_scope("norva", "docx:document:create", "创建飞书文档", kNoStop);
  cli_home_.write_script(json::array({{{"match", {"auth", "check"}}, {"stdout", "not json"}, {"exit", 1}}}));
  EXPECT_EQ(testing::error_of([] { check_lark_cli_scope("norva", "x", kNoStop); }), "飞书 CLI 执行失败");
}

TEST_F(FeishuAccountsTest, SelectIdentityAndDisconnect) {
  json store = store_with({{"norva", true}, {"work", false}});
  store["profiles"][0]["identity"] = {{"avatar_thumb", nullptr}, {"avatar_url", "https://a/1.png"}, {"tenant_key", 42}};
  store["profiles"][0]["token_status"] = "valid";
  cli_home_.write_store(store);

  const FeishuStatus selected = feishu_select_account("work", kNoStop);
  EXPECT_FALSE(selected.connected);  // the switch itself succeeded
  EXPECT_EQ(cli_home_.store()["active"], "work");
  const std::size_t runs_before = cli_home_.runs().size();
  EXPECT_EQ(testing::error_of([] { feishu_select_account("Work", kNoStop); }), "这个飞书账户配置不存在，请重新连接");
  EXPECT_EQ(testing::error_of([] { feishu_select_account("work ", kNoStop); }), "这个飞书账户配置不存在，请重新连接");
  EXPECT_EQ(cli_home_.runs().size(), runs_before + 2);  // two listings, no switch

  EXPECT_EQ(feishu_account_identity("norva", kNoStop).to_json().dump(),
            R"({"profile":"norva","avatar_url":null,"tenant_key":null})");
  store = cli_home_.store();
  store["profiles"][0]["identity"] = {{"avatar_url", "https://a/2.png"}, {"tenant_key", "t-1"}};
  cli_home_.write_store(store);
  EXPECT_EQ(feishu_account_identity("norva", kNoStop).to_json().dump(),
            R"({"profile":"norva","avatar_url":"https://a/2.png","tenant_key":"t-1"})");
  cli_home_.write_script(json::array({{{"match", {"api"}}, {"stdout", R"({"avatar_url":"top","data":null})"}}}));
  EXPECT_EQ(feishu_account_identity("norva", kNoStop).avatar_url, std::nullopt);
  cli_home_.write_script(json::array({{{"match", {"api"}}, {"stdout", R"({"avatar_url":"top"})"}}}));
  EXPECT_EQ(feishu_account_identity("norva", kNoStop).avatar_url, "top");
  cli_home_.write_script(json::array());
  EXPECT_EQ(testing::error_of([] { feishu_account_identity("work", kNoStop); }),
            "user access token missing; run auth login");
  cli_home_.write_script(json::array({{{"match", {"api"}}, {"delay_ms", 12000}}}));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::error_of([] { feishu_account_identity("norva", kNoStop); }), "读取飞书账户信息超时");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 8s);
  cli_home_.write_script(json::array());

  EXPECT_EQ(testing::error_of([&] { feishu_disconnect_account(app_.feishu(), "nobody", kNoStop); }), "这个飞书账户配置不存在");
  feishu_disconnect_account(app_.feishu(), "work", kNoStop);
  EXPECT_EQ(cli_home_.runs().back(), (std::vector<std::string>{"profile", "remove", "work"}));
  feishu_disconnect_account(app_.feishu(), "norva", kNoStop);
  EXPECT_EQ(cli_home_.runs().back(), (std::vector<std::string>{"config", "remove"}));
  EXPECT_TRUE(cli_home_.store().is_null());
  EXPECT_EQ(testing::error_of([&] { feishu_disconnect_account(app_.feishu(), "norva", kNoStop); }), "这个飞书账户配置不存在");
  EXPECT_EQ(testing::error_of([] { feishu_select_account("norva", kNoStop); }), "这个飞书账户配置不存在，请重新连接");
}

}  // namespace
}  // namespace norva::feishu
