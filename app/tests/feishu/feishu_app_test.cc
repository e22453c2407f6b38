#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "tasks/task_snapshot.h"
#include "testing/fake_lark_cli.h"
#include "testing/norva_app.h"
#include "util/fs.h"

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

// The events of one name in the app's telemetry log, waited for.
std::vector<json> logged_events(const std::filesystem::path& norva_home, const std::string& name, std::size_t count) {
  std::vector<json> found;
  for (int i = 0; i < 200 && found.size() < count; ++i) {
    found.clear();
    const std::string text = fs::read_file_if_exists(norva_home / "app" / "telemetry" / "events.jsonl").value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      const json event = json::parse(text.substr(start, end - start), nullptr, false);
      if (event.is_object() && event.value("event", "") == name) found.push_back(event["properties"]);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (found.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return found;
}

// A finished task's answer, exported and sent through the application's
// commands: the task text and the answer reach the client only inside one
// "--title=" / "--markdown=" argument each, never as words of their own.
TEST(FeishuAppTest, ATaskAnswerIsExportedAndSentOverHttp) {
  testing::TempHome home;
  const testing::FakeLarkCliHome cli(home.home() / ".fake-lark-cli");
  cli.write_store({{"active", "norva"},
                   {"profiles",
                    {{{"name", "norva"},
                      {"user", "测试用户"},
                      {"token_status", "valid"},
                      {"scopes", {"docx:document:create", "im:chat:read", "im:message.send_as_user", "im:message"}}}}},
                   {"chats", {{{"chat_id", "oc_team"}, {"name", "研究小组"}}}}});
  const std::filesystem::path run = home.home() / "runs" / "run-1";
  std::filesystem::create_directories(run);
  fs::write_file_atomic(run / "notes.json", json::array({{{"note_id", "n1"},
                                                          {"title", "[手冲] 测评"},
                                                          {"url", "https://www.xiaohongshu.com/explore/n1?xsec_token=ab)c"}}})
                                                .dump());
  tasks::AgentTaskSnapshot task;
  task.task_id = "task-1-1";
  task.task = "--help 比较三款磨豆机";
  task.sites = tasks::default_task_sites();
  task.status = "completed";
  task.created_at = 1000;
  task.run_id = "run-1";
  task.run_dir = run.string();
  tasks::save_tasks({task});
  const char* path = std::getenv("PATH");
  testing::NorvaApp app(testing::NorvaApp::Options{
      .env = {{"PATH", testing::fake_lark_cli_dir().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
              {"NORVA_TELEMETRY", "on"}},
      .home = home.home()});
  const std::string answer = "--version 结论见 [1](note:n1)";
  const std::string linked =
      "--version 结论见 [\\[手冲\\] 测评](https://www.xiaohongshu.com/explore/n1?xsec_token=ab%29c)";

  const auto chats = app.invoke("feishu_list_chats", {{"profile", "norva"}});
  ASSERT_EQ(chats.status, 200) << chats.body;
  EXPECT_EQ(chats.json(), json::parse(R"([{"chat_id":"oc_team","name":"研究小组","description":null}])"));

  const auto exported =
      app.invoke("feishu_export_task", {{"taskId", "task-1-1"}, {"profile", "norva"}, {"content", answer}});
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.json(), json::parse(R"({"document_id":"doxcn1","url":"https://norva-test.feishu.cn/docx/doxcn1",
      "title":"--help 比较三款磨豆机"})"));
  EXPECT_EQ(cli.store()["documents"][0]["markdown"], linked);

  const auto sent = app.invoke("feishu_send_task_to_chat",
                               {{"taskId", "task-1-1"}, {"profile", "norva"}, {"content", answer}, {"chatId", "oc_team"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.json(), json::parse(R"({"message_id":"om_1","chat_id":"oc_team"})"));
  EXPECT_EQ(cli.store()["messages"][0]["markdown"], "**--help 比较三款磨豆机**\n\n" + linked);

  const auto reported = app.invoke("feishu_report_failure", {{"taskId", "task-1-1"},
                                                             {"destination", "document"},
                                                             {"stage", "open_document"},
                                                             {"durationMs", 15},
                                                             {"error", "no browser"}});
  ASSERT_EQ(reported.status, 200) << reported.body;

  std::size_t title_args = 0;
  std::size_t markdown_args = 0;
  for (const auto& argv : cli.runs()) {
    for (const auto& arg : argv) {
      const bool outside_text = arg.find("比较三款磨豆机") != std::string::npos || arg.find("结论见") != std::string::npos ||
                                arg == "--help" || arg == "--version";
      if (!outside_text) continue;
      title_args += arg.starts_with("--title=") ? 1 : 0;
      markdown_args += arg.starts_with("--markdown=") ? 1 : 0;
      EXPECT_TRUE(arg.starts_with("--title=") || arg.starts_with("--markdown=")) << arg;
    }
  }
  EXPECT_EQ(title_args, 1u);
  EXPECT_EQ(markdown_args, 1u);
  for (const auto& entry : std::filesystem::directory_iterator(run)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".norva-feishu-export-")) << entry.path();
  }

  const auto events = logged_events(home.norva_home(), "norva_feishu_export", 3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["destination"], "document");
  EXPECT_EQ(events[0]["outcome"], "completed");
  EXPECT_EQ(events[1]["destination"], "chat");
  EXPECT_EQ(events[1]["stage"], "send_chat");
  EXPECT_EQ(events[2]["stage"], "open_document");
  EXPECT_EQ(events[2]["outcome"], "failed");
}

}  // namespace
}  // namespace norva::feishu
