#include "feishu/lark_cli.h"

#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "feishu/accounts.h"
#include "feishu/connect_flow.h"
#include "feishu_test_support.h"
#include "testing/error_text.h"
#include "util/unicode.h"

namespace norva::feishu {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

LarkCliOutput failed_run(std::string out, std::string err) {
  return LarkCliOutput{std::move(out), std::move(err), 1, false};
}

TEST(LarkCliJsonTest, ExtractJsonValueFindsTheFirstCompleteValue) {
  struct Case {
    std::string text;
    std::optional<json> expected;
  };
  const std::vector<Case> cases = {
      {"warning: a newer version is out\n{\"ok\":true}\ntrailing words", json{{"ok", true}}},
      {"  42  ", json(42)},
      {"{\"a\": [1, 2], \"b\": ", json{1, 2}},  // unterminated object, complete array
      {"[oops {\"x\":1}", json{{"x", 1}}},
      {"plain text without brackets", std::nullopt},
      {"", std::nullopt},
      {"{\"a\":1} {\"b\":2}", json{{"a", 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_json_value(c.text), c.expected) << c.text;
}

TEST(LarkCliJsonTest, KeySearchIsDepthFirstInKeyOrder) {
  const json value = json::parse(R"({"b": {"code": "  "}, "a": [{"code": 42}], "code": "", "z": {"code": "late"}})");
  // The object's own "code" is blank, so its members are searched, "a" first.
  EXPECT_EQ(find_json_text(value, "code"), "42");
  EXPECT_EQ(find_json_string(value, "code"), "");
  EXPECT_EQ(find_json_text(json::parse(R"({"x": {"y": {"code": 7.5}}})"), "code"), "7.5");
  EXPECT_EQ(find_json_text(json::array(), "code"), std::nullopt);
}

TEST(LarkCliErrorTest, MessagesComeFromJsonThenFromStandardErrorLines) {
  struct Case {
    std::string name;
    LarkCliOutput output;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nested message", failed_run(R"({"error":{"detail":{"message":"deep"},"type":"api"}})", ""), "deep"},
      {"string error", failed_run(R"({"error":"token expired","message":"ignored"})", ""), "token expired"},
      {"stdout JSON without message, stderr JSON with one",
       failed_run(R"({"ok":false})", "log line\n{\"message\":\"from stderr\"}\n"), "from stderr"},
      {"a later value of the stream before standard error",
       failed_run("{\n  \"verification_uri_complete\": \"https://x/?a={[\"\n}\n{\"ok\":false,\"error\":{\"message\":"
                  "\"refused later\"}}\n",
                  "{\"message\":\"from stderr\"}\n"),
       "refused later"},
      {"hint when there is no message", failed_run(R"({"error":{"hint":"run auth login"}})", ""), "run auth login"},
      {"last four meaningful lines",
       failed_run("", "one\n{\ntwo\n  three  \n},\nhttps://open.feishu.cn/help\nfour\n]\nfive\nsix\n"),
       "three\nfour\nfive\nsix"},
      {"nothing at all", failed_run("", ""), "飞书 CLI 执行失败"},
      {"scope approval", failed_run("", "Error: missing required scope(s): im:message\n"),
       "“以用户身份发送消息”权限仍待企业管理员审批。审批通过后再次发送即可。"},
      {"token sync", failed_run(R"({"error":{"message":"device-flow: token response received, but"}})", ""),
       "飞书已经收到授权，正在等待账户和权限状态同步，请稍后重试。"},
  };
  for (const auto& c : cases) EXPECT_EQ(lark_cli_failure_message(c.output), c.message) << c.name;

  const auto full = parse_lark_cli_error(failed_run(
      R"({"_notice":{"update":null},"error":{"message":"denied","type":"permission","subtype":"scope","api_code":99991679,"log_id":"L1"}})",
      ""));
  EXPECT_EQ(full.message, "denied");
  EXPECT_EQ(full.type, "permission");
  EXPECT_EQ(full.subtype, "scope");
  EXPECT_EQ(full.code, "99991679");
  EXPECT_EQ(full.log_id, "L1");
  EXPECT_TRUE(full.update_notice);
  const auto plain = parse_lark_cli_error(failed_run(R"({"error":"plain"})", ""));
  EXPECT_FALSE(plain.type || plain.code || plain.log_id || plain.update_notice);
}

TEST(LarkCliErrorTest, ResponsesNeedSuccessAndJson) {
  EXPECT_EQ(testing::error_of([] { parse_lark_cli_response(LarkCliOutput{" \n\t\n", "", 0, true}); }),
            "飞书 CLI 没有返回 JSON");
  EXPECT_EQ(testing::error_of([] { parse_lark_cli_response(LarkCliOutput{" done \n", "", 0, true}); }),
            "无法解析飞书 CLI 响应：done");
  EXPECT_EQ(testing::error_of([] { parse_lark_cli_response(failed_run(R"({"error":"no"})", "")); }), "no");
  EXPECT_EQ(parse_lark_cli_response(LarkCliOutput{"note\n{\"a\":1}\n", "", 0, true}), json({{"a", 1}}));
}

class LarkCliRunTest : public FeishuFixture {};

TEST_F(LarkCliRunTest, RunsCollectLinesExitCodesAndTimeOut) {
  cli_home_.write_script(json::array({
      {{"match", {"one"}}, {"stdout", "{\"ok\":true}\n"}},
      {{"match", {"unterminated"}}, {"stdout", "first\nlast"}, {"stderr", "warn"}},
      {{"match", {"failing"}}, {"stdout", "{\"error\":{\"message\":\"nope\",\"code\":3}}\n"}, {"exit", 1}},
      {{"match", {"slow"}}, {"delay_ms", 5000}, {"stdout", "late\n"}},
  }));
  const auto one = run_lark_cli({"one"}, 10s, "too slow", std::nullopt, kNoStop);
  EXPECT_EQ(unicode::trim_white_space(one.stdout_text), "{\"ok\":true}");
  EXPECT_EQ(one.stderr_text, "");
  EXPECT_EQ(one.exit_code, 0);
  EXPECT_TRUE(one.success);

  const auto unterminated = run_lark_cli({"unterminated"}, 10s, "too slow", std::nullopt, kNoStop);
  EXPECT_EQ(unterminated.stdout_text, "first\nlast\n");
  EXPECT_EQ(unterminated.stderr_text, "warn\n");
  EXPECT_EQ(lark_cli_lines("bad \xff byte"), "bad \uFFFD byte\n");
  EXPECT_EQ(lark_cli_lines(""), "");

  const auto failing = run_lark_cli({"failing"}, 10s, "too slow", std::nullopt, kNoStop);
  EXPECT_EQ(failing.exit_code, 1);
  EXPECT_FALSE(failing.success);
  EXPECT_EQ(parse_lark_cli_error(failing).code, "3");

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::error_of([] { run_lark_cli({"slow"}, 300ms, "读取飞书账户超时，请重试", std::nullopt, kNoStop); }),
            "读取飞书账户超时，请重试");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

// The export runs the client in a run directory, which agent tools write: a
// "lark-cli" there is never run, whatever PATH says about ".".
TEST_F(LarkCliRunTest, ProgramsInTheCurrentOrARelativeFolderAreNeverRun) {
  const auto run_dir = dir_.path() / "run";
  std::filesystem::create_directories(run_dir / "bin");
  const auto marker = dir_.path() / "planted-ran";
  for (const auto& planted : {run_dir / "lark-cli", run_dir / "bin" / "lark-cli"}) {
    std::ofstream(planted) << "#!/bin/sh\ntouch '" << marker.string() << "'\necho '[]'\n";
    std::filesystem::permissions(planted, std::filesystem::perms::owner_all);
  }
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(run_dir);
  {
    testing::ScopedEnv only_relative("PATH", ".::bin:./bin");
    EXPECT_EQ(testing::error_of([&] { run_lark_cli({"profile", "list"}, 5s, "slow", run_dir, kNoStop); })
                  .rfind("无法启动飞书 CLI：", 0),
              0u);
  }
  {
    testing::ScopedEnv dot_first("PATH", ".:bin:" + testing::fake_lark_cli_dir().string());
    cli_home_.write_store(store_with({{"norva", true}}));
    const auto output = run_lark_cli({"profile", "list"}, 5s, "slow", run_dir, kNoStop);
    EXPECT_TRUE(output.success) << output.stderr_text;
    ASSERT_EQ(cli_home_.log().size(), 1u);
    EXPECT_EQ(cli_home_.log()[0]["cwd"], run_dir.string());
  }
  std::filesystem::current_path(previous);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A profile name reaches the client's command line; one that reads as an
// option, or breaks a line, is refused before anything runs.
TEST_F(LarkCliRunTest, ProfileNamesThatReadAsOptionsAreRefusedBeforeAnyRun) {
  cli_home_.write_store(store_with({{"norva", true}}));
  const std::string too_long(129, 'a');
  for (const std::string& name : std::vector<std::string>{"--help", "-p", "", "a\nb", "tab\there", too_long}) {
    EXPECT_EQ(testing::error_of([&] { feishu_select_account(name, kNoStop); }), "飞书账户名称无效") << name;
    EXPECT_EQ(testing::error_of([&] { feishu_account_identity(name, kNoStop); }), "飞书账户名称无效") << name;
    EXPECT_EQ(testing::error_of([&] { feishu_disconnect_account(app_.feishu(), name, kNoStop); }), "飞书账户名称无效") << name;
    EXPECT_EQ(read_feishu_identity(name, kNoStop).message, "飞书账户名称无效") << name;
  }
  EXPECT_EQ(testing::error_of([&] { connect_flow(app_, app_.feishu(), "--help", false, kNoStop); }), "飞书账户名称无效");
  EXPECT_TRUE(cli_home_.log().empty());
  check_profile_name("norva-2");
  check_profile_name("研究 账户");
}

}  // namespace
}  // namespace norva::feishu
