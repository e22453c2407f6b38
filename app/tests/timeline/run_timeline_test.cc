#include "timeline/run_timeline.h"

#include <gtest/gtest.h>

#include "agent/llm/openai_compat_provider.h"
#include "agent/loop/agent_loop.h"
#include "agent/tools/file_tools.h"
#include "testing/scripted_llm_server.h"
#include "testing/test_env.h"
#include "timeline/event_builders.h"
#include "timeline/sign_in_record.h"
#include "timeline/task_timeline.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::timeline {
namespace {

namespace stdfs = std::filesystem;
namespace k = tasks::event_kinds;
using nlohmann::json;
using testing::ScriptedLlmServer;

std::vector<std::string> kinds_of(const std::vector<tasks::AgentTaskEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.emplace_back(tasks::kind_name(event.kind));
  return out;
}

class RunTimelineTest : public ::testing::Test {
 protected:
  void write(const stdfs::path& relative, const std::string& text) const { fs::write_file_atomic(run_ / relative, text); }
  std::vector<tasks::AgentTaskEvent> events() const { return timeline_from_run_dir(task_, run_); }

  testing::TempDir dir_;
  stdfs::path run_ = dir_.path() / "run";
  tasks::AgentTaskSnapshot task_ = [] {
    tasks::AgentTaskSnapshot t;
    t.task_id = "task-1-1";
    t.task = "snapshot task";
    t.status = "running";
    t.created_at = 1000;
    return t;
  }();
};

TEST_F(RunTimelineTest, ARunOfTheRealLoopReadsBackInOrder) {
  ScriptedLlmServer server;
  server.push(ScriptedLlmServer::tool_calls_reply({{"c1", "read_file", {{"path", "note.txt"}}}}));
  server.push(ScriptedLlmServer::text_reply("The note says hello."));
  // A relative path is read from the run directory.
  fs::write_file_atomic(run_ / "note.txt", "hello");

  agent::AgentLoopConfig config;
  config.run_dir = run_;
  config.run_id = "run-1";
  config.retry.sleep = [](std::chrono::milliseconds, std::stop_token) { return true; };
  const agent::ToolList tools = {std::make_shared<agent::ReadFileTool>()};
  auto provider = std::make_shared<llm::OpenAiCompatProvider>(
      llm::ProviderKind::Kimi, "kimi-k3", server.base_url(),
      llm::ApiKeyCredential{"sk-test-0123456789"}, std::nullopt);
  const auto result =
      agent::run_agent_loop(config, tools, "Read the note", provider, agent::AgentEventSender(64), kNoStop);
  ASSERT_FALSE(result.error) << *result.error;

  task_.status = "completed";
  task_.started_at = 5000;
  task_.run_dir = run_.string();
  const auto timeline = build_task_timeline(task_);
  EXPECT_EQ(kinds_of(timeline), (std::vector<std::string>{"started", "step", "tool_call", "tool_result", "step",
                                                          "assistant", "done", "completed"}));
  for (std::size_t i = 0; i < timeline.size(); ++i) {
    EXPECT_EQ(timeline[i].sequence, i + 1);
    EXPECT_EQ(timeline[i].task_id, "task-1-1");
    EXPECT_FALSE(timeline[i].snapshot);
    if (i + 1 < timeline.size()) {
      EXPECT_EQ(timeline[i].created_at, 5000 + i + 1);
    }
  }
  const auto& started = std::get<k::Started>(timeline[0].kind);
  EXPECT_EQ(started.run_id, "run-1");
  EXPECT_EQ(started.task, "Read the note");
  EXPECT_EQ(started.model, "kimi-k3");
  const auto& call = std::get<k::ToolCall>(timeline[2].kind);
  EXPECT_EQ(call.id, "c1");
  EXPECT_EQ(call.step, 1u);
  EXPECT_EQ(call.args, json({{"path", "note.txt"}}));
  const auto& outcome = std::visit(
      [](const auto& e) -> std::optional<std::string> {
        if constexpr (requires { e.result_file; }) return e.result_file;
        return std::nullopt;
      },
      timeline[3].kind);
  EXPECT_EQ(outcome, "tools/step-001-call-01-read_file/output.json");
  EXPECT_EQ(std::get<k::Assistant>(timeline[5].kind).text, "The note says hello.");
  const auto& done = std::get<k::Done>(timeline[6].kind);
  EXPECT_EQ(done.run_id, "run-1");
  EXPECT_EQ(done.steps, 2u);
  EXPECT_TRUE(done.input_tokens);
  EXPECT_EQ(done.cost_currency, "CNY");
  EXPECT_EQ(tasks::kind_text(timeline[7].kind), "task completed");
}

TEST_F(RunTimelineTest, StepRecordsAndTheirEdgeCases) {
  write("run.json", R"({"status":"completed","turns":3,"usage":{"input_tokens":5,"cost":{"total":1}}})");
  const auto only_run_json = events();
  EXPECT_EQ(kinds_of(only_run_json), (std::vector<std::string>{"started", "done"}));  // no llm folder
  const auto& started = std::get<k::Started>(only_run_json[0].kind);
  EXPECT_EQ(started.task, "snapshot task");
  EXPECT_EQ(started.model, "unknown model");
  EXPECT_EQ(started.run_id, "");
  const auto& done = std::get<k::Done>(only_run_json[1].kind);
  EXPECT_EQ(done.steps, 3u);
  EXPECT_EQ(done.run_id, std::optional<std::string>(""));
  EXPECT_EQ(done.estimated_cost, 1.0);
  EXPECT_FALSE(done.output_tokens);

  write("run.json", R"({"id":"r","task":"t","model":"m","status":"failed"})");
  write("llm/000.response.json", R"({"text_blocks":["at zero"]})");
  write("llm/001.response.json", R"({"reasoning_content":"  ","text_blocks":["first", "  ", 7]})");
  write("llm/1.response.json", R"({"text_blocks":["again one"]})");
  write("llm/002.response.json", R"({"user_visible":false,"text_blocks":["hidden"]})");
  write("llm/003.response.json", R"({"error":"API error: HTTP 500","tool_calls":[{"id":"x","name":"y"}]})");
  write("llm/004.response.json", std::string(R"({"text_blocks":[")") + std::string(9000, 'a') + R"("]})");
  write("llm/005.response.json", "{broken");
  for (const char* ignored : {"llm/notes.response.json", "llm/.response.json", "llm/-1.response.json",
                              "llm/4294967296.response.json", "llm/006.request.json"}) {
    write(ignored, R"({"text_blocks":["ignored"]})");
  }
  write("llm/+7.response.json", R"({"text_blocks":["seven"]})");

  const auto got = events();
  ASSERT_EQ(kinds_of(got), (std::vector<std::string>{"started", "assistant", "step", "assistant", "assistant", "step",
                                                     "api_error", "step", "assistant", "step", "assistant"}));
  EXPECT_EQ(std::get<k::Started>(got[0].kind).text, "task: t\nrun r \u00b7 model m");
  EXPECT_EQ(std::get<k::Assistant>(got[1].kind), (k::Assistant{0, "at zero"}));
  EXPECT_EQ(std::get<k::Step>(got[2].kind).step, 1u);
  EXPECT_EQ(std::get<k::Assistant>(got[3].kind).text, "first");
  EXPECT_EQ(std::get<k::Assistant>(got[4].kind).text, "again one");  // same step number: no second step event
  EXPECT_EQ(std::get<k::ApiError>(got[6].kind), (k::ApiError{3, "API error: HTTP 500", "API error: HTTP 500"}));
  EXPECT_EQ(std::get<k::Assistant>(got[8].kind).text, std::string(8000, 'a') + "\n... [truncated]");
  EXPECT_EQ(std::get<k::Step>(got[9].kind).step, 7u);
  for (const auto& event : got) {
    EXPECT_EQ(event.sequence, 0u);
    EXPECT_EQ(event.created_at, 0u);
  }
}

TEST_F(RunTimelineTest, ToolCallsFindTheirRecords) {
  write("run.json", R"({"status":"running"})");
  write("llm/001.response.json", R"({"tool_calls":[
      {"id":"a","name":"x","input":{"from":"record"}},
      {"input":{"q":1}},
      {"id":"c","name":" ?! ","input":null},
      {"id":"d","name":"z"}]})");
  // Call 1: both names exist; the "step-" one is used.
  write("tools/step-001-call-01-x/tool.json", R"({"input":{"from":"tool.json"},"duration_ms":950})");
  write("tools/step-001-call-01-x/output.json", R"("{\"ok\":false}")");
  write("tools/turn-001-call-01-x/tool.json", R"({"error":"wrong directory"})");
  // Call 2: no name and no id; only a "turn-" directory.
  write("tools/turn-001-call-02-tool/tool.json", R"({"error":"  timed out "})");
  // Call 4: nothing recorded at all.

  const auto got = events();
  ASSERT_EQ(kinds_of(got), (std::vector<std::string>{"started", "step", "tool_call", "tool_error", "tool_call",
                                                     "tool_error", "tool_call", "tool_result", "tool_call",
                                                     "tool_result"}));
  EXPECT_FALSE(std::any_of(got.begin(), got.end(),
                           [](const auto& e) { return std::holds_alternative<k::Done>(e.kind); }));

  const auto& first_call = std::get<k::ToolCall>(got[2].kind);
  EXPECT_EQ(first_call.args, json({{"from", "tool.json"}}));
  EXPECT_EQ(first_call.repeat_count, 0u);
  const auto& first = std::get<k::ToolError>(got[3].kind);
  EXPECT_EQ(first.error, "tool reported failure");  // the output text parses to {"ok":false}
  EXPECT_EQ(first.duration_ms, 950u);
  EXPECT_EQ(first.summary, R"({"ok":false})");
  EXPECT_EQ(first.result_file, "tools/step-001-call-01-x/output.json");

  const auto& second_call = std::get<k::ToolCall>(got[4].kind);
  EXPECT_EQ(second_call.name, "tool");
  EXPECT_EQ(second_call.id, "tool-call");
  EXPECT_EQ(second_call.sequence_in_step, 2u);
  EXPECT_EQ(second_call.args, json({{"q", 1}}));
  const auto& second = std::get<k::ToolError>(got[5].kind);
  EXPECT_EQ(second.error, "timed out");
  EXPECT_EQ(second.result_file, "tools/turn-001-call-02-tool/output.json");

  EXPECT_EQ(std::get<k::ToolResult>(got[7].kind).result_file, "tools/step-001-call-03-tool/output.json");
  const auto& fourth = std::get<k::ToolResult>(got[9].kind);
  EXPECT_EQ(fourth.args, nullptr);
  EXPECT_EQ(fourth.summary, "");
  EXPECT_EQ(fourth.text, "z (0.0s \u00b7 ~0 tokens)");
}

// A call's record keeps what the window says of it: its error's code and the
// notes of its answer, which a window opened later reads off its events.
TEST_F(RunTimelineTest, ACallsCodesAndNotesReadBackFromItsRecord) {
  write("run.json", R"({"status":"running"})");
  write("llm/001.response.json", R"({"tool_calls":[{"id":"a","name":"read_file"},{"id":"b","name":"shell"}]})");
  write("tools/step-001-call-01-read_file/tool.json", R"({"status":"failed","error":"/r is a directory; use shell to list it",
      "error_coded":{"code":"read_file.directory","params":{"path":"/r"}}})");
  write("tools/step-001-call-02-shell/tool.json", R"({"status":"completed","coded_notes":[
      {"code":"shared.missing","params":{"folder":"~/Docs"},"text":"~/Docs in shell.readable is not shared: it does not exist"},
      {"code":"no.text","params":{}},
      "not a note"]})");
  const auto got = events();
  ASSERT_EQ(kinds_of(got), (std::vector<std::string>{"started", "step", "tool_call", "tool_error", "tool_call", "tool_result"}));
  const auto& refused = std::get<k::ToolError>(got[3].kind);
  EXPECT_EQ(refused.coded, (Coded{"read_file.directory", {{"path", "/r"}}}));
  EXPECT_TRUE(refused.notes.empty());
  EXPECT_FALSE(got[3].to_json().contains("coded_notes"));
  const CodedText missing{"~/Docs in shell.readable is not shared: it does not exist",
                          {"shared.missing", {{"folder", "~/Docs"}}}};
  EXPECT_EQ(std::get<k::ToolResult>(got[5].kind).notes, std::vector<CodedText>{missing});
  EXPECT_EQ(got[5].to_json().at("coded_notes").dump(), nlohmann::ordered_json::array({missing.to_json()}).dump());
}

TEST_F(RunTimelineTest, NothingWithoutAReadableRunJson) {
  EXPECT_TRUE(events().empty());
  write("llm/001.response.json", R"({"text_blocks":["orphan"]})");
  write("run.json", "{not json");
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(read_json_file(run_ / "run.json"));
  EXPECT_EQ(response_record_step("0012.response.json"), 12u);
  EXPECT_EQ(response_record_step("4294967295.response.json"), 4294967295u);
}

// A login wait under way: its call has no result yet and its sign-in request
// follows it, open; once the wait ended the request carries its end and the
// result follows. A request whose call is not in the records comes last.
TEST_F(RunTimelineTest, ASignInRequestFollowsItsCallAndAWaitUnderWayHasNoResult) {
  write("run.json", R"({"id":"r","task":"t","model":"m","status":"running"})");
  write("llm/001.response.json",
        R"({"tool_calls":[{"id":"call_wait","name":"wait_for_tiktok_login","input":{"timeout_seconds":300}}]})");
  const stdfs::path call = "tools/step-001-call-01-wait_for_tiktok_login";
  write(call / "tool.json", R"({"input":{"timeout_seconds":300},"status":"running","tool":"wait_for_tiktok_login"})");
  record_sign_in_request(run_, "tiktok", "call_wait", 7000);
  record_sign_in_request(run_, "x", "call_gone", 7100);

  auto waiting = events();
  EXPECT_EQ(kinds_of(waiting), (std::vector<std::string>{"started", "step", "tool_call", "sign_in", "sign_in"}));
  EXPECT_EQ(std::get<k::SignIn>(waiting[3].kind),
            (k::SignIn{"call_wait", "tiktok", 7000u, std::nullopt, std::nullopt, "tiktok_login_required"}));
  EXPECT_EQ(std::get<k::SignIn>(waiting[4].kind).site, "x");
  EXPECT_EQ(waiting[3].to_json().dump(),
            R"({"task_id":"task-1-1","kind":"sign_in","id":"call_wait","site":"tiktok","requested_at":7000,)"
            R"("text":"tiktok_login_required","sequence":0,"created_at":0})");

  record_sign_in_end(run_, "tiktok", "call_wait", 9000, "timed_out");
  record_sign_in_end(run_, "tiktok", "call_wait", 9500, "signed_in");  // nothing open is left: no change
  write(call / "tool.json", R"({"duration_ms":2000,"status":"completed","tool":"wait_for_tiktok_login"})");
  write(call / "output.json", R"([{"type":"text","text":"{\"logged_in\":true}"}])");
  const auto ended = events();
  EXPECT_EQ(kinds_of(ended),
            (std::vector<std::string>{"started", "step", "tool_call", "sign_in", "tool_result", "sign_in"}));
  EXPECT_EQ(std::get<k::SignIn>(ended[3].kind).ended_at, 9000u);
  EXPECT_EQ(std::get<k::SignIn>(ended[3].kind).outcome, "timed_out");
  EXPECT_EQ(read_sign_in_records(run_).size(), 2u);
}

// A browser lost during a call: the recovery's steps follow that call, as
// they were shown live, and one of a call not in the records comes last.
TEST_F(RunTimelineTest, ARecoveryKeepsItsStepsAfterTheCallThatLostTheBrowser) {
  write("run.json", R"({"id":"r","task":"t","model":"m","status":"completed"})");
  write("llm/001.response.json", R"({"tool_calls":[{"id":"call_nav","name":"navigate_site","input":{}}]})");
  write("llm/002.response.json", R"({"text_blocks":["what was found"]})");
  const stdfs::path call = "tools/step-001-call-01-navigate_site";
  write(call / "tool.json", R"({"status":"failed","error":"CDP session is closed","tool":"navigate_site"})");
  record_recovery_step(run_, "call_nav", "browser connection lost; automatically reconnecting", 100);
  record_recovery_step(run_, "call_nav", "browser recovery failed; summarizing the collected results", 200);
  record_recovery_step(run_, "", "browser was disconnected; summarizing the collected results", 300);
  const auto got = events();
  EXPECT_EQ(kinds_of(got), (std::vector<std::string>{"started", "step", "tool_call", "tab", "tab", "tool_error", "step",
                                                     "assistant", "tab", "done"}));
  EXPECT_EQ(std::get<k::Tab>(got[3].kind),
            (k::Tab{"browser connection lost; automatically reconnecting", std::nullopt}));
  EXPECT_EQ(std::get<k::Tab>(got[4].kind).text, "browser recovery failed; summarizing the collected results");
  EXPECT_EQ(std::get<k::Tab>(got[8].kind).text, "browser was disconnected; summarizing the collected results");
}

}  // namespace
}  // namespace norva::timeline
