#include "feishu/chats.h"

#include <future>

#include <gtest/gtest.h>

#include "feishu_task_support.h"
#include "testing/error_text.h"
#include "util/stop.h"

namespace norva::feishu {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::vector<std::string> kAllScopes = {"im:chat:read", "im:message.send_as_user", "im:message"};

TEST(FeishuChatJsonTest, ChatEntriesNeedAStringId) {
  const struct {
    json entry;
    std::optional<json> chat;
  } cases[] = {
      {{{"chat_id", "oc_1"}, {"name", " 小组 "}, {"description", "d"}},
       json{{"chat_id", "oc_1"}, {"name", " 小组 "}, {"description", "d"}}},
      {{{"chat_id", ""}, {"name", " \u3000"}, {"description", ""}},
       json{{"chat_id", ""}, {"name", "未命名群聊"}, {"description", nullptr}}},
      {{{"chat_id", "oc_2"}}, json{{"chat_id", "oc_2"}, {"name", "未命名群聊"}, {"description", nullptr}}},
      {{{"chat_id", 7}, {"name", "n"}}, std::nullopt},
      {{{"name", "n"}}, std::nullopt},
      {json("oc_3"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto chat = feishu_chat_from_json(c.entry);
    ASSERT_EQ(chat.has_value(), c.chat.has_value()) << c.entry.dump();
    if (chat) {
      EXPECT_EQ(json::parse(chat->to_json().dump()), *c.chat) << c.entry.dump();
    }
  }
  std::set<std::string> scopes{"a"};
  collect_json_strings(scopes, json::array({"b", 1, nullptr, "a", json::array({"c"})}));
  collect_json_strings(scopes, json("d"));
  EXPECT_EQ(scopes, (std::set<std::string>{"a", "b"}));
}

class FeishuChatsTest : public FeishuTaskFixture {
 protected:
  json send_args(const std::string& content, const std::string& chat_id = "oc_team") const {
    return {{"taskId", kTaskId}, {"profile", "norva"}, {"content", content}, {"chatId", chat_id}};
  }
  std::size_t client_runs_named(const std::string& word) const {
    std::size_t n = 0;
    for (const auto& argv : cli_home_.runs()) n += std::find(argv.begin(), argv.end(), word) != argv.end() ? 1 : 0;
    return n;
  }
};

// The chats may stand under "data" or at the top; a "data" without them is
// no list, whatever stands beside it. One page of at most 50.
TEST_F(FeishuChatsTest, ChatListsComeFromDataOrTheTopLevel) {
  cli_home_.write_store(signed_in_store(kAllScopes));
  json many = json::array();
  for (int i = 0; i < 60; ++i) many.push_back({{"chat_id", "oc_" + std::to_string(i)}, {"name", "c"}});
  const struct {
    std::string stdout_text;
    std::string expected;  // the reply, or the error text
  } cases[] = {
      {R"({"data":{"chats":[{"chat_id":"oc_a","name":"A"},7,{"chat_id":"oc_b"}]}})",
       R"([{"chat_id":"oc_a","name":"A","description":null},{"chat_id":"oc_b","name":"未命名群聊","description":null}])"},
      {"warning: update available\n" + json{{"chats", json::array({{{"chat_id", "oc_a"}, {"name", "A"}}})}}.dump(),
       R"([{"chat_id":"oc_a","name":"A","description":null}])"},
      {R"({"data":{"items":[]},"chats":[{"chat_id":"oc_a"}]})", "飞书响应里没有群聊列表"},
      {R"({"data":{"chats":[]}})", "[]"},
      {json{{"data", {{"chats", many}}}}.dump(), ""},
  };
  for (const auto& c : cases) {
    cli_home_.write_script(json::array({{{"match", {"im", "+chat-list"}}, {"stdout", c.stdout_text + "\n"}}}));
    const auto outcome = call("feishu_list_chats", {{"profile", "norva"}});
    if (c.expected.empty()) {
      ASSERT_EQ(outcome.kind, commands::CommandOutcome::Kind::Ok) << outcome.error;
      EXPECT_EQ(json::parse(outcome.reply.body).size(), 50u);
    } else if (c.expected.front() == '[') {
      ASSERT_EQ(outcome.kind, commands::CommandOutcome::Kind::Ok) << outcome.error;
      EXPECT_EQ(outcome.reply.body, c.expected);
    } else {
      EXPECT_EQ(outcome.error, c.expected);
    }
  }
  // The stand-in's own list, asked for as the chat list's arguments say.
  cli_home_.write_script(json::array());
  const auto listed = call("feishu_list_chats", {{"profile", "norva"}});
  EXPECT_EQ(
      listed.reply.body,
      R"([{"chat_id":"oc_team","name":"研究小组","description":"每周汇报"},{"chat_id":"oc_","name":"未命名群聊","description":null}])");
  EXPECT_EQ(cli_home_.runs().back(),
            (std::vector<std::string>{"--profile", "norva", "im", "+chat-list", "--as", "user", "--sort", "active_time",
                                      "--page-size", "50", "--format", "json"}));

  cli_home_.write_store(store_with({{"norva", false}}));
  EXPECT_EQ(error_of_call("feishu_list_chats", {{"profile", "norva"}}), "user not logged in; run auth login");
}

// With the send scopes granted: the status read, the scope check and the
// send, no sign-in, no lock; the answer travels in one "--markdown=" argument.
TEST_F(FeishuChatsTest, SendWithGrantedScopesMakesThreeRuns) {
  cli_home_.write_store(signed_in_store(kAllScopes));
  write_notes(json::array({{{"note_id", "n1"}, {"title", "T1"}, {"url", "https://x.test/n1?xsec_token=t"}}}));
  const auto outcome = call("feishu_send_task_to_chat", send_args("\n\n  -- 见 [1](note:n1)  \n\n"));
  ASSERT_EQ(outcome.kind, commands::CommandOutcome::Kind::Ok) << outcome.error;
  EXPECT_EQ(outcome.reply.body, R"({"message_id":"om_1","chat_id":"oc_team"})");

  const auto runs = cli_home_.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1], (std::vector<std::string>{"--profile", "norva", "auth", "check", "--scope",
                                               "im:message.send_as_user im:message", "--json"}));
  const std::string message = "**-rf 比较三款手冲咖啡磨豆机**\n\n-- 见 [T1](https://x.test/n1?xsec_token=t)";
  EXPECT_EQ(runs[2], (std::vector<std::string>{"--profile", "norva", "im", "+messages-send", "--as", "user",
                                               "--chat-id", "oc_team", "--markdown=" + message, "--format", "json"}));
  EXPECT_EQ(cli_home_.store()["messages"][0]["markdown"], message);
  EXPECT_TRUE(connect_events().empty());

  const auto events = export_events(1);
  ASSERT_EQ(events.size(), 1u);
  json expected = json::parse(R"({"task_id":"task-1-1","run_id":"run-1","destination":"chat","stage":"send_chat",
      "outcome":"completed","error":null,"cli_exit_code":null,"cli_error_type":null,"cli_error_subtype":null,
      "cli_error_code":null,"cli_log_id":null,"cli_update_available":null,"message_id_present":true})");
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(events[0][key], value) << key;
}

// Scopes the check doesn't see although the account holds them: the send
// signs the user in again under connect_lock, relays the link, then sends.
TEST_F(FeishuChatsTest, MissingSendScopesSignTheUserInAgain) {
  cli_home_.write_store(signed_in_store(kAllScopes));
  cli_home_.write_script(
      json::array({{{"match", {"auth", "check"}}, {"times", 2}, {"stdout", "{\"ok\":false}\n"}, {"exit", 1}}}));
  auto send = std::async(std::launch::async, [&] { return call("feishu_send_task_to_chat", send_args("答案")); });
  std::vector<json> events;
  for (int i = 0; i < 400 && events.size() < 2; ++i) {
    events = connect_events();
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(events.size(), 2u);
  // While the user is signing in, the lock is held: a connect flow would wait.
  EXPECT_FALSE(app_.feishu().connect_lock->lock_until(Deadline::in(0ms), kNoStop));
  cli_home_.answer_login("norva", true);
  const auto outcome = send.get();
  ASSERT_EQ(outcome.kind, commands::CommandOutcome::Kind::Ok) << outcome.error;
  EXPECT_EQ(outcome.reply.body, R"({"message_id":"om_1","chat_id":"oc_team"})");

  const std::string link = "https://accounts.feishu.cn/oauth/v1/device/verify?flow_id=fake&user_code=ABCD-EFGH";
  EXPECT_EQ(connect_events(), (std::vector<json>{
                                  {{"stage", "user"}, {"state", "starting"}, {"url", nullptr}},
                                  {{"stage", "user"}, {"state", "awaiting_authorization"}, {"url", link}},
                                  {{"stage", "user"}, {"state", "completed"}, {"url", nullptr}},
                              }));
  EXPECT_EQ(opened(), std::vector<std::string>{link});
  EXPECT_EQ(client_runs_named("login"), 1u);
  EXPECT_TRUE(app_.feishu().connect_lock->lock_until(Deadline::in(0ms), kNoStop));
  app_.feishu().connect_lock->unlock();
}

// A sign-in the user refuses still ends the "user" stage; the send then
// fails with the sign-in's own reason.
TEST_F(FeishuChatsTest, ARefusedSignInEndsTheSendWithItsReason) {
  cli_home_.write_store(signed_in_store(kAllScopes));
  cli_home_.write_script(
      json::array({{{"match", {"auth", "check"}}, {"times", 3}, {"stdout", "{\"ok\":false}\n"}, {"exit", 1}}}));
  auto send = std::async(std::launch::async, [&] { return call("feishu_send_task_to_chat", send_args("答案")); });
  for (int i = 0; i < 400 && connect_events().size() < 2; ++i) std::this_thread::sleep_for(25ms);
  cli_home_.answer_login("norva", false);
  // The sign-in's refusal, not "发送权限尚未生效": the first JSON the client
  // printed is its link, which holds no error; the value after it does.
  EXPECT_EQ(send.get().error, "authorization denied by the user");
  const auto events = connect_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], (json{{"stage", "user"}, {"state", "completed"}, {"url", nullptr}}));
  EXPECT_EQ(client_runs_named("+messages-send"), 0u);
  EXPECT_EQ(export_events(1).at(0)["stage"], "check_send_scopes");
}

// A send cancelled while the client sends ends as Cancelled and is still
// recorded, as failed in the stage it was cancelled in.
TEST_F(FeishuChatsTest, ACancelledSendRecordsItsEventWithItsStage) {
  cli_home_.write_store(signed_in_store(kAllScopes));
  cli_home_.write_script(json::array({{{"match", {"+messages-send"}}, {"delay_ms", 60000}}}));
  std::stop_source stop;
  auto sent = std::async(std::launch::async, [&] {
    return feishu_send_task_to_chat(app_, kTaskId, "norva", "答案", "oc_team", stop.get_token());
  });
  for (int i = 0; i < 400 && client_runs_named("+messages-send") == 0; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(client_runs_named("+messages-send"), 1u);
  stop.request_stop();
  ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
  EXPECT_THROW(sent.get(), Cancelled);
  const auto events = export_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["destination"], "chat");
  EXPECT_EQ(events[0]["stage"], "execute_send");
  EXPECT_EQ(events[0]["outcome"], "failed");
  EXPECT_EQ(events[0]["error"], "飞书 CLI 已停止");
  EXPECT_EQ(events[0]["message_id_present"], false);
}

// Each failure names its stage in telemetry; only a failed send command
// carries the client's details.
TEST_F(FeishuChatsTest, SendFailuresCarryTheirStage) {
  cli_home_.write_store(signed_in_store(kAllScopes));
  const struct {
    std::string name;
    json args;
    json script;  // rules of the stand-in for this send
    std::string error;
    std::string stage;
  } cases[] = {
      {"capital prefix", send_args("a", "OC_team"), json::array(), "无效的飞书群聊 ID", "validate_send_request"},
      {"blank before prefix", send_args("a", " oc_team"), json::array(), "无效的飞书群聊 ID", "validate_send_request"},
      {"blank content", send_args(" \n \n"), json::array(), "这个答案没有可发送的内容", "validate_send_request"},
      {"unknown task",
       {{"taskId", "task-9-9"}, {"profile", "norva"}, {"content", "a"}, {"chatId", "oc_team"}},
       json::array(),
       "unknown task: task-9-9",
       "validate_send_request"},
      {"unknown chat", send_args("a", "oc_x"), json::array(), "chat oc_x not found", "execute_send"},
      {"no json", send_args("a"), json::array({{{"match", {"+messages-send"}}, {"stdout", "sent\n"}}}),
       "无法解析飞书 CLI 响应", "parse_send_response"},
      {"empty message id", send_args("a"),
       json::array({{{"match", {"+messages-send"}}, {"stdout", "{\"data\":{\"message_id\":\"\"}}\n"}}}),
       "飞书已返回成功，但响应里没有消息 ID", "verify_send_response"},
  };
  for (const auto& c : cases) {
    cli_home_.write_script(c.script);
    EXPECT_EQ(error_of_call("feishu_send_task_to_chat", c.args), c.error) << c.name;
  }
  const auto events = export_events(std::size(cases));
  ASSERT_EQ(events.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(events[i]["stage"], cases[i].stage) << cases[i].name;
    EXPECT_EQ(events[i]["outcome"], "failed") << cases[i].name;
    EXPECT_EQ(events[i]["message_id_present"], false) << cases[i].name;
    if (cases[i].stage != "execute_send") {
      EXPECT_EQ(events[i]["cli_exit_code"], nullptr) << cases[i].name;
      EXPECT_EQ(events[i]["cli_update_available"], nullptr) << cases[i].name;
    }
  }
  EXPECT_EQ(events[3]["run_id"], nullptr);
  EXPECT_EQ(events[4]["cli_exit_code"], 1);
  EXPECT_EQ(events[4]["cli_error_type"], "not_found");
  EXPECT_EQ(events[4]["cli_update_available"], false);
  EXPECT_EQ(events[4]["cli_log_id"], nullptr);
  EXPECT_EQ(events[5]["run_id"], "run-1");
}

// Scopes the account lacks need the administrator: no sign-in is started.
// A profile that isn't signed in fails at the connection check.
TEST_F(FeishuChatsTest, ScopesTheAccountLacksAndSignedOutProfilesFailEarly) {
  cli_home_.write_store(signed_in_store({"im:chat:read", "im:message"}));
  EXPECT_EQ(error_of_call("feishu_send_task_to_chat", send_args("a")),
            "“以用户身份发送消息”权限仍待企业管理员审批。审批通过后再次发送即可。");
  EXPECT_EQ(client_runs_named("login"), 0u);
  EXPECT_EQ(client_runs_named("+messages-send"), 0u);
  EXPECT_TRUE(connect_events().empty());

  cli_home_.write_store(store_with({{"norva", false}}));
  EXPECT_EQ(error_of_call("feishu_send_task_to_chat", send_args("a", "bad-id")), "user not logged in; run auth login");
  const auto events = export_events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["stage"], "check_send_scopes");
  EXPECT_EQ(events[1]["stage"], "check_connection");
}

// A message longer than one command-line argument may be would fail the
// client's start: it is refused with a pointer to the document export, before
// any client run. One that just fits goes through.
TEST_F(FeishuChatsTest, AnswersTooLongForTheCommandLineAreRefusedBeforeAnyRun) {
  cli_home_.write_store(signed_in_store(kAllScopes));
  const auto outcome = call("feishu_send_task_to_chat", send_args(std::string(200 * 1024, 'a')));
  EXPECT_EQ(outcome.error, "这个答案太长，无法发送到群聊，请导出为飞书文档");
  EXPECT_TRUE(cli_home_.log().empty());
  const auto events = export_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["stage"], "validate_send_request");

  const std::string header = "**-rf 比较三款手冲咖啡磨豆机**\n\n";
  const std::size_t room = kMaxClientArgumentBytes - std::string("--markdown=").size() - header.size();
  EXPECT_EQ(validate_send_request(registry_, kTaskId, std::string(room, 'b'), "oc_team").size(), header.size() + room);
  EXPECT_EQ(
      testing::error_of([&] { validate_send_request(registry_, kTaskId, std::string(room + 1, 'b'), "oc_team"); }),
      "这个答案太长，无法发送到群聊，请导出为飞书文档");
  // "oc_" alone is a well-formed chat id.
  const auto sent = call("feishu_send_task_to_chat", send_args(std::string(room, 'c'), "oc_"));
  ASSERT_EQ(sent.kind, commands::CommandOutcome::Kind::Ok) << sent.error;
  EXPECT_EQ(sent.reply.body, R"({"message_id":"om_1","chat_id":"oc_"})");
  EXPECT_EQ(cli_home_.store()["messages"][0]["markdown"].get<std::string>().size(), header.size() + room);
}

}  // namespace
}  // namespace norva::feishu
