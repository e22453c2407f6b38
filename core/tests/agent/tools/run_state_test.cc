#include "agent/tools/run_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace norva::agent {
namespace {

using nlohmann::json;

void record(RunState& state, const std::string& kind, std::optional<json> entity = std::nullopt,
            std::string path = "p", std::string tool = "t", json metadata = json::object()) {
  state.record_artifact(std::move(path), kind, "json", std::move(tool), "", 1, std::move(metadata),
                        entity);
}

TEST(RunStateTest, JournalKeepsTheNewest80) {
  RunState state("  task  ");
  EXPECT_EQ(state.task(), "task");
  for (std::uint32_t i = 1; i <= 81; ++i) state.record_tool_call(i, "shell", json::object());
  const auto journal = state.journal();
  ASSERT_EQ(journal.size(), 80u);
  EXPECT_EQ(journal.front()["step"], 2);
  EXPECT_EQ(journal.back()["step"], 81);
}

TEST(RunStateTest, JournalEventsHaveTheirMembers) {
  RunState state("t");
  state.record_tool_result(2, "shell", {{"command", std::string(700, 'c')}},
                           std::string(900, 'r'), std::numeric_limits<double>::infinity());
  state.record_assistant_step(2, " answer ", {json{{"name", "shell"}, {"input", json::object()}}});
  state.record_artifact("a.json", "k", "json", "t", "", std::nullopt, json::object(), std::nullopt);
  const auto journal = state.journal();
  EXPECT_EQ(journal[0]["type"], "tool_result");
  EXPECT_EQ(journal[0]["input"]["command"], std::string(600, 'c') + "... [truncated]");
  EXPECT_EQ(journal[0]["result_summary"], std::string(800, 'r') + "... [truncated]");
  EXPECT_TRUE(journal[0]["duration_s"].is_null());
  EXPECT_EQ(journal[1], json::parse(R"({"type":"assistant_step","step":2,"text":"answer",
                                        "tool_calls":[{"name":"shell","input":{}}]})"));
  EXPECT_EQ(journal[2], json::parse(R"({"type":"artifact_recorded","step":null,"path":"a.json"})"));
}

TEST(RunStateTest, ArtifactIdsCountRecordsAndSortAsText) {
  RunState state("t");
  for (int i = 1; i <= 1000; ++i) record(state, "report");
  const auto artifacts = state.artifacts();
  ASSERT_EQ(artifacts.size(), 1000u);
  EXPECT_EQ(artifacts[0].id, "001_report");
  EXPECT_EQ(artifacts[9].id, "010_report");
  // Ids sort as text: "1000_report" comes right after "099_report", before
  // "100_report" and "101_report".
  EXPECT_EQ(artifacts[98].id, "099_report");
  EXPECT_EQ(artifacts[99].id, "1000_report");
  EXPECT_EQ(artifacts[100].id, "100_report");
  EXPECT_EQ(artifacts[101].id, "101_report");
}

TEST(RunStateTest, EntitiesAreKeyedAndTheLatestArtifactWins) {
  const struct {
    const char* name;
    json entity;
    std::optional<std::string> key;  // nullopt: not indexed
  } kCases[] = {
      {"entity_id first", {{"entity_id", "e"}, {"note_id", "n"}}, "e"},
      {"null entity_id keys by path", {{"entity_id", nullptr}, {"note_id", "n"}}, "path.json"},
      {"numeric id keys by path", {{"id", 5}}, "path.json"},
      {"url", {{"url", "https://x.test"}}, "https://x.test"},
      {"summary only keys by path", {{"summary", "s"}}, "path.json"},
      {"likes only is not indexed", {{"likes", 10}}, std::nullopt},
      {"empty title is not indexed", {{"title", ""}}, std::nullopt},
      {"not an object", json::array({1}), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RunState state("t");
    state.record_artifact("path.json", "k", "json", "t", "", 3, json::object(), c.entity);
    const auto entities = state.entities();
    if (!c.key) {
      EXPECT_TRUE(entities.empty());
      continue;
    }
    ASSERT_EQ(entities.size(), 1u);
    const json& stored = entities.at(*c.key);
    EXPECT_EQ(stored["key"], *c.key);
    EXPECT_EQ(stored["artifact_path"], "path.json");
    EXPECT_EQ(stored["step"], 3);
  }

  RunState state("t");
  record(state, "a", json{{"note_id", "n"}, {"title", "old"}}, "first.json");
  record(state, "b", json{{"note_id", "n"}, {"title", "new"}}, "second.json");
  ASSERT_EQ(state.entities().size(), 1u);
  EXPECT_EQ(state.entities().at("n")["artifact_path"], "second.json");
  EXPECT_EQ(state.entities().at("n")["title"], "new");
}

TEST(CompactRunStateValueTest, LimitsDependOnDepth) {
  const std::string s700(700, 's');
  const json items = json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  const json value = {{"a", {{"b", {{"deep", s700}, {"list", items}}}, {"text", s700}}}};
  const json out = compact_run_state_value(value, 0);
  EXPECT_EQ(out["a"]["text"], std::string(600, 's') + "... [truncated]");  // depth 2
  EXPECT_EQ(out["a"]["b"]["deep"], std::string(320, 's') + "... [truncated]");  // depth 3
  EXPECT_EQ(out["a"]["b"]["list"], items);  // arrays at depth 3 keep every item
  EXPECT_EQ(compact_run_state_value(items, 0).size(), 8u);

  json wide = {{"title", "t"}, {"artifact_path", "p"}};
  for (int i = 0; i < 25; ++i) wide[fmt::format("z{:02}", i)] = i;
  const json compact = compact_run_state_value(wide, 0);
  EXPECT_EQ(compact.size(), 20u);
  EXPECT_TRUE(compact.contains("title"));
  EXPECT_TRUE(compact.contains("artifact_path"));
  EXPECT_FALSE(compact.contains("z18"));
}

TEST(DeliverableArtifactTest, NeedsThePublishToolAndTheCategory) {
  const auto make = [](std::string tool, json metadata) {
    return ArtifactRecord{"001_x", "x", "x", "deliverable", std::move(tool), "", 1, std::move(metadata)};
  };
  EXPECT_TRUE(is_deliverable_artifact(make("publish_artifact", {{"category", "deliverable"}})));
  EXPECT_FALSE(is_deliverable_artifact(make("publish_artifact", {{"name", "r.md"}})));
  EXPECT_FALSE(is_deliverable_artifact(make("shell", {{"category", "deliverable"}})));
}

}  // namespace
}  // namespace norva::agent
