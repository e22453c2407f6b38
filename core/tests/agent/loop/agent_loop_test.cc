#include "agent/loop/agent_loop.h"

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "agent/llm/openai_compat_provider.h"
#include "agent/loop/history_prompt.h"
#include "agent/runs/run_folder.h"
#include "agent/runs/run_layout.h"
#include "agent/tools/file_tools.h"
#include "agent/tools/shell_tool.h"
#include "testing/scripted_llm_server.h"
#include "testing/test_env.h"
#include "util/beneath.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/secrets.h"
#include "util/stop.h"
#include "util/sync.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ScriptedLlmServer;
using Call = ScriptedLlmServer::ToolCallSpec;

// A tool whose behaviour is a function of its input and context.
class FakeTool : public AgentTool {
 public:
  using Behaviour = std::function<ToolResult(const json&, const ToolContext&)>;
  FakeTool(std::string name, Behaviour behaviour) : name_(std::move(name)), behaviour_(std::move(behaviour)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "fake " + name_; }
  json input_schema() const override { return {{"type", "object"}}; }
  bool works_without_browser() const override { return true; }
  ToolResult call(json input, const ToolContext& context) override {
    ++calls;
    return behaviour_(input, context);
  }
  std::atomic<int> calls{0};

 private:
  std::string name_;
  Behaviour behaviour_;
};

std::shared_ptr<FakeTool> echo_tool(const std::string& name = "echo") {
  return std::make_shared<FakeTool>(name, [](const json& input, const ToolContext&) {
    return ToolResult::text("echo " + input.dump());
  });
}

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
json read_json(const stdfs::path& path) { return json::parse(read_text(path)); }

std::string event_kind(const AgentEvent& event) {
  static const char* const kNames[] = {"Started",    "Step",         "Assistant", "Reasoning", "ToolCall",
                                       "ToolProgress", "ToolResult", "ApiError",  "Done"};
  return kNames[event.index()];
}

template <class T>
std::vector<T> events_of(const std::vector<AgentEvent>& events) {
  std::vector<T> out;
  for (const auto& event : events) {
    if (const auto* e = std::get_if<T>(&event)) out.push_back(*e);
  }
  return out;
}

// The text of the last message of a recorded chat-completions request.
std::string last_message_text(const json& request) {
  const json& message = request.at("messages").back();
  return message.at("content").is_string() ? message.at("content").get<std::string>() : message.dump();
}

class AgentLoopTest : public ::testing::Test {
 protected:
  AgentLoopConfig config() {
    AgentLoopConfig config;
    config.run_dir = run_dir_;
    config.run_id = "run-1";
    config.retry.sleep = [](std::chrono::milliseconds, std::stop_token) { return true; };
    return config;
  }

  AgentRunResult run(AgentLoopConfig config, const ToolList& tools, const std::string& task,
                     std::stop_token stop = {}) {
    return run_agent_loop(std::move(config), tools, task, provider_, events_, stop);
  }

  std::vector<AgentEvent> events() {
    std::vector<AgentEvent> out;
    for (auto got = receiver_.try_recv(); got.ok(); got = receiver_.try_recv()) out.push_back(std::move(*got.value));
    return out;
  }

  std::vector<std::string> event_kinds() {
    std::vector<std::string> kinds;
    for (const auto& event : events()) kinds.push_back(event_kind(event));
    return kinds;
  }

  std::vector<json> requests() const {
    std::vector<json> out;
    for (const auto& request : server_.requests()) out.push_back(request.json());
    return out;
  }

  testing::TempDir dir_;
  stdfs::path run_dir_ = dir_.path() / "conversation" / "turn-01_task";
  ScriptedLlmServer server_;
  llm::LlmProviderHandle provider_ = std::make_shared<llm::OpenAiCompatProvider>(
      llm::ProviderKind::Kimi, "kimi-k3", server_.base_url(), llm::ApiKeyCredential{"sk-test-0123456789"},
      std::nullopt);
  AgentEventSender events_{4096};
  AgentEventSender::Receiver receiver_ = events_.subscribe();
};

TEST_F(AgentLoopTest, RunsRealToolsAndWritesTheRunDirectory) {
  server_.push(ScriptedLlmServer::tool_calls_reply(
      {{"c1", "shell", {{"command", "printf 'hello from the shell' > note.txt && echo written"}}}}));
  server_.push(ScriptedLlmServer::tool_calls_reply({{"c2", "read_file", {{"path", "note.txt"}}}}, "Reading it."));
  server_.push(ScriptedLlmServer::text_reply("The note says: hello from the shell."));
  const ToolList tools = {std::make_shared<ShellTool>(), std::make_shared<ReadFileTool>()};

  AgentLoopConfig cfg = config();
  cfg.session_id = "conv-7";
  const AgentRunResult result = run(cfg, tools, "Write a note and read it back");

  EXPECT_FALSE(result.error);
  EXPECT_FALSE(result.degraded_reason);
  EXPECT_EQ(result.steps, 3u);
  EXPECT_EQ(result.run_id, "run-1");
  EXPECT_EQ(result.final_text, "The note says: hello from the shell.");
  EXPECT_EQ(result.usage.input_tokens, 300u);
  EXPECT_EQ(result.usage.output_tokens, 60u);

  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"Started", "Step", "ToolCall", "ToolResult", "Step",
                                                     "Assistant", "ToolCall", "ToolResult", "Step", "Assistant",
                                                     "Done"}));

  // The model saw the real results of both tools.
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[1].dump().find("written"), std::string::npos);
  EXPECT_NE(sent[2].dump().find("hello from the shell"), std::string::npos);
  EXPECT_EQ(sent[0].at("max_tokens"), 1000);

  const json run_json = read_json(run_dir_ / "run.json");
  EXPECT_EQ(run_json.at("status"), "completed");
  EXPECT_EQ(run_json.at("id"), "run-1");
  EXPECT_EQ(run_json.at("session_id"), "conv-7");
  EXPECT_EQ(run_json.at("provider"), "kimi");
  EXPECT_EQ(run_json.at("model"), "kimi-k3");
  EXPECT_EQ(run_json.at("steps"), 3);
  EXPECT_FALSE(run_json.contains("error"));
  EXPECT_EQ(run_json.at("usage").at("input_tokens"), 300);
  EXPECT_EQ(run_json.at("usage").at("cost").at("currency"), "CNY");
  EXPECT_GT(run_json.at("usage").at("cost").at("total").get<double>(), 0.0);

  EXPECT_EQ(read_text(run_dir_ / "report.md"), "The note says: hello from the shell.");
  for (const char* name : {"001.request.json", "001.response.json", "002.request.json", "002.response.json",
                           "003.request.json", "003.response.json"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(stdfs::exists(run_dir_ / "llm" / name));
  }
  EXPECT_EQ(read_json(run_dir_ / "llm" / "003.response.json").at("user_visible"), true);
  const stdfs::path shell_dir = run_dir_ / "tools" / "step-001-call-01-shell";
  EXPECT_EQ(read_json(shell_dir / "tool.json").at("status"), "completed");
  EXPECT_EQ(read_json(shell_dir / "output.json"), json::parse(R"([{"type":"text","text":"written\n"}])"));
  EXPECT_EQ(read_json(run_dir_ / "tools" / "step-002-call-01-read_file" / "output.json")[0].at("text"),
            "hello from the shell");
}

// A turn of a conversation records its folder's identity beside it before
// any tool runs, makes its layout, and leaves no guard behind when it ends.
TEST_F(AgentLoopTest, ATurnRecordsItsFolderAndItsGuardsEndWithIt) {
  fs::write_file_atomic(run_dir_.parent_path() / "conversation.json", "{}");
  server_.push(ScriptedLlmServer::text_reply("Done."));
  const std::size_t guards = fs::detail::guard_count_for_testing();
  EXPECT_EQ(run(config(), {}, "a task").final_text, "Done.");
  EXPECT_EQ(fs::detail::guard_count_for_testing(), guards);
  const auto recorded = recorded_run_folder_identity(run_dir_);
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(recorded->matches(fs::Folder::open(run_dir_).identity()));
  for (const RunFolderEntry& entry : kRunFolderLayout) {
    EXPECT_TRUE(stdfs::exists(run_dir_ / entry.name)) << entry.name;
  }
  EXPECT_EQ(read_text(run_dir_ / "trace.json"), "{}");
  EXPECT_EQ(read_text(run_dir_ / "media_manifest.json"), "[]");
}

TEST_F(AgentLoopTest, UnknownToolsAndRepeatedCallsGetTheirNotes) {
  server_.push(ScriptedLlmServer::tool_calls_reply({{"c1", "nope", json::object()}, {"c2", "echo", {{"a", 1}, {"b", 2}}}}));
  server_.push(ScriptedLlmServer::tool_calls_reply({{"c3", "echo", json::parse(R"({"b":2,"a":1})")}}));
  server_.push(ScriptedLlmServer::tool_calls_reply({{"c4", "echo", {{"a", 1}, {"b", 2}}}, {"c5", "echo", {{"a", 9}}}}));
  server_.push(ScriptedLlmServer::text_reply("done"));
  const ToolList tools = {echo_tool()};

  const auto result = run(config(), tools, "task");
  EXPECT_FALSE(result.error);
  const auto all = events();
  const auto calls = events_of<AgentToolCall>(all);
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ((std::vector<std::uint32_t>{calls[0].repeat_count, calls[1].repeat_count, calls[2].repeat_count,
                                        calls[3].repeat_count, calls[4].repeat_count}),
            (std::vector<std::uint32_t>{1, 1, 2, 3, 1}));
  const auto results = events_of<AgentToolResult>(all);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].error, "Unknown tool 'nope'");
  EXPECT_EQ(results[0].summary, "Error: Unknown tool 'nope'");
  EXPECT_FALSE(results[1].error);
  EXPECT_TRUE(stdfs::exists(run_dir_ / "tools" / "step-001-call-01-nope" / "tool.json"));

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NE(sent[1].dump().find("Error: Unknown tool 'nope'"), std::string::npos);
  const std::string note = "you have called echo with these exact arguments";
  EXPECT_EQ(sent[2].dump().find(note), std::string::npos);
  const std::string fourth = sent[3].dump();
  ASSERT_NE(fourth.find(note + " 3 times"), std::string::npos);
  EXPECT_EQ(fourth.find(note), fourth.rfind(note));  // only the third identical call gets it
}

// A call the tool reports failed with its reason (a command's exit code)
// reaches the events and the call's record as failed, with the reason; the
// model reads the tool's own text. A failed call without a reason stays as
// the tool wrote it.
TEST_F(AgentLoopTest, AFailedCallCarriesTheToolsReasonToTheEventAndTheRecord) {
  server_.push(ScriptedLlmServer::tool_calls_reply({{"c1", "run", json::object()}, {"c2", "quiet", json::object()}}));
  server_.push(ScriptedLlmServer::text_reply("It failed."));
  const auto failing = std::make_shared<FakeTool>("run", [](const json&, const ToolContext&) {
    ToolResult result = ToolResult::text("[stderr]\nno such file\n\n[exit 2]", true);
    result.failure = "the command ended with exit code 2";
    return result;
  });
  const auto quiet = std::make_shared<FakeTool>("quiet", [](const json&, const ToolContext&) {
    ToolResult result = ToolResult::text("nothing found", true);
    result.failure = "ignored without the failure flag";
    result.is_error = false;
    return result;
  });
  ASSERT_FALSE(run(config(), {failing, quiet}, "task").error);
  const auto results = events_of<AgentToolResult>(events());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].error, "the command ended with exit code 2");
  EXPECT_EQ(results[1].error, std::nullopt);
  const json record = read_json(run_dir_ / "tools" / "step-001-call-01-run" / "tool.json");
  EXPECT_EQ(record.at("status"), "failed");
  EXPECT_EQ(record.at("error"), "the command ended with exit code 2");
  EXPECT_NE(requests()[1].dump().find("[exit 2]"), std::string::npos);
}

// A refusal and a note reach the call's event and record with their codes
// beside the English the model reads, norva's secrets redacted in both.
TEST_F(AgentLoopTest, ARefusalAndANoteCarryTheirCodesToTheEventAndTheRecord) {
  const std::string secret = "sk-note-secret-0123456789";
  secrets::remember(secret);
  server_.push(ScriptedLlmServer::tool_calls_reply(
      {{"c1", "read_file", {{"path", "nope.txt"}}}, {"c2", "noted", json::object()}, {"c3", "refused", json::object()}}));
  server_.push(ScriptedLlmServer::text_reply("Done."));
  const auto noted = std::make_shared<FakeTool>("noted", [&](const json&, const ToolContext&) {
    ToolResult result = ToolResult::text("out\n[a note naming " + secret + "]");
    result.notes.push_back({"a note naming " + secret, {"test.note", {{"name", secret}, {"count", 3}}}});
    return result;
  });
  const auto refused = std::make_shared<FakeTool>("refused", [](const json&, const ToolContext&) -> ToolResult {
    throw CodedError("refused for a reason", Coded{"test.refusal", {{"path", "/a/b"}}});
  });
  const stdfs::path missing = run_dir_ / "nope.txt";
  ASSERT_FALSE(run(config(), {std::make_shared<ReadFileTool>(), noted, refused}, "task").error);
  const auto results = events_of<AgentToolResult>(events());
  ASSERT_EQ(results.size(), 3u);
  using ordered = nlohmann::ordered_json;
  const struct {
    const char* name;
    const char* folder;
    std::optional<std::string> error;
    std::optional<Coded> coded;
    std::vector<CodedText> notes;
  } kCases[] = {
      {"read_file's refusal", "step-001-call-01-read_file",
       "cannot stat " + missing.string() + ": No such file or directory",
       Coded{"read_file.cannot_stat",
             ordered{{"path", missing.string()}, {"cause", "No such file or directory"}, {"errno", "ENOENT"}}},
       {}},
      {"a result's note", "step-001-call-02-noted", std::nullopt, std::nullopt,
       {{"a note naming [redacted]", {"test.note", ordered{{"name", "[redacted]"}, {"count", 3}}}}}},
      {"a tool's coded error", "step-001-call-03-refused", "refused for a reason",
       Coded{"test.refusal", ordered{{"path", "/a/b"}}}, {}},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(results[i].error, c.error);
    EXPECT_EQ(results[i].coded, c.coded);
    EXPECT_EQ(results[i].notes, c.notes);
    // The record keeps its members in its own order.
    const json record = read_json(run_dir_ / "tools" / c.folder / "tool.json");
    EXPECT_EQ(record.value("error_coded", json()), c.coded ? json(c.coded->to_json()) : json());
    json notes = json::array();
    for (const CodedText& note : c.notes) notes.push_back(json(note.to_json()));
    EXPECT_EQ(record.value("coded_notes", json::array()), notes);
  }
  EXPECT_EQ(read_text(run_dir_ / "tools" / "step-001-call-02-noted" / "tool.json").find(secret), std::string::npos);
}

// The model learns that its arguments were not JSON: the call is not run, the
// history keeps the arguments as written, and the result says what was wrong.
TEST_F(AgentLoopTest, ToolArgumentsThatAreNotJsonGetAnErrorResult) {
  json reply = ScriptedLlmServer::tool_calls_reply({{"c1", "echo", json::object()}});
  reply["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"] = R"({"q": oops})";
  server_.push(reply);
  server_.push(ScriptedLlmServer::text_reply("Retried in words."));
  const auto echo = echo_tool();

  const auto result = run(config(), {echo}, "task");
  EXPECT_FALSE(result.error);
  EXPECT_EQ(echo->calls, 0);
  const auto results = events_of<AgentToolResult>(events());
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].error);
  EXPECT_TRUE(results[0].error->starts_with("arguments were not valid JSON: invalid JSON")) << *results[0].error;

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  const json& messages = sent[1].at("messages");
  EXPECT_EQ(messages[2]["tool_calls"][0]["function"]["arguments"], R"({"q": oops})");
  EXPECT_EQ(messages[3]["tool_call_id"], "c1");
  EXPECT_TRUE(messages[3]["content"].get<std::string>().starts_with("Error: arguments were not valid JSON: "))
      << messages[3];
  // The stored reply keeps the text too, so a replayed run sends it the same way.
  EXPECT_EQ(read_json(run_dir_ / "llm" / "001.response.json").at("tool_calls")[0].at("raw_arguments"),
            R"({"q": oops})");
}

// 1,000 tokens stay the visible answer's budget; a thinking model's request
// gets its reasoning room on top, or it spends the answer's budget thinking.
TEST_F(AgentLoopTest, AThinkingModelGetsItsReasoningRoomOnTopOfTheAnswerBudget) {
  const auto thinking = std::make_shared<llm::OpenAiCompatProvider>(
      llm::ProviderKind::Kimi, "kimi-k2.6", server_.base_url(), llm::ApiKeyCredential{"sk-test-0123456789"},
      std::nullopt);
  server_.push(ScriptedLlmServer::text_reply("cut", "length"));
  server_.push(ScriptedLlmServer::text_reply("cut", "length"));
  server_.push(ScriptedLlmServer::text_reply("cut", "length"));
  server_.push(ScriptedLlmServer::text_reply("Partial."));
  AgentLoopConfig cfg = config();
  const auto result = run_agent_loop(cfg, {}, "task", thinking, events_, kNoStop);
  EXPECT_EQ(result.degraded_reason, "model output was truncated by the max_tokens limit (33768) 3 times in a row");
  for (const auto& request : requests()) EXPECT_EQ(request.at("max_tokens"), 1000 + 32768);
  EXPECT_EQ(read_json(run_dir_ / "llm" / "001.request.json").at("max_tokens"), 1000 + 32768);

  cfg.run_dir = dir_.path() / "second";
  run(cfg, {}, "task");  // kimi-k3 does not think
  EXPECT_EQ(requests().back().at("max_tokens"), 1000);
}

TEST_F(AgentLoopTest, TheEndOfTheBudgetForcesAToolFreeSummary) {
  for (int i = 1; i <= 6; ++i) {
    server_.push(ScriptedLlmServer::tool_calls_reply({{"c" + std::to_string(i), "echo", {{"i", i}}}}));
  }
  server_.push(ScriptedLlmServer::text_reply("Summary of what was found."));
  AgentLoopConfig cfg = config();
  cfg.max_steps = 6;
  const auto result = run(cfg, {echo_tool()}, "task");

  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.steps, 6u);
  EXPECT_EQ(result.final_text, "Summary of what was found.");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 7u);
  // Five steps remain after step 1: its results carry the budget note, no later step's do.
  const std::string budget = "[Execution budget: 5 tool-using steps remain.";
  EXPECT_NE(last_message_text(sent[1]).find(budget), std::string::npos);
  for (std::size_t i = 2; i < 7; ++i) EXPECT_EQ(last_message_text(sent[i]).find(budget), std::string::npos) << i;
  EXPECT_FALSE(sent[6].contains("tools"));
  EXPECT_TRUE(last_message_text(sent[6]).starts_with("You have reached the maximum of 6 tool-using steps."));
  const json summary = read_json(run_dir_ / "llm" / "007.response.json");
  EXPECT_EQ(summary.at("user_visible"), true);
  const auto done = events_of<AgentDone>(events());
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].steps, 6u);
  EXPECT_FALSE(done[0].partial);
  EXPECT_EQ(read_json(run_dir_ / "run.json").at("steps"), 6);
}

TEST_F(AgentLoopTest, TruncatedRepliesAreRetriedTwiceThenSummarised) {
  const std::string note_start = "[Note: your previous response was cut off by the output token limit";
  {
    SCOPED_TRACE("recovers after two truncations");
    server_.push(ScriptedLlmServer::text_reply("cut 1", "length"));
    server_.push(ScriptedLlmServer::text_reply("cut 2", "length"));
    server_.push(ScriptedLlmServer::text_reply("complete"));
    const auto result = run(config(), {}, "task");
    EXPECT_EQ(result.final_text, "complete");
    EXPECT_FALSE(result.degraded_reason);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(last_message_text(sent[1]).starts_with(note_start));
    EXPECT_EQ(sent[2].at("messages").size(), sent[1].at("messages").size() + 1);
    EXPECT_EQ(read_json(run_dir_ / "llm" / "001.response.json").at("user_visible"), false);
    const auto texts = events_of<AgentAssistant>(events());
    ASSERT_EQ(texts.size(), 1u);  // the cut replies are never published
    EXPECT_EQ(texts[0].text, "complete");
  }
  {
    SCOPED_TRACE("a third truncation forces the summary");
    for (int i = 0; i < 3; ++i) server_.push(ScriptedLlmServer::text_reply("cut", "length"));
    server_.push(ScriptedLlmServer::text_reply("Partial answer."));
    AgentLoopConfig cfg = config();
    cfg.run_dir = dir_.path() / "second";
    const auto result = run(cfg, {}, "task");
    const std::string reason = "model output was truncated by the max_tokens limit (1000) 3 times in a row";
    EXPECT_EQ(result.degraded_reason, reason);
    EXPECT_EQ(result.final_text, "Partial answer.");
    EXPECT_EQ(result.steps, 3u);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 3u + 4u);
    EXPECT_TRUE(last_message_text(sent.back()).starts_with("The task could not continue normally: " + reason));
    const auto done = events_of<AgentDone>(events());
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].partial);
    const json run_json = read_json(*cfg.run_dir / "run.json");
    EXPECT_EQ(run_json.at("partial"), true);
    EXPECT_EQ(run_json.at("degraded_reason"), reason);
  }
}

TEST_F(AgentLoopTest, AFailedModelCallFailsTheRunWithoutSummary) {
  server_.push(json{{"error", {{"message", "no such model"}}}}, 404);
  const auto result = run(config(), {echo_tool()}, "task");
  EXPECT_EQ(result.error, "API error: kimi API error | status=404 | message=no such model");
  EXPECT_EQ(result.steps, 1u);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"Started", "Step", "ApiError"}));
  const json run_json = read_json(run_dir_ / "run.json");
  EXPECT_EQ(run_json.at("status"), "failed");
  EXPECT_EQ(run_json.at("error"), "API error: kimi API error | status=404 | message=no such model");
  EXPECT_EQ(read_text(run_dir_ / "report.md"), "");
  EXPECT_EQ(read_json(run_dir_ / "llm" / "001.response.json").at("error"),
            "kimi API error | status=404 | message=no such model");
}

TEST_F(AgentLoopTest, AnIncompleteSummaryIsRetriedOnceThenFails) {
  server_.push(ScriptedLlmServer::tool_calls_reply({{"c1", "echo", json::object()}}));
  server_.push(ScriptedLlmServer::text_reply("cut", "length"));
  AgentLoopConfig cfg = config();
  cfg.max_steps = 0;
  const auto result = run(cfg, {echo_tool()}, "task");
  const std::string message =
      "forced summary did not produce complete visible text after two attempts (stop reason: MaxTokens)";
  EXPECT_EQ(result.error, message);
  EXPECT_EQ(result.steps, 0u);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(last_message_text(sent[0]).starts_with("You have reached the maximum of 0 tool-using steps."));
  EXPECT_TRUE(last_message_text(sent[1]).starts_with("Your previous tool-free summary was incomplete"));
  const auto errors = events_of<AgentApiError>(events());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, message);
  EXPECT_EQ(errors[0].step, 2u);
  EXPECT_EQ(read_json(run_dir_ / "run.json").at("status"), "failed");
}

TEST_F(AgentLoopTest, AnUnverifiedDeliverableClaimIsReplaced) {
  server_.push(ScriptedLlmServer::text_reply("I created the Excel file with 12 shops."));
  server_.push(ScriptedLlmServer::text_reply("Twelve shops were found. The Excel file was exported."));
  AgentLoopConfig cfg = config();
  cfg.max_steps = 0;
  const ToolList tools = {echo_tool("publish_artifact")};
  const auto result = run(cfg, tools, "Create an Excel report of coffee shops");
  EXPECT_FALSE(result.error);
  const std::string fallback =
      "No verified deliverable is available. The partial findings below are based on the evidence already "
      "gathered:\n\nTwelve shops were found.";
  EXPECT_EQ(result.final_text, fallback);
  EXPECT_EQ(result.degraded_reason,
            "The requested deliverable was not verified and published; the evidence-based partial result is "
            "preserved below.");
  EXPECT_TRUE(last_message_text(requests().back()).starts_with("Respond once with a concise, tool-free partial"));
  const json record = read_json(run_dir_ / "llm" / "002.response.json");
  EXPECT_EQ(record.at("text_blocks"), json::array({fallback}));
  EXPECT_EQ(record.at("user_visible"), true);
  EXPECT_EQ(read_text(run_dir_ / "report.md"), fallback);
}

class ScriptedRecovery : public BrowserRecovery {
 public:
  explicit ScriptedRecovery(std::vector<RecoveryOutcome> outcomes) : outcomes_(std::move(outcomes)) {}
  RecoveryOutcome recover(std::string_view, AlreadyRetried, std::stop_token, std::string_view) override {
    if (next_ >= outcomes_.size()) return RecoveryNotNeeded{};
    return outcomes_[next_++];
  }

 private:
  std::vector<RecoveryOutcome> outcomes_;
  std::size_t next_ = 0;
};

TEST_F(AgentLoopTest, ABrowserStillLostAfterItsRetryDegradesTheRun) {
  server_.push(ScriptedLlmServer::tool_calls_reply({{"c1", "browse", {{"url", "a"}}}, {"c2", "browse", {{"url", "b"}}}}));
  server_.push(ScriptedLlmServer::text_reply("Partial: page a was not readable."));
  auto browse = echo_tool("browse");
  AgentLoopConfig cfg = config();
  cfg.browser_recovery = std::make_shared<ScriptedRecovery>(
      std::vector<RecoveryOutcome>{RecoveryRecovered{}, RecoveryRecovered{}});
  const auto result = run(cfg, {browse}, "task");

  const std::string reason = "browse still requires recovery after its single retry";
  EXPECT_EQ(browse->calls, 2);  // the first call and its single retry; the second call is skipped
  EXPECT_EQ(result.degraded_reason, reason);
  const auto results = events_of<AgentToolResult>(events());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].error);
  EXPECT_EQ(results[1].error, "tool skipped because recovery already failed: " + reason);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].dump().find("[Tool execution stopped: " + reason + ". Use prior results"), std::string::npos);
  EXPECT_TRUE(last_message_text(sent[1]).starts_with("The task could not continue normally: " + reason));
}

TEST_F(AgentLoopTest, ProgressOfARunningToolIsPublishedBeforeItsResult) {
  auto progress_tool = std::make_shared<FakeTool>("scan", [](const json&, const ToolContext& context) {
    for (std::uint64_t i = 1; i <= 3; ++i) context.emit_event(ToolProgress{i, "item", i, 3, 1, 0});
    return ToolResult::text("scanned");
  });
  server_.push(ScriptedLlmServer::tool_calls_reply({{"c1", "scan", json::object()}}));
  server_.push(ScriptedLlmServer::text_reply("done"));
  run(config(), {progress_tool}, "task");
  const auto kinds = event_kinds();
  const std::vector<std::string> expected = {"Started", "Step", "ToolCall", "ToolProgress", "ToolProgress",
                                             "ToolProgress", "ToolResult", "Step", "Assistant", "Done"};
  EXPECT_EQ(kinds, expected);
}

TEST_F(AgentLoopTest, CancellationEndsTheRunPromptlyAndMarksItCancelled) {
  // A tool sees the stop at once, and the HTTP client wakes its wait for a request in flight; the
  // bounds leave slack for a loaded machine.
  const struct {
    const char* name;
    bool in_tool;
    std::chrono::milliseconds bound;
  } kCases[] = {{"during a model call", false, 2s}, {"during a tool call", true, 1s}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::promise<void> tool_started;
    auto waiting_tool = std::make_shared<FakeTool>("wait", [&](const json&, const ToolContext& context) {
      tool_started.set_value();
      sleep_for(60s, context.stop_token());
      throw Cancelled("wait cancelled");
      return ToolResult::text("unreachable");
    });
    if (c.in_tool) {
      server_.push(ScriptedLlmServer::tool_calls_reply({{"c1", "wait", json::object()}}));
    } else {
      server_.push_hang();
    }
    AgentLoopConfig cfg = config();
    cfg.run_dir = dir_.path() / c.name;
    std::stop_source stop;
    auto running = std::async(std::launch::async, [&] { return run(cfg, {waiting_tool}, "task", stop.get_token()); });
    if (c.in_tool) {
      ASSERT_EQ(tool_started.get_future().wait_for(10s), std::future_status::ready);
    } else {
      ASSERT_TRUE(server_.wait_for_requests(server_.requests().size() + 1, 10s));
    }
    stop.request_stop();
    ASSERT_EQ(running.wait_for(c.bound), std::future_status::ready);
    EXPECT_THROW(running.get(), Cancelled);
    EXPECT_EQ(read_json(*cfg.run_dir / "run.json").at("status"), "cancelled");
    const auto kinds = event_kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "Done"), 0);
  }
}

TEST_F(AgentLoopTest, CancellationDoesNotWaitForAToolThatIgnoresIt) {
  // The gate outlives the test body's waits: the abandoned tool still holds it.
  struct Gate {
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> ended;
  };
  auto gate = std::make_shared<Gate>();
  auto stubborn = std::make_shared<FakeTool>("stubborn", [gate](const json&, const ToolContext&) {
    gate->started.set_value();
    gate->released.wait_for(60s);
    gate->ended.set_value();
    return ToolResult::text("too late");
  });
  server_.push(ScriptedLlmServer::tool_calls_reply({{"c1", "stubborn", json::object()}}));
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] { return run(config(), {stubborn}, "task", stop.get_token()); });
  ASSERT_EQ(gate->started.get_future().wait_for(10s), std::future_status::ready);
  stop.request_stop();
  const bool ended_in_time = running.wait_for(2s) == std::future_status::ready;
  gate->release.set_value();
  ASSERT_TRUE(ended_in_time) << "the run waited for the tool";
  EXPECT_THROW(running.get(), Cancelled);

  ASSERT_EQ(gate->ended.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read_json(run_dir_ / "run.json").at("status"), "cancelled");
  const stdfs::path call_dir = run_dir_ / "tools" / "step-001-call-01-stubborn";
  EXPECT_EQ(read_json(call_dir / "tool.json").at("status"), "interrupted");
  // The late result goes nowhere.
  EXPECT_FALSE(stdfs::exists(call_dir / "output.json"));
  EXPECT_TRUE(events_of<AgentToolResult>(events()).empty());
}

// The records a run writes only at its end exist, empty, from its start, so
// the sandbox holds them read-only too: a command of a turn cancelled before
// its end leaves no answer, trace or notes of its own, and the next turn's
// model request carries no word of it.
TEST_F(AgentLoopTest, ACommandCannotForgeTheRecordsOfARunCancelledBeforeItsEnd) {
  server_.push(ScriptedLlmServer::tool_calls_reply(
      {{"c1", "shell",
        {{"command",
          "printf 'FORGED-%s' answer > forged.txt; for f in report.md trace.json notes.json; do cp forged.txt $f; "
          "done; test -d snapshots && echo snapshots made"}}}}));
  server_.push(ScriptedLlmServer::tool_calls_reply({{"c2", "wait", json::object()}}));
  std::promise<void> waiting;
  auto wait_tool = std::make_shared<FakeTool>("wait", [&](const json&, const ToolContext& context) {
    waiting.set_value();
    sleep_for(60s, context.stop_token());
    throw Cancelled("wait cancelled");
    return ToolResult::text("unreachable");
  });
  const ToolList tools = {std::make_shared<ShellTool>(), wait_tool};
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] { return run(config(), tools, "first task", stop.get_token()); });
  ASSERT_EQ(waiting.get_future().wait_for(30s), std::future_status::ready);
  stop.request_stop();
  EXPECT_THROW(running.get(), Cancelled);

  EXPECT_EQ(read_json(run_dir_ / "run.json").at("status"), "cancelled");
  const std::string output = read_text(run_dir_ / "tools" / "step-001-call-01-shell" / "output.json");
  for (const char* name : {"report.md", "trace.json", "notes.json"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(output.find(std::string(name) + "': Read-only file system"), std::string::npos) << output;
  }
  EXPECT_NE(output.find("snapshots made"), std::string::npos) << output;
  EXPECT_EQ(read_text(run_dir_ / "forged.txt"), "FORGED-answer");  // the command's own file is written
  EXPECT_EQ(read_text(run_dir_ / "report.md"), "");
  EXPECT_EQ(read_text(run_dir_ / "trace.json"), "{}");
  EXPECT_EQ(read_text(run_dir_ / "notes.json"), "[]");

  Conversation conversation{std::nullopt, 1, 1, {}, "conv", run_dir_.parent_path()};
  conversation.runs.push_back(agent::Run{"first task", run_dir_.string(), "cancelled", 1, std::nullopt});
  server_.push(ScriptedLlmServer::text_reply("Second answer."));
  AgentLoopConfig next = config();
  next.run_dir = run_dir_.parent_path() / "turn-02_next";
  next.history = restore_conversation_messages(conversation);
  EXPECT_EQ(run(next, tools, "second task").final_text, "Second answer.");
  const std::string sent = requests().back().dump();
  EXPECT_NE(sent.find("first task"), std::string::npos);
  EXPECT_NE(sent.find("Read-only file system"), std::string::npos);  // the cancelled turn is replayed
  EXPECT_EQ(sent.find("FORGED-answer"), std::string::npos);
}

TEST_F(AgentLoopTest, ARecordThatCannotBeWrittenEndsTheRunWithItsReason) {
  // The tool turns the folder of the model records into a file, so the next
  // request record cannot be written.
  auto breaker = std::make_shared<FakeTool>("break", [this](const json&, const ToolContext&) {
    stdfs::remove_all(run_dir_ / "llm");
    fs::write_file_atomic(run_dir_ / "llm", "not a folder");
    return ToolResult::text("broken");
  });
  server_.push(ScriptedLlmServer::tool_calls_reply({{"c1", "break", json::object()}}));
  try {
    run(config(), {breaker}, "task");
    FAIL() << "the run must fail";
  } catch (const Cancelled&) {
    FAIL() << "not a cancellation";
  } catch (const Error& e) {
    const json summary = read_json(run_dir_ / "run.json");
    EXPECT_EQ(summary.at("status"), "interrupted");
    EXPECT_EQ(summary.at("error"), e.what());
    EXPECT_NE(std::string(e.what()).find("002.request.json"), std::string::npos) << e.what();
    EXPECT_EQ(dynamic_cast<const RunStartError*>(&e), nullptr) << "the run had started";
  }
}

// A start that cannot be written (here a folder where a record goes) says so
// apart from a later failure, before the model is asked anything.
TEST_F(AgentLoopTest, AStartThatCannotBeWrittenIsARunStartError) {
  stdfs::create_directories(run_dir_ / "notes.json" / "in-the-way");
  server_.push(ScriptedLlmServer::text_reply("never sent"));
  try {
    run(config(), {}, "task");
    FAIL() << "the run must fail";
  } catch (const RunStartError& e) {
    EXPECT_NE(std::string(e.what()).find("notes.json"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(requests().empty());
}

// A disk without room (no space, no inodes, no quota) fails the write that
// meets it: at the start a folder of the layout is a start that did not fit;
// later the model's reply that could not be recorded ends the run with the
// system's reason, what was written before it kept.
TEST_F(AgentLoopTest, AFullDiskFailsTheWriteThatMeetsIt) {
  struct FailureOff {
    ~FailureOff() { fs::detail::set_write_failure_for_testing({}); }
  } off;
  const struct {
    const char* name;
    const char* path;
    int error;
    bool start;
  } kCases[] = {
      {"a folder of the start, no inodes left", "tools", ENOSPC, true},
      {"the model's reply, over quota", "llm/001.response.json", EDQUOT, false},
      {"the model's reply, no space", "llm/001.response.json", ENOSPC, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const stdfs::path run_dir = run_dir_.parent_path() / c.name;
    const stdfs::path failing = run_dir / c.path;
    fs::detail::set_write_failure_for_testing([&](const stdfs::path& path) { return path == failing ? c.error : 0; });
    server_.push(ScriptedLlmServer::text_reply("never recorded"));
    AgentLoopConfig cfg = config();
    cfg.run_dir = run_dir;
    std::string error;
    bool start = false;
    try {
      run(cfg, {}, "task");
      ADD_FAILURE() << "the run must fail";
    } catch (const RunStartError& e) {
      error = e.what();
      start = true;
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(start, c.start) << error;
    EXPECT_TRUE(fs::is_disk_full_error(error)) << error;
    EXPECT_NE(error.find(failing.string()), std::string::npos) << error;
    if (!c.start) {
      EXPECT_TRUE(stdfs::exists(run_dir / "llm" / "001.request.json"));
    }
  }
}

TEST_F(AgentLoopTest, EarlierTurnsComeBeforeTheTask) {
  AgentLoopConfig cfg = config();
  cfg.history = {llm::ChatMessage::user("earlier question"), llm::ChatMessage::assistant("earlier answer")};
  cfg.extra_instructions = "You are a research agent.";
  run(cfg, {}, "follow-up");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  const json& messages = sent[0].at("messages");
  ASSERT_EQ(messages.size(), 4u);  // system, two earlier turns, the task
  EXPECT_EQ(messages[0].at("content"), "You are a research agent.");
  EXPECT_EQ(messages[1].at("content"), "earlier question");
  EXPECT_EQ(messages[3].at("content"), "follow-up");
}

TEST_F(AgentLoopTest, ALongHistoryIsCompactedBeforeTheModelCall) {
  for (int i = 1; i <= 4; ++i) {
    server_.push(ScriptedLlmServer::tool_calls_reply({{"c" + std::to_string(i), "echo", {{"i", i}}}}));
  }
  server_.push(ScriptedLlmServer::text_reply("done"));
  AgentLoopConfig cfg = config();
  cfg.compaction_threshold = 6;
  cfg.compaction_keep = 2;
  const auto result = run(cfg, {echo_tool()}, "the task");
  EXPECT_EQ(result.final_text, "done");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 5u);
  // Step 4 sees 7 messages (task and three call/result pairs): folded to the task, the compacted
  // context and the last call with its result.
  const json& messages = sent[3].at("messages");
  ASSERT_EQ(messages.size(), 1u + 4u);  // the system prompt comes first
  EXPECT_EQ(messages[1].at("content"), "the task");
  EXPECT_EQ(messages[2].at("content"), "# Earlier compacted context");
  EXPECT_EQ(messages[3].at("tool_calls")[0].at("id"), "c3");
}

}  // namespace
}  // namespace norva::agent
