#include "commands/dispatcher.h"

#include <future>
#include <set>
#include <latch>

#include <gtest/gtest.h>

#include "artifact_tool/desktop_launcher.h"
#include "commands/command_error.h"
#include "testing/test_env.h"
#include "util/config.h"
#include "util/fs.h"

namespace norva::commands {
namespace {

using nlohmann::json;

shell::AppHandle dispatcher_test_app() {
  return shell::AppHandle(shell::AppState{runtime::NorvaRuntime::create(), tasks::AgentTaskRegistry::from_tasks({}),
                                          shell::GoogleAuthState::empty(), shell::FeishuState::idle(),
                                          telemetry::DesktopTelemetry::disabled()});
}

// Calls the dispatcher and waits for the single reply.
std::optional<CommandOutcome> call_and_wait(const Dispatcher& dispatcher, const std::string& name, json payload) {
  auto promise = std::make_shared<std::promise<CommandOutcome>>();
  auto replies = std::make_shared<std::atomic<int>>(0);
  auto future = promise->get_future();
  const bool known = invoke_handler(dispatcher, CommandCall{name, std::move(payload), [promise, replies](CommandOutcome o) {
                                                              if (replies->fetch_add(1) == 0) promise->set_value(std::move(o));
                                                            }});
  if (!known) return std::nullopt;
  return future.get();
}

// Every argument a handler saw, as JSON: absent optional values are left out.
json echo_arguments(const std::vector<ArgDecl>& decls, const Arguments& args) {
  json seen = json::object();
  for (const ArgDecl& decl : decls) {
    switch (decl.kind) {
      case ArgKind::String: seen[decl.key] = args.string(decl.key); break;
      case ArgKind::OptionalString:
        if (auto v = args.optional_string(decl.key)) seen[decl.key] = *v;
        break;
      case ArgKind::OptionalStrings:
        if (auto v = args.optional_strings(decl.key)) seen[decl.key] = *v;
        break;
      case ArgKind::Boolean: seen[decl.key] = args.boolean(decl.key); break;
      case ArgKind::UnsignedInteger: seen[decl.key] = args.unsigned_integer(decl.key); break;
    }
  }
  return seen;
}

// The standard table with every command echoing its decoded arguments.
CommandTable echo_table() {
  CommandTable table = CommandTable::standard();
  const CommandTable listed = CommandTable::standard();
  for (const auto& entry : listed.entries()) {
    table.bind(entry.name, [decls = entry.args](CommandContext& call) {
      return CommandReply::json(echo_arguments(decls, call.args));
    });
  }
  return table;
}

TEST(DispatcherTest, TheTableListsEveryCommandOnce) {
  const CommandTable table = CommandTable::standard();
  EXPECT_EQ(table.entries().size(), 52u);
  std::set<std::string_view> names;
  int main_thread = 0;
  for (const auto& entry : table.entries()) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    EXPECT_GE(entry.name.size(), 10u);
    EXPECT_LE(entry.name.size(), 35u);
    main_thread += entry.runs == Runs::Main;
  }
  EXPECT_EQ(main_thread, 8);
  CommandTable copy = table;
  EXPECT_THROW(copy.bind("agent_task_lists", {}), Error);
}

TEST(DispatcherTest, DecodesArgumentsByTheirDeclaredKind) {
  const Dispatcher dispatcher(dispatcher_test_app(), echo_table());
  struct Case {
    std::string name;
    json payload;
    std::optional<json> seen;  // nothing: argument error
  };
  const std::vector<Case> cases = {
      {"agent_task_get", {{"taskId", "task-1-1"}}, json{{"taskId", "task-1-1"}}},
      {"agent_task_get", {{"task_id", "task-1-1"}}, std::nullopt},
      {"agent_task_get", json::object(), std::nullopt},
      {"agent_task_get", {{"taskId", nullptr}}, std::nullopt},
      {"agent_task_get", {{"taskId", 7}}, std::nullopt},
      {"agent_task_get", json::array({"task-1-1"}), std::nullopt},
      {"agent_task_start", {{"task", "t"}}, json{{"task", "t"}}},
      {"agent_task_start", {{"task", "t"}, {"sites", nullptr}, {"model", nullptr}}, json{{"task", "t"}}},
      {"agent_task_start", {{"task", "t"}, {"sites", json::array()}}, json{{"task", "t"}, {"sites", json::array()}}},
      {"agent_task_start", {{"task", "t"}, {"sites", {"xhs", 1}}}, std::nullopt},
      {"agent_task_start", {{"task", "t"}, {"provider", false}}, std::nullopt},
      {"auth_google_login", {{"link", true}}, json{{"link", true}}},
      {"auth_google_login", {{"link", "true"}}, std::nullopt},
      {"auth_google_login", json::object(), std::nullopt},
      {"feishu_report_failure",
       {{"taskId", "t"}, {"destination", "d"}, {"stage", "s"}, {"durationMs", 0}, {"error", "e"}},
       json{{"taskId", "t"}, {"destination", "d"}, {"stage", "s"}, {"durationMs", 0}, {"error", "e"}}},
      {"feishu_report_failure",
       {{"taskId", "t"}, {"destination", "d"}, {"stage", "s"}, {"durationMs", -1}, {"error", "e"}},
       std::nullopt},
      {"feishu_report_failure",
       {{"taskId", "t"}, {"destination", "d"}, {"stage", "s"}, {"durationMs", 1.5}, {"error", "e"}},
       std::nullopt},
      {"feishu_report_failure",
       {{"taskId", "t"}, {"destination", "d"}, {"stage", "s"}, {"durationMs", 18446744073709551615u}, {"error", "e"}},
       json{{"taskId", "t"}, {"destination", "d"}, {"stage", "s"}, {"durationMs", 18446744073709551615u}, {"error", "e"}}},
      {"agent_task_list", "not an object", json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.payload.dump());
    const auto outcome = call_and_wait(dispatcher, c.name, c.payload);
    ASSERT_TRUE(outcome);
    if (c.seen) {
      ASSERT_EQ(outcome->kind, CommandOutcome::Kind::Ok) << outcome->error;
      EXPECT_EQ(json::parse(outcome->reply.body), *c.seen);
    } else {
      ASSERT_EQ(outcome->kind, CommandOutcome::Kind::ArgumentError);
      EXPECT_NE(outcome->error.find(c.name), std::string::npos) << outcome->error;
    }
  }
}

TEST(DispatcherTest, NamesMatchExactly) {
  const Dispatcher dispatcher(dispatcher_test_app(), echo_table());
  for (const std::string name : {"Agent_task_list", "agent_task_list ", "AGENT_TASK_LIST", "agent_task", "", "x"}) {
    EXPECT_FALSE(call_and_wait(dispatcher, name, json::object())) << name;
  }
  EXPECT_TRUE(call_and_wait(dispatcher, "agent_task_list", json::object()));
}

TEST(DispatcherTest, RepliesCarryTheResultTheErrorTextOrNull) {
  CommandTable table = CommandTable::standard();
  table.bind("config_get", [](CommandContext&) { return CommandReply::null(); });
  table.bind("config_set", [](CommandContext&) -> CommandReply {
    throw Error(command_error_json("preflight_auth", "sign in \"first\""));
  });
  table.bind("open_chrome_remote_debugging", [](CommandContext&) -> CommandReply {
    throw Error("no browser").add_context("cannot open the page");
  });
  const Dispatcher dispatcher(dispatcher_test_app(), std::move(table));

  auto outcome = call_and_wait(dispatcher, "config_get", json::object());
  ASSERT_EQ(outcome->kind, CommandOutcome::Kind::Ok);
  EXPECT_EQ(outcome->reply.body, "null");

  outcome = call_and_wait(dispatcher, "config_set", json{{"key", "k"}, {"value", "v"}});
  ASSERT_EQ(outcome->kind, CommandOutcome::Kind::Failed);
  EXPECT_EQ(outcome->error, command_error_json("preflight_auth", "sign in \"first\""));

  outcome = call_and_wait(dispatcher, "open_chrome_remote_debugging", json::object());
  ASSERT_EQ(outcome->kind, CommandOutcome::Kind::Failed);
  EXPECT_EQ(outcome->error, "cannot open the page: no browser");

  outcome = call_and_wait(dispatcher, "agent_list_models", json::object());
  ASSERT_EQ(outcome->kind, CommandOutcome::Kind::Failed);
  EXPECT_EQ(outcome->error, "command not available yet: agent_list_models");
}

// The folder dialog through the dispatcher as the window calls it: its
// argument reaches the dialog, its answer the reply.
TEST(DispatcherTest, ChooseFolderOpensTheDesktopsDialogAtTheFolderGiven) {
  std::vector<std::vector<std::string>> started;
  artifact_tool::LaunchResult answer{0, "/mnt/big/runs\n"};
  artifact_tool::set_program_launcher([&](const std::vector<std::string>& argv) {
    started.push_back(argv);
    return answer;
  });
  struct RealLauncher {
    ~RealLauncher() { artifact_tool::set_program_launcher({}); }
  } real_launcher;
  const Dispatcher dispatcher(dispatcher_test_app(), CommandTable::application());

  auto outcome = call_and_wait(dispatcher, "choose_folder", json{{"start", "/data/runs"}});
  ASSERT_EQ(outcome->kind, CommandOutcome::Kind::Ok) << outcome->error;
  EXPECT_EQ(outcome->reply.body, R"("/mnt/big/runs")");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (std::vector<std::string>{"zenity", "--file-selection", "--directory", "--filename=/data/runs/"}));

  // A cancel is no folder; a dialog that cannot be shown is the command's failure.
  answer = {1, ""};
  outcome = call_and_wait(dispatcher, "choose_folder", json::object());
  ASSERT_EQ(outcome->kind, CommandOutcome::Kind::Ok) << outcome->error;
  EXPECT_EQ(outcome->reply.body, "null");
  EXPECT_EQ(started.back(), (std::vector<std::string>{"zenity", "--file-selection", "--directory"}));
  answer = {5, ""};
  outcome = call_and_wait(dispatcher, "choose_folder", json::object());
  ASSERT_EQ(outcome->kind, CommandOutcome::Kind::Failed);
  EXPECT_EQ(outcome->error.rfind("folder dialog failed: ", 0), 0u) << outcome->error;
}

// A typed output folder is made as it is saved; one that cannot be made is
// refused with its code and saved nowhere.
TEST(DispatcherTest, AnOutputFolderThatCannotBeMadeIsRefusedAsItIsSaved) {
  const testing::TempHome home;
  const Dispatcher dispatcher(dispatcher_test_app(), CommandTable::application());
  const std::filesystem::path made = home.home() / "bigger" / "runs";
  auto outcome = call_and_wait(dispatcher, "config_set", json{{"key", "runs.dir"}, {"value", made.string()}});
  ASSERT_EQ(outcome->kind, CommandOutcome::Kind::Ok) << outcome->error;
  EXPECT_TRUE(std::filesystem::is_directory(made));
  EXPECT_EQ(NorvaConfig::load().runs_dir, made.string());

  // A file where a folder of the path must go.
  fs::write_file_atomic(home.home() / "a-file", "x");
  const std::string refused = (home.home() / "a-file" / "runs").string();
  outcome = call_and_wait(dispatcher, "config_set", json{{"key", "output_dir"}, {"value", refused}});
  ASSERT_EQ(outcome->kind, CommandOutcome::Kind::Failed);
  const json reply = json::parse(outcome->error);
  EXPECT_EQ(reply.at("code"), "settings.output_dir_unmakeable");
  EXPECT_EQ(reply.at("params").at("path"), refused);
  EXPECT_EQ(reply.at("params").at("cause"), "Not a directory");
  EXPECT_EQ(reply.at("detail"), "cannot make the output folder " + refused + ": Not a directory");
  EXPECT_EQ(NorvaConfig::load().runs_dir, made.string());
}

TEST(DispatcherTest, AMainThreadCommandIsAnsweredWhileASlowOneRuns) {
  std::latch release(1);
  std::atomic<bool> slow_started{false};
  CommandTable table = CommandTable::standard();
  table.bind("cdp_connect", [&](CommandContext&) {
    slow_started = true;
    release.wait();
    return CommandReply::null();
  });
  table.bind("config_get", [](CommandContext&) { return CommandReply::json(json{{"ok", true}}); });
  const Dispatcher dispatcher(dispatcher_test_app(), std::move(table));

  std::promise<CommandOutcome> slow_reply;
  auto slow_done = slow_reply.get_future();
  ASSERT_TRUE(dispatcher.invoke(CommandCall{"cdp_connect", json::object(),
                                            [&](CommandOutcome o) { slow_reply.set_value(std::move(o)); }}));
  const auto fast = call_and_wait(dispatcher, "config_get", json::object());
  const bool slow_still_running = slow_done.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  release.count_down();
  // The slow command ends before the test lets go of what it uses.
  slow_done.wait();
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->reply.body, R"({"ok":true})");
  EXPECT_TRUE(slow_still_running);
}

// The worker lets go of the application before it answers, so a caller that
// lets go too once answered is the one that ends it: it waits there for the
// answering worker, which is never left to end the application alone while
// the process exits.
TEST(DispatcherTest, TheWorkerLetsGoOfTheApplicationBeforeItAnswers) {
  auto app = std::make_optional(dispatcher_test_app());
  CommandTable table = CommandTable::standard();
  table.bind("cdp_connect", [](CommandContext&) { return CommandReply::null(); });  // a pool command
  auto dispatcher = std::make_optional<Dispatcher>(*app, std::move(table));
  std::promise<void> answered;
  std::promise<void> answer_ended;
  std::future<void> released;
  bool released_during_answer = false;
  std::latch answer_may_end(1);
  ASSERT_TRUE(dispatcher->invoke(CommandCall{"cdp_connect", json::object(), [&](CommandOutcome) {
                                               answered.set_value();
                                               answer_may_end.wait();
                                               // Had this worker still held the application, the
                                               // caller's letting go would be over already.
                                               released_during_answer =
                                                   released.wait_for(std::chrono::milliseconds(500)) ==
                                                   std::future_status::ready;
                                               answer_ended.set_value();
                                             }}));
  answered.get_future().wait();
  released = std::async(std::launch::async, [&] {
    dispatcher.reset();
    app.reset();
  });
  answer_may_end.count_down();
  answer_ended.get_future().wait();
  released.wait();
  EXPECT_FALSE(released_during_answer);
}

TEST(DispatcherTest, CancelConnectMovesTheFlowGenerationOnly) {
  const auto app = dispatcher_test_app();
  const Dispatcher dispatcher(app, CommandTable::application());
  const std::uint64_t started_with = app.feishu().flow_generation->load();
  for (int i = 0; i < 2; ++i) {
    const auto outcome = call_and_wait(dispatcher, "feishu_cancel_connect", json::object());
    ASSERT_EQ(outcome->kind, CommandOutcome::Kind::Ok);
    EXPECT_EQ(outcome->reply.body, "null");
  }
  // A flow that started before the calls sees the generation moved past its
  // own and ends; one started after them takes the new value.
  EXPECT_EQ(app.feishu().flow_generation->load(), started_with + 2);
}

TEST(CommandErrorTest, CodedErrorsAreCompactJsonWithCodeFirst) {
  EXPECT_EQ(command_error_json("preflight_auth", "sign in before using Norva Agent"),
            R"({"code":"preflight_auth","detail":"sign in before using Norva Agent"})");
  const std::string detail = "a \"quote\", a \\ and\na break, 浏览器";
  const std::string text = command_error_json("preflight_browser", detail);
  EXPECT_NE(text.find("浏览器"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto parsed = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed.begin().key(), "code");
  EXPECT_EQ(parsed["detail"], detail);
  EXPECT_EQ(command_error_json("", ""), R"({"code":"","detail":""})");
}

}  // namespace
}  // namespace norva::commands
