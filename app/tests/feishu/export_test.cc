#include "feishu/export.h"

#include <gtest/gtest.h>

#include "feishu/export_telemetry.h"
#include "feishu_task_support.h"
#include "testing/error_text.h"

namespace norva::feishu {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The members of an event that the export decides; the telemetry may add
// its own.
json export_fields(const json& event) {
  json out = json::object();
  for (const char* key :
       {"task_id", "run_id", "destination", "stage", "outcome", "error", "cli_exit_code", "message_id_present"}) {
    if (event.contains(key)) out[key] = event[key];
  }
  return out;
}

TEST(FeishuTitleTest, TitlesAreTrimmedAndCutTo80Characters) {
  const std::string eighty_one(81, 'a');
  const std::string han80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "字";
    return s;
  }();
  const struct {
    std::string text;
    std::string title;
  } cases[] = {
      {"  咖啡  ", "咖啡"},
      {" \u3000\n", ""},
      {"\t" + han80 + " ", han80},
      {han80 + "多", han80.substr(0, 79 * 3) + "…"},
      {eighty_one, eighty_one.substr(0, 79) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(feishu_task_title(c.text), c.title) << c.text;
}

class FeishuExportTest : public FeishuTaskFixture {};

// Citations become links with escaped labels and well-formed targets, each
// written once; citations of notes that don't qualify stay as written.
TEST_F(FeishuExportTest, CitedNotesBecomeEscapedLinksWrittenOnce) {
  write_notes(json::array({
      {{"note_id", "n1"},
       {"title", "Best [grinder] \\ 2025"},
       {"url", "https://www.xiaohongshu.com/explore/n1?xsec_token=a1"}},
      {{"note_id", "n2"}, {"title", "  "}, {"url", "https://www.xiaohongshu.com/explore/n2?xsec_token=b2&q=(x)"}},
      {{"note_id", "n3"}, {"title", "no token"}, {"url", "https://www.xiaohongshu.com/explore/n3"}},
      {{"note_id", "n4"}, {"title", "script"}, {"url", "javascript:alert(1)//xsec_token=1"}},
      // n5's label holds its own citation and n6's: neither is ever rewritten
      // inside the link written for n5.
      {{"note_id", "n5"},
       {"title", "see [x](note:n5) and [y](note:n6)"},
       {"url", "https://e.test/n5?xsec_token=c&a b"}},
      {{"note_id", "n6"}, {"title", "N6"}, {"url", "https://e.test/n6?xsec_token=d"}},
      {{"note_id", 7}, {"url", "https://e.test/7?xsec_token=e"}},
  }));
  const auto task = registry_.get(kTaskId);
  ASSERT_TRUE(task);
  const struct {
    std::string content;
    std::string expected;
  } cases[] = {
      {"见 [1](note:n1) 与 [2](#note:n1)。",
       "见 [Best \\[grinder\\] \\\\ 2025](https://www.xiaohongshu.com/explore/n1?xsec_token=a1) 与 "
       "[Best \\[grinder\\] \\\\ 2025](https://www.xiaohongshu.com/explore/n1?xsec_token=a1)。"},
      {"[2](note:n2)", "[n2](https://www.xiaohongshu.com/explore/n2?xsec_token=b2&q=%28x%29)"},
      {"[3](note:n3) [4](note:n4) [7](note:7)", "[3](note:n3) [4](note:n4) [7](note:7)"},
      {"a [5](note:n5) b [6](note:n6)",
       "a [see \\[x\\](note:n5) and \\[y\\](note:n6)](https://e.test/n5?xsec_token=c&a%20b) b "
       "[N6](https://e.test/n6?xsec_token=d)"},
      {"](note:n1) without an opening bracket", "](note:n1) without an opening bracket"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_export_markdown(*task, c.content), c.expected) << c.content;
}

TEST_F(FeishuExportTest, ExportCreatesTheDocumentAndLeavesNoFile) {
  cli_home_.write_store(signed_in_store({"docx:document:create"}));
  write_notes(json::array({{{"note_id", "n1"}, {"title", "T1"}, {"url", "https://x.test/n1?xsec_token=t"}}}));
  const std::string content = "--help 结论见 [1](note:n1)\n";
  const auto outcome = call("feishu_export_task", {{"taskId", kTaskId}, {"profile", "norva"}, {"content", content}});
  ASSERT_EQ(outcome.kind, commands::CommandOutcome::Kind::Ok) << outcome.error;
  EXPECT_EQ(
      outcome.reply.body,
      R"({"document_id":"doxcn1","url":"https://norva-test.feishu.cn/docx/doxcn1","title":"-rf 比较三款手冲咖啡磨豆机"})");

  const json document = cli_home_.store()["documents"][0];
  EXPECT_EQ(document["title"], "-rf 比较三款手冲咖啡磨豆机");
  EXPECT_EQ(document["markdown"], "--help 结论见 [T1](https://x.test/n1?xsec_token=t)\n");
  const auto log = cli_home_.log();
  ASSERT_EQ(log.size(), 3u);  // status, scope check, create
  const auto argv = log[2]["argv"].get<std::vector<std::string>>();
  ASSERT_EQ(argv.size(), 13u);
  EXPECT_EQ(
      std::vector<std::string>(argv.begin(), argv.begin() + 8),
      (std::vector<std::string>{"--profile", "norva", "docs", "+create", "--as", "user", "--doc-format", "markdown"}));
  EXPECT_EQ(argv[8], "--title=-rf 比较三款手冲咖啡磨豆机");
  EXPECT_EQ(argv[9], "--content");
  EXPECT_TRUE(argv[10].starts_with("@./.norva-feishu-export-")) << argv[10];
  EXPECT_TRUE(argv[10].ends_with("-0.md")) << argv[10];
  // The client ran in a folder of this export alone, private and gone now.
  const std::filesystem::path cwd = log[2]["cwd"].get<std::string>();
  EXPECT_EQ(cwd.parent_path(), std::filesystem::canonical(app_data_dir()));
  EXPECT_TRUE(cwd.filename().string().starts_with(".norva-feishu-export-")) << cwd;
  EXPECT_EQ(log[2]["cwd_mode"], 0700);
  EXPECT_FALSE(std::filesystem::exists(cwd));
  EXPECT_TRUE(leftover_export_files().empty());

  const auto events = export_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(export_fields(events[0]), json::parse(R"({"task_id":"task-1-1","run_id":"run-1","destination":"document",
      "stage":"export_document","outcome":"completed","error":null})"));
  EXPECT_TRUE(events[0]["duration_ms"].is_number_unsigned());
}

// Every way an export fails gives its text, leaves no file behind and is one
// telemetry event.
TEST_F(FeishuExportTest, FailedExportsLeaveNoFileAndRecordOneEventEach) {
  cli_home_.write_store(signed_in_store({"docx:document:create"}));
  std::filesystem::remove_all(run_dir_);  // the export file does not live there
  // One scripted answer per create run, in this order.
  cli_home_.write_script(json::array({
      {{"match", {"docs", "+create"}},
       {"times", 1},
       {"stdout", "{\"ok\":false,\"error\":{\"type\":\"api\",\"message\":\"quota exceeded\\nsecond line\"}}\n"},
       {"exit", 3}},
      {{"match", {"docs", "+create"}},
       {"times", 1},
       {"stdout", "{\"data\":{\"document\":{\"document_id\":\"d\",\"url\":\"\"}}}\n"}},
      {{"match", {"docs", "+create"}}, {"times", 1}, {"stdout", "{\"document\":\"d\"}\n"}},
      {{"match", {"docs", "+create"}}, {"times", 1}, {"delay_ms", 5000}},
  }));
  const auto export_error = [&](const std::string& task_id, const std::string& content) {
    return error_of_call("feishu_export_task", {{"taskId", task_id}, {"profile", "norva"}, {"content", content}});
  };

  EXPECT_EQ(export_error(kTaskId, "answer"), "quota exceeded\nsecond line");
  EXPECT_EQ(export_error(kTaskId, "answer"), "飞书已创建文档，但响应里缺少文档 ID 或链接");
  EXPECT_EQ(export_error(kTaskId, "answer"), "飞书已返回成功，但响应里没有 document");
  EXPECT_EQ(testing::error_of([&] { feishu_export_task(app_, kTaskId, "norva", "answer", {}, 300ms); }),
            "飞书 CLI 执行超时，请重试");
  EXPECT_TRUE(leftover_export_files().empty());
  const std::size_t create_runs = 4;

  EXPECT_EQ(export_error(kTaskId, " \n\u3000"), "这个答案没有可导出的内容");
  EXPECT_EQ(export_error("task-2-2", "answer"), "这个任务没有运行产物目录");
  EXPECT_EQ(export_error("task-9-9", "answer"), "unknown task: task-9-9");
  EXPECT_EQ(export_error(kTaskId, ""), "这个答案没有可导出的内容");
  std::size_t creates = 0;
  for (const auto& argv : cli_home_.runs()) creates += argv.size() > 2 && argv[2] == "docs" ? 1 : 0;
  EXPECT_EQ(creates, create_runs);
  EXPECT_TRUE(leftover_export_files().empty());

  // A missing argument is refused before anything runs and records nothing.
  EXPECT_EQ(call("feishu_export_task", {{"taskId", kTaskId}, {"profile", "norva"}}).kind,
            commands::CommandOutcome::Kind::ArgumentError);

  const auto events = export_events(8);
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[0]["error"], "quota exceeded");
  EXPECT_EQ(events[3]["error"], "飞书 CLI 执行超时，请重试");
  EXPECT_EQ(events[6]["run_id"], nullptr);
  EXPECT_EQ(events[6]["task_id"], "task-9-9");
  for (const auto& event : events) {
    EXPECT_EQ(event["outcome"], "failed");
    EXPECT_EQ(event["stage"], "export_document");
    EXPECT_FALSE(event.contains("cli_exit_code")) << event.dump();
  }
}

// An export cancelled while the client creates the document ends as
// Cancelled and is still recorded, as failed with the cancel's text.
TEST_F(FeishuExportTest, ACancelledExportRecordsItsEvent) {
  cli_home_.write_store(signed_in_store({"docx:document:create"}));
  cli_home_.write_script(json::array({{{"match", {"docs", "+create"}}, {"delay_ms", 60000}}}));
  std::stop_source stop;
  auto exported = std::async(std::launch::async, [&] {
    return feishu_export_task(app_, kTaskId, "norva", "answer", stop.get_token(), 120s);
  });
  const auto creating = [&] {
    for (const auto& argv : cli_home_.runs()) {
      if (std::find(argv.begin(), argv.end(), "+create") != argv.end()) return true;
    }
    return false;
  };
  for (int i = 0; i < 400 && !creating(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(creating());
  stop.request_stop();
  ASSERT_EQ(exported.wait_for(20s), std::future_status::ready);
  EXPECT_THROW(exported.get(), Cancelled);
  const auto events = export_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(export_fields(events[0]), (json{{"task_id", kTaskId},
                                            {"run_id", "run-1"},
                                            {"destination", "document"},
                                            {"stage", "export_document"},
                                            {"outcome", "failed"},
                                            {"error", "飞书 CLI 已停止"}}));
}

// Whoever can write in the run folder swaps every export file there for a
// link to the stored keys while the client is about to read it: the document
// is still made from the answer.
TEST_F(FeishuExportTest, SwappingFilesInTheRunFolderChangesNothing) {
  cli_home_.write_store(signed_in_store({"docx:document:create"}));
  const std::filesystem::path secret = dir_.path() / "auth.json";
  fs::write_file_atomic(secret, R"({"openai":{"api_key":"sk-stored"}})");
  // The create run waits, after it has started, for the swapper to finish.
  cli_home_.write_script(
      json::array({{{"match", {"docs", "+create"}}, {"times", 1}, {"wait_file", "swapped"}, {"pass", true}}}));
  std::jthread swapper([&](std::stop_token stop) {
    const auto started_create = [&] {
      return fs::read_file_if_exists(cli_home_.dir() / "log.jsonl").value_or("").find("\"+create\"") !=
             std::string::npos;
    };
    while (!stop.stop_requested() && !started_create()) std::this_thread::sleep_for(10ms);
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(run_dir_, ignored)) {
      if (!entry.path().filename().string().starts_with(".norva-feishu-export-")) continue;
      std::filesystem::remove(entry.path(), ignored);
      std::filesystem::create_symlink(secret, entry.path(), ignored);
    }
    fs::write_file_atomic(cli_home_.dir() / "swapped", "");
  });
  const auto outcome =
      call("feishu_export_task", {{"taskId", kTaskId}, {"profile", "norva"}, {"content", "the answer"}});
  ASSERT_EQ(outcome.kind, commands::CommandOutcome::Kind::Ok) << outcome.error;
  EXPECT_EQ(cli_home_.store()["documents"][0]["markdown"], "the answer");
  EXPECT_TRUE(leftover_export_files().empty());
}

// A profile that isn't signed in stops the export with the client's reason
// before any file is written.
TEST_F(FeishuExportTest, ExportNeedsAConnectedProfile) {
  cli_home_.write_store(store_with({{"norva", false}}));
  const auto error =
      error_of_call("feishu_export_task", {{"taskId", kTaskId}, {"profile", "norva"}, {"content", "answer"}});
  EXPECT_EQ(error, "user not logged in; run auth login");
  EXPECT_EQ(cli_home_.log().size(), 1u);
  EXPECT_TRUE(leftover_export_files().empty());
}

TEST_F(FeishuExportTest, ReportsAreCheckedAgainstTheirListsAndRecorded) {
  const auto report = [&](json args) {
    json full = {{"taskId", kTaskId},
                 {"destination", "setup"},
                 {"stage", "load_accounts"},
                 {"durationMs", 1200},
                 {"error", "first line with sk-live-0123456789abcdef0123\nsecond line"}};
    full.update(args);
    return call("feishu_report_failure", full);
  };
  const auto done = report(json::object());
  ASSERT_EQ(done.kind, commands::CommandOutcome::Kind::Ok) << done.error;
  EXPECT_EQ(done.reply.body, "null");
  EXPECT_EQ(report({{"destination", "Setup"}}).error, "unknown Feishu failure destination");
  EXPECT_EQ(report({{"stage", "send_chat"}}).error, "unknown Feishu failure stage");
  EXPECT_EQ(report({{"durationMs", -1}}).kind, commands::CommandOutcome::Kind::ArgumentError);
  EXPECT_EQ(report({{"durationMs", 1.5}}).kind, commands::CommandOutcome::Kind::ArgumentError);
  EXPECT_EQ(report({{"taskId", "task-9-9"},
                    {"destination", "document"},
                    {"stage", "open_document"},
                    {"error", std::string(300, 'x')}})
                .kind,
            commands::CommandOutcome::Kind::Ok);

  const auto events = export_events(2);
  ASSERT_EQ(events.size(), 2u);
  // The report's first line only, after its stage, with the key redacted.
  const std::string reported = events[0]["error"];
  EXPECT_TRUE(reported.starts_with("[load_accounts] first line with ")) << reported;
  EXPECT_EQ(reported.find("sk-live-0123456789abcdef0123"), std::string::npos) << reported;
  EXPECT_EQ(reported.find("second line"), std::string::npos) << reported;
  json fields = export_fields(events[0]);
  fields.erase("error");
  EXPECT_EQ(fields, json::parse(R"({"task_id":"task-1-1","run_id":"run-1","destination":"setup",
      "stage":"load_accounts","outcome":"failed"})"));
  EXPECT_EQ(events[0]["duration_ms"], 1200);
  EXPECT_EQ(events[1]["run_id"], nullptr);
  EXPECT_EQ(events[1]["error"], "[open_document] " + std::string(240 - 16, 'x'));

  // With telemetry off the report is still checked, and nothing is kept.
  use_app(feishu_test_app());
  EXPECT_EQ(testing::error_of(
                [&] { feishu_report_failure(app_.registry(), app_.telemetry(), kTaskId, "chat", "bogus", 1, "e"); }),
            "unknown Feishu failure stage");
  feishu_report_failure(app_.registry(), app_.telemetry(), kTaskId, "chat", "load_chats", 1, "e");
}

}  // namespace
}  // namespace norva::feishu
