#include "tasks/task_event.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace norva::tasks {
namespace {

namespace k = event_kinds;
using nlohmann::json;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

AgentTaskEvent event(AgentTaskEventKind kind) { return AgentTaskEvent{"task-1-1", std::move(kind), std::nullopt, 3, 44}; }

TEST(TaskEventJson, OptionalFieldsAreLeftOut) {
  EXPECT_EQ(event(k::Done{.text = "done"}).json_text(),
            R"({"task_id":"task-1-1","kind":"done","steps":0,"partial":false,"text":"done","sequence":3,"created_at":44})");
  EXPECT_EQ(event(k::Tab{"new tab", std::nullopt}).json_text(),
            R"({"task_id":"task-1-1","kind":"tab","text":"new tab","sequence":3,"created_at":44})");
  EXPECT_EQ(event(k::Tab{"new tab", "T1"}).json_text(),
            R"({"task_id":"task-1-1","kind":"tab","text":"new tab","target_id":"T1","sequence":3,"created_at":44})");

  k::Done full{"r1", kU32Max, kU64Max, 1, 2, 3, 4, 0.25, "CNY", true, "budget", "done"};
  EXPECT_EQ(event(full).json_text(),
            R"({"task_id":"task-1-1","kind":"done","run_id":"r1","steps":4294967295,)"
            R"("duration_ms":18446744073709551615,"input_tokens":1,"output_tokens":2,"cached_input_tokens":3,)"
            R"("cache_creation_input_tokens":4,"estimated_cost":0.25,"cost_currency":"CNY","partial":true,)"
            R"("degraded_reason":"budget","text":"done","sequence":3,"created_at":44})");
  full.estimated_cost = std::nan("");
  EXPECT_EQ(event(full).to_json().at("estimated_cost"), nullptr);

  AgentTaskEvent max = event(k::Queued{"task queued"});
  max.sequence = kU64Max;
  max.created_at = kU64Max;
  EXPECT_EQ(max.json_text(),
            R"({"task_id":"task-1-1","kind":"queued","text":"task queued","sequence":18446744073709551615,)"
            R"("created_at":18446744073709551615})");
}

TEST(TaskEventJson, ToolOutcomesCarryTheirErrorRules) {
  k::ToolResult result;
  result.id = "c1";
  result.step = 2;
  result.sequence_in_step = 1;
  result.name = "read_note";
  result.label = "reading note";
  result.args = json{{"id", "n1"}};
  result.summary = "ok";
  result.duration_ms = 950;
  result.entities = {{"xhs_note", json{{"title", "t"}}}};
  result.text = "read_note (1s \u00b7 ~1 token)";
  EXPECT_EQ(event(result).json_text(),
            R"j({"task_id":"task-1-1","kind":"tool_result","id":"c1","step":2,"sequence_in_step":1,)j"
            R"j("name":"read_note","label":"reading note","args":{"id":"n1"},"ok":true,"summary":"ok",)j"
            R"j("duration_ms":950,"entities":[{"type":"xhs_note","data":{"title":"t"}}],)j"
            "\"text\":\"read_note (1s \u00b7 ~1 token)\",\"sequence\":3,\"created_at\":44}");

  k::ToolError error;
  error.name = "tool";
  error.label = "tool";
  error.result_file = "tools/step-001-call-01-tool/output.json";
  EXPECT_EQ(event(error).json_text(),
            R"({"task_id":"task-1-1","kind":"tool_error","id":"","step":0,"sequence_in_step":0,"name":"tool",)"
            R"("label":"tool","args":null,"ok":false,"summary":"","duration_ms":0,"entities":[],"error":"",)"
            R"("result_file":"tools/step-001-call-01-tool/output.json","text":"","sequence":3,"created_at":44})");
}

TEST(TaskEventJson, SnapshotAndListForms) {
  AgentTaskSnapshot snapshot;
  snapshot.task_id = "task-1-1";
  snapshot.task = "x";
  snapshot.status = "queued";
  AgentTaskEvent with = AgentTaskEvent::create(snapshot, k::Queued{"task queued"}, snapshot, 1);
  EXPECT_GT(with.created_at, 0u);
  with.created_at = 9;
  EXPECT_EQ(with.json_text(), R"({"task_id":"task-1-1","kind":"queued","text":"task queued","snapshot":)" +
                                  snapshot.summary_json() + R"(,"sequence":1,"created_at":9})");

  const AgentTaskEvent loose = AgentTaskEvent::unnumbered("task-2-2", k::Running{"task started"}, std::nullopt);
  EXPECT_EQ(loose.sequence, 0u);
  EXPECT_FALSE(loose.to_json().contains("snapshot"));

  EXPECT_EQ(events_json({}), "[]");
  EXPECT_EQ(events_json({event(k::Failed{"boom"}), event(k::Step{7, ""})}),
            R"([{"task_id":"task-1-1","kind":"failed","text":"boom","sequence":3,"created_at":44},)"
            R"({"task_id":"task-1-1","kind":"step","step":7,"text":"","sequence":3,"created_at":44}])");
  EXPECT_EQ(kind_name(k::ToolProgress{}), "tool_progress");
  EXPECT_EQ(kind_name(k::Interrupted{}), "interrupted");
}

}  // namespace
}  // namespace norva::tasks
