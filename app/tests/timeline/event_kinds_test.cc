#include "timeline/event_kinds.h"

#include <gtest/gtest.h>

#include "timeline/event_builders.h"

namespace norva::timeline {
namespace {

namespace k = tasks::event_kinds;
using nlohmann::json;

TEST(EventKinds, FirstNumberIn) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"step 12 of 30", 12u}, {"007", 7u},         {"no digits", std::nullopt}, {"", std::nullopt},
      {"x4294967295", 4294967295u}, {"4294967296 steps", std::nullopt}, {"\u0663 then 5", 5u},  // Arabic-Indic 3 is no ASCII digit
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(first_number_in(text), number) << text;
}

TEST(EventKinds, FromNameAndText) {
  EXPECT_EQ(event_kind_from_text("queued", "task queued"), tasks::AgentTaskEventKind(k::Queued{"task queued"}));
  EXPECT_EQ(event_kind_from_text("tab", "tab opened"), tasks::AgentTaskEventKind(k::Tab{"tab opened", std::nullopt}));
  EXPECT_EQ(event_kind_from_text("step", "no digits"), tasks::AgentTaskEventKind(k::Step{0, "no digits"}));
  EXPECT_EQ(event_kind_from_text("step", "4294967296"), tasks::AgentTaskEventKind(k::Step{0, "4294967296"}));
  EXPECT_EQ(event_kind_from_text("step", "4294967295"), tasks::AgentTaskEventKind(k::Step{4294967295u, "4294967295"}));
  EXPECT_EQ(event_kind_from_text("Failed", "boom"), tasks::AgentTaskEventKind(k::Assistant{0, "boom"}));
  EXPECT_EQ(event_kind_from_text("api_error", "HTTP 500"), tasks::AgentTaskEventKind(k::ApiError{0, "HTTP 500", "HTTP 500"}));

  const auto done = std::get<k::Done>(event_kind_from_text("done", "finished after 7 steps"));
  EXPECT_EQ(done.steps, 7u);
  EXPECT_EQ(done.text, "finished after 7 steps");
  EXPECT_FALSE(done.run_id);
  EXPECT_FALSE(done.partial);

  const auto progress = std::get<k::ToolProgress>(event_kind_from_text("tool_progress", "p"));
  EXPECT_EQ(progress.name, "tool");
  EXPECT_EQ(progress.phase, "reading");
  EXPECT_EQ(progress.progress_status, "item_started");

  const std::string long_text(8001, 'x');
  const std::string clipped = clip_event_text(long_text);
  const auto result = std::get<k::ToolResult>(event_kind_from_text("tool_result", long_text));
  EXPECT_EQ(result.summary, clipped);
  EXPECT_EQ(result.text, clipped);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.label, "tool");
  EXPECT_EQ(result.args, nullptr);
  const auto error = std::get<k::ToolError>(event_kind_from_text("tool_error", long_text));
  EXPECT_EQ(error.error, clipped);
  EXPECT_EQ(error.summary, "");
  EXPECT_FALSE(error.ok);
  EXPECT_EQ(std::get<k::Interrupted>(event_kind_from_text("interrupted", long_text)).text, clipped);
  EXPECT_EQ(task_event_payload("cancelled", "task cancelled"),
            tasks::AgentTaskEventKind(k::Cancelled{"task cancelled"}));
}

TEST(EventKinds, FromLoopEvents) {
  EXPECT_EQ(event_kind_from_loop_event(agent::AgentStarted{"run-1", "find tea", "kimi-k3"}),
            tasks::AgentTaskEventKind(k::Started{"run-1", "find tea", "kimi-k3", "task: find tea\nrun run-1 \u00b7 model kimi-k3"}));
  EXPECT_EQ(event_kind_from_loop_event(agent::AgentStep{4}), tasks::AgentTaskEventKind(k::Step{4, ""}));
  // Sent again while the step's model call runs long.
  EXPECT_EQ(event_kind_from_loop_event(agent::AgentStep{4, 61'500}),
            tasks::AgentTaskEventKind(k::Step{4, "model still answering (61 s)"}));
  EXPECT_EQ(event_kind_from_loop_event(agent::AgentReasoning{std::string(9000, 'r'), 2}),
            tasks::AgentTaskEventKind(k::Reasoning{2, clip_event_text(std::string(9000, 'r'))}));
  EXPECT_EQ(event_kind_from_loop_event(agent::AgentApiError{"HTTP 429", 3}),
            tasks::AgentTaskEventKind(k::ApiError{3, "HTTP 429", "HTTP 429"}));

  const auto call = std::get<k::ToolCall>(
      event_kind_from_loop_event(agent::AgentToolCall{"c1", "read_note", json{{"id", "n"}}, 2, 1, 3}));
  EXPECT_EQ(call.text, R"(read_note({"id":"n"}) repeat=3)");
  EXPECT_EQ(call.sequence_in_step, 1u);

  agent::AgentToolResult outcome{"c1", "web_read", "preview", std::nullopt, json{{"url", "u"}},
                                 json::parse(R"([{"type":"text","text":"{\"ok\":false,\"reason\":\"blocked\"}"}])"),
                                 120, 2, 1};
  const auto failed = std::get<k::ToolError>(event_kind_from_loop_event(outcome));
  EXPECT_EQ(failed.error, "blocked");
  EXPECT_EQ(failed.summary, "preview");
  EXPECT_EQ(failed.duration_ms, 120u);
  EXPECT_FALSE(failed.result_file);
  // A refusal's code and an answer's notes, on a failed call and on a result.
  const CodedText note{"~/Docs in shell.readable is not shared: it does not exist", {"shared.missing", {{"folder", "~/Docs"}}}};
  agent::AgentToolResult refused{"c2", "read_file", "", "/r is a directory; use shell to list it", json::object(),
                                 json::array(), 5, 2, 2, Coded{"read_file.directory", {{"path", "/r"}}}, {note}};
  const auto coded = std::get<k::ToolError>(event_kind_from_loop_event(refused));
  EXPECT_EQ(coded.coded, refused.coded);
  EXPECT_EQ(coded.notes, refused.notes);
  refused.error.reset();
  EXPECT_EQ(std::get<k::ToolResult>(event_kind_from_loop_event(refused)).notes, refused.notes);

  agent::AgentToolProgress progress;
  progress.id = "c1";
  progress.name = "get_notes";
  progress.progress = agent::ToolProgress{3, std::string("cover"), 2, 10, kProgressPhaseOcr, kProgressItemCompleted};
  auto kind = std::get<k::ToolProgress>(event_kind_from_loop_event(progress));
  EXPECT_EQ(kind.text, "ocr 3/10 \u00b7 cover");
  EXPECT_EQ(kind.phase, "ocr");
  EXPECT_EQ(kind.progress_status, "item_completed");
  EXPECT_EQ(kind.item_index, 3u);
  progress.progress = agent::ToolProgress{std::nullopt, std::string(), 2, 10, 1, 2};
  kind = std::get<k::ToolProgress>(event_kind_from_loop_event(progress));
  EXPECT_EQ(kind.text, "reading 2/10");
  EXPECT_EQ(kind.progress_status, "finished");

  const auto done = std::get<k::Done>(event_kind_from_loop_event(agent::AgentDone{"", "answer", "budget", 30, true}));
  EXPECT_EQ(done.run_id, std::optional<std::string>(""));
  EXPECT_EQ(done.steps, 30u);
  EXPECT_TRUE(done.partial);
  EXPECT_EQ(done.degraded_reason, "budget");
  EXPECT_EQ(done.text, "done");
  EXPECT_FALSE(done.duration_ms);
}

TEST(EventKinds, MakeTaskEventTakesTheIdButSendsOnlyTheGivenSnapshot) {
  tasks::AgentTaskSnapshot task;
  task.task_id = "task-1-1";
  const auto event = make_task_event(task, k::Running{"task started"}, std::nullopt, 13);
  EXPECT_EQ(event.task_id, "task-1-1");
  EXPECT_FALSE(event.snapshot);
  EXPECT_EQ(event.sequence, 13u);
  EXPECT_GT(event.created_at, 1'600'000'000'000u);
}

}  // namespace
}  // namespace norva::timeline
