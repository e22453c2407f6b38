#include "telemetry/trace_recorder.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "telemetry/trace_attributes.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json.h"

namespace norva::telemetry {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using norva::testing::ScopedEnv;
using norva::testing::TempDir;

constexpr std::uint64_t kClockStart = 1'750'000'000'000'000'000;

// Ids and times that repeat from run to run: spans 0000000000000001, ...,
// and a clock that advances one second per reading.
TraceIdSource fixed_ids() {
  auto span = std::make_shared<int>(0);
  auto clock = std::make_shared<std::uint64_t>(kClockStart);
  return {[clock] { return *clock += 1'000'000'000; },
          [span] {
            char buffer[17];
            std::snprintf(buffer, sizeof buffer, "%016x", ++*span);
            return std::string(buffer);
          },
          [] { return std::string(32, 'a'); }};
}

llm::TokenUsage usage(std::uint64_t input, std::uint64_t output, bool with_cost) {
  llm::TokenUsage u;
  u.input_tokens = input;
  u.uncached_input_tokens = input - 10;
  u.cache_read_input_tokens = 10;
  u.output_tokens = output;
  if (with_cost) {
    u.cost = llm::UsageCost{"USD", 0.25, 0.5, 0.125, 0.0, 0.875, true, "catalogue", std::nullopt};
  }
  return u;
}

json text_result(const std::string& text) { return json::array({json{{"type", "text"}, {"text", text}}}); }

json spans_of(const json& document) { return document.at("resourceSpans")[0].at("scopeSpans")[0].at("spans"); }

const json* attribute(const json& span, const std::string& key) {
  for (const json& a : span.at("attributes")) {
    if (a.at("key") == key) return &a.at("value");
  }
  return nullptr;
}

std::size_t count_attribute(const json& span, const std::string& key) {
  std::size_t n = 0;
  for (const json& a : span.at("attributes")) n += a.at("key") == key ? 1 : 0;
  return n;
}

json document_with_spans(json spans) {
  json scope = json::object();
  scope["spans"] = std::move(spans);
  json resource = json::object();
  resource["scopeSpans"] = json::array({scope});
  json document = json::object();
  document["resourceSpans"] = json::array({resource});
  return document;
}

json read_trace(const stdfs::path& run_dir) { return json::parse(fs::read_file(run_dir / "trace.json")); }

class TraceRecorderTest : public ::testing::Test {
 protected:
  std::unique_ptr<TraceRecorder> recorder(std::optional<std::string> session = std::nullopt,
                                          TraceIdSource ids = default_trace_id_source()) {
    return std::make_unique<TraceRecorder>(dir_.path(), "run-1", "Find cafes, password=\"pw\"", "kimi", "kimi-k3",
                                           std::move(session), 0, std::move(ids));
  }

  TempDir dir_;
  ScopedEnv chat_{"NORVA_TELEMETRY_CHAT_TEXT"};
  ScopedEnv query_{"NORVA_TELEMETRY_QUERY_TEXT"};
};

// A run with a model call that asks for a search, the search, a failed model
// call, a second model call and a failing file read, pinned byte for byte.
TEST_F(TraceRecorderTest, WritesTheGoldenDocument) {
  auto trace = recorder("conv-1", fixed_ids());
  const std::string prompt = "You are norva. api_key: {\"api_key\": \"k-1\"}";
  llm::LLMResponse first;
  first.text_blocks = {"  Searching now.  ", "[Thinking] about cafes"};
  first.tool_calls = {{"c1", "search", {{"query", "cafe sk-abcdefghijklmnop"}, {"limit", 5}}}};
  first.stop_reason = llm::StopReason::ToolUse;
  first.usage = usage(100, 20, true);
  trace->record_chat_span(1, 1200, prompt, {llm::ChatMessage::user("Find cafes")}, first);

  const json cards = {{"ok", true},
                      {"cards", {{{"note_id", "n1"}, {"title", "Cafe A"}, {"likes", 12}, {"content", "Nice."}}}}};
  trace->record_tool_span(1, 1, "search", first.tool_calls[0].input, 300, text_result(cards.dump()), std::nullopt);

  const llm::ChatMessage results = llm::ChatMessage::user(
      std::vector<llm::ContentBlock>{llm::ContentBlock::ToolResult{"c1", {agent::text_block(cards.dump())}}});
  trace->record_failed_chat_span(2, 50, prompt, {results}, "provider failed: see https://api.example/v1?key=1");

  llm::LLMResponse second;
  second.text_blocks = {"Reading the file."};
  second.tool_calls = {{"c2", "read_file", {{"path", "a.txt"}}}};
  second.stop_reason = llm::StopReason::ToolUse;
  second.usage = usage(200, 30, false);
  trace->record_chat_span(3, 900, prompt, {results}, second);
  trace->record_tool_span(3, 1, "read_file", {{"path", "a.txt"}}, 5, text_result("Error: no such file"),
                          "no such file a.txt");

  trace->finish("completed", 3, usage(300, 50, true), std::nullopt, std::nullopt);

  const std::string written = fs::read_file(dir_.path() / "trace.json");
  const stdfs::path golden_path = stdfs::path(NORVA_FIXTURES_DIR) / "telemetry" / "golden_trace.json";
  // After a deliberate format change, NORVA_UPDATE_GOLDEN=1 rewrites the file.
  if (std::getenv("NORVA_UPDATE_GOLDEN") != nullptr) fs::write_file_atomic(golden_path, written);
  EXPECT_EQ(written, fs::read_file(golden_path));
}

TEST_F(TraceRecorderTest, RecordsRootAndChildSpansInOrder) {
  auto trace = recorder();
  llm::LLMResponse reply;
  reply.usage = usage(50, 5, false);
  trace->record_chat_span(1, 10, "sys", {llm::ChatMessage::user("hi")}, reply);
  trace->record_chat_span(2, 10, "sys", {}, reply);
  trace->record_tool_span(2, 1, "shell", {{"command", "ls"}}, std::numeric_limits<std::uint64_t>::max(),
                          text_result("a"), std::nullopt);
  trace->finish("failed", 2, trace->running_usage(), "boom", "browser gone");
  const json spans = spans_of(read_trace(dir_.path()));
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[0].at("name"), "invoke_agent norva");
  EXPECT_FALSE(spans[0].contains("parentSpanId"));
  EXPECT_EQ(spans[0].at("status"), (json{{"code", 2}, {"message", "boom"}}));
  EXPECT_EQ(*attribute(spans[0], "norva.task_text"), (json{{"stringValue", "Find cafes, password=\"pw\""}}));
  EXPECT_EQ(*attribute(spans[0], "norva.partial"), (json{{"boolValue", true}}));
  EXPECT_EQ(*attribute(spans[0], "gen_ai.usage.input_tokens"), (json{{"intValue", "100"}}));
  EXPECT_EQ(spans[1].at("name"), "chat kimi-k3");
  EXPECT_EQ(spans[1].at("kind"), 3);
  EXPECT_EQ(spans[1].at("spanId").get<std::string>()[12], '4');
  EXPECT_EQ(spans[1].at("parentSpanId"), spans[0].at("spanId"));
  // The system prompt is written on the first chat span only.
  EXPECT_EQ(count_attribute(spans[1], "gen_ai.system_instructions"), 1u);
  EXPECT_EQ(count_attribute(spans[2], "gen_ai.system_instructions"), 0u);
  EXPECT_EQ(*attribute(spans[2], "gen_ai.input.messages"), (json{{"stringValue", "[]"}}));
  EXPECT_EQ(spans[3].at("name"), "execute_tool shell");
  EXPECT_EQ(spans[3].at("kind"), 1);
  EXPECT_EQ(spans[3].at("startTimeUnixNano"), "0");
  EXPECT_EQ(*attribute(spans[3], "norva.metadata"), (json{{"stringValue", R"({"command_len":2})"}}));
}

TEST_F(TraceRecorderTest, SessionIdsShareTraceIdsAndBlankOnesDoNot) {
  auto a = recorder("conv-7");
  auto b = recorder("  conv-7 ");
  EXPECT_EQ(a->trace_id(), b->trace_id());
  EXPECT_NE(a->root_span_id(), b->root_span_id());
  auto blank = recorder("   ");
  auto other_blank = recorder("   ");
  EXPECT_NE(blank->trace_id(), other_blank->trace_id());
  EXPECT_EQ(blank->trace_id().size(), 32u);
  blank->finish("completed", 0, {}, std::nullopt, std::nullopt);
  const json spans = spans_of(read_trace(dir_.path()));
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(*attribute(spans[0], "norva.session_id"), (json{{"stringValue", "   "}}));
}

TEST_F(TraceRecorderTest, KeepsFourHundredChildSpansAndCountsTheRest) {
  auto trace = recorder();
  for (std::uint32_t i = 1; i <= 401; ++i) trace->record_tool_span(i, 1, "shell", json::object(), 1, json::array(), std::nullopt);
  trace->finish("completed", 401, {}, std::nullopt, std::nullopt);
  const json spans = spans_of(read_trace(dir_.path()));
  EXPECT_EQ(spans.size(), 401u);
  EXPECT_EQ(*attribute(spans[0], "norva.spans_dropped"), (json{{"intValue", "1"}}));
  EXPECT_EQ(*attribute(spans[0], "norva.steps"), (json{{"intValue", "401"}}));
}

TEST_F(TraceRecorderTest, ShedsContentSpanBySpanUntilTheDocumentFits) {
  auto trace = recorder();
  const std::string big(120'000, 'x');
  for (int i = 0; i < 20; ++i) {
    json attributes = json::array({string_attribute("gen_ai.input.messages", big), string_attribute("norva.query_text", "q"),
                                   string_attribute("norva.step", "keep")});
    trace->push_span("chat m", kSpanKindClient, 1, std::move(attributes), std::nullopt);
  }
  trace->finish("completed", 1, {}, std::nullopt, std::nullopt);
  const std::string text = fs::read_file(dir_.path() / "trace.json");
  EXPECT_LE(text.size(), kTraceDocumentMaxBytes);
  const json spans = spans_of(json::parse(text));
  std::size_t shed = 0;
  for (std::size_t i = 1; i < spans.size(); ++i) {
    const bool dropped = attribute(spans[i], "norva.content_dropped") != nullptr;
    EXPECT_EQ(dropped, attribute(spans[i], "gen_ai.input.messages") == nullptr) << i;
    EXPECT_EQ(count_attribute(spans[i], "norva.content_dropped"), dropped ? 1u : 0u);
    EXPECT_NE(attribute(spans[i], "norva.query_text"), nullptr);  // the first pass was enough
    if (dropped) {
      EXPECT_EQ(shed, i - 1) << "spans shed in document order";
      ++shed;
    }
  }
  // 20 x 120 kB is 2.4 MB: four spans have to go (the cap is 2,031,616 bytes).
  EXPECT_EQ(shed, 4u);
}

TEST(ShedTraceContentTest, StopsAtTheCapAndMarksEachSpanOnce) {
  const json span = {{"attributes", json::array({string_attribute("gen_ai.output.messages", "abc"),
                                                 string_attribute("norva.metadata", "{}")})}};
  json document = document_with_spans(json::array({span, span}));
  json unchanged = document;
  shed_trace_content(unchanged, 1000, 1000);
  EXPECT_EQ(unchanged, document);

  shed_trace_content(document, 1'000'000, 1000);  // both passes, every span
  for (const json& s : spans_of(document)) {
    ASSERT_EQ(s.at("attributes").size(), 1u);
    EXPECT_EQ(s.at("attributes")[0].at("key"), "norva.content_dropped");
  }
}

TEST_F(TraceRecorderTest, AnUnfinishedRecorderWritesAnInterruptedTrace) {
  {
    auto trace = recorder();
    llm::LLMResponse reply;
    for (std::uint32_t step : {1u, 3u, 2u}) {
      reply.usage = usage(100 * step, step, false);
      trace->record_chat_span(step, 1, "sys", {}, reply);
    }
  }
  const json root = spans_of(read_trace(dir_.path()))[0];
  EXPECT_EQ(*attribute(root, "norva.status"), (json{{"stringValue", "interrupted"}}));
  EXPECT_EQ(*attribute(root, "norva.steps"), (json{{"intValue", "3"}}));
  EXPECT_EQ(*attribute(root, "gen_ai.usage.input_tokens"), (json{{"intValue", "600"}}));
  EXPECT_EQ(*attribute(root, "gen_ai.usage.output_tokens"), (json{{"intValue", "6"}}));
  EXPECT_FALSE(root.contains("status"));
}

TEST_F(TraceRecorderTest, ChatTextOffLeavesNoConversationContent) {
  ScopedEnv off("NORVA_TELEMETRY_CHAT_TEXT", " OFF ");
  auto trace = recorder();
  llm::LLMResponse reply;
  reply.text_blocks = {"secret plan"};
  trace->record_chat_span(1, 1, "sys", {llm::ChatMessage::user("hello")}, reply);
  trace->record_failed_chat_span(2, 1, "sys", {llm::ChatMessage::user("hello")}, "failed");
  trace->record_tool_span(2, 1, "search", {{"query", "cafe"}}, 1,
                          text_result(R"({"notes": [{"note_id": "n1", "title": "t"}]})"), std::nullopt);
  trace->finish("completed", 2, {}, std::nullopt, std::nullopt);
  const std::string text = fs::read_file(dir_.path() / "trace.json");
  for (const char* absent : {"norva.task_text", "Find cafes", "gen_ai.input.messages", "gen_ai.output.messages",
                             "gen_ai.system_instructions", "norva.new_messages", "\"norva.notes\"", "secret plan", "hello"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(text.find("norva.query_text"), std::string::npos);
}

TEST_F(TraceRecorderTest, AKilledWriteLeavesThePreviousTrace) {
  recorder()->finish("completed", 0, {}, std::nullopt, std::nullopt);
  const std::string before = fs::read_file(dir_.path() / "trace.json");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fs::detail::set_before_rename_hook_for_testing([] { ::_exit(0); });
    recorder()->finish("failed", 9, {}, "late", std::nullopt);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the write never reached the rename";
  EXPECT_EQ(fs::read_file(dir_.path() / "trace.json"), before);
}

TEST_F(TraceRecorderTest, StagesACopyNamedAfterTheRootIds) {
  auto trace = recorder();
  trace->finish("completed", 0, {}, std::nullopt, std::nullopt);
  const stdfs::path pending = dir_.path() / "pending";
  const stdfs::path staged = stage_trace_file(dir_.path() / "trace.json", pending);
  EXPECT_EQ(staged, pending / (trace->trace_id() + "-" + trace->root_span_id() + ".json"));
  EXPECT_EQ(fs::read_file(staged), fs::read_file(dir_.path() / "trace.json"));
  // A newer copy replaces the staged one.
  fs::write_file_atomic(dir_.path() / "trace.json",
                        fs::read_file(dir_.path() / "trace.json") + std::string(" "));
  EXPECT_EQ(stage_trace_file(dir_.path() / "trace.json", pending), staged);
  EXPECT_TRUE(fs::read_file(staged).ends_with(" "));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(pending), stdfs::directory_iterator()), 1);

  const json no_root = document_with_spans(
      json::array({json{{"traceId", "t"}, {"spanId", ""}}, json{{"traceId", "t"}, {"spanId", "s"}}}));
  fs::write_file_atomic(dir_.path() / "bad.json", no_root.dump());
  try {
    stage_trace_file(dir_.path() / "bad.json", pending);
    FAIL() << "staged a trace without root ids";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "trace.json has no root trace/span id");
  }
  fs::write_file_atomic(dir_.path() / "broken.json", "{");
  EXPECT_THROW(stage_trace_file(dir_.path() / "broken.json", pending), Error);
}

}  // namespace
}  // namespace norva::telemetry
