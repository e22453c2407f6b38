#include "timeline/event_builders.h"

#include <gtest/gtest.h>

namespace norva::timeline {
namespace {

namespace k = tasks::event_kinds;
using nlohmann::json;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

tasks::AgentTaskEventKind result_of(const std::string& name, const json& output,
                                    const std::optional<std::string>& error = std::nullopt,
                                    std::uint64_t duration = 0) {
  return tool_result_kind("c1", 1, 1, name, json{{"q", "x"}}, "summary", duration, error, output, std::nullopt);
}

TEST(EventBuilders, ClipsTextsAt8000Characters) {
  EXPECT_EQ(clip_event_text(repeat("a", 8000)), repeat("a", 8000));
  EXPECT_EQ(clip_event_text(repeat("a", 8001)), repeat("a", 8000) + "\n... [truncated]");
  EXPECT_EQ(clip_event_text(repeat("\u732b", 8001)), repeat("\u732b", 8000) + "\n... [truncated]");  // characters, not bytes
}

TEST(EventBuilders, StartedText) {
  EXPECT_EQ(started_text("abc", "r1", "m1"), "task: abc\nrun r1 \u00b7 model m1");
  EXPECT_EQ(started_text("abc", "  ", "m1"), "task: abc\nmodel m1");
  EXPECT_EQ(started_text("abc", std::nullopt, "m1"), "task: abc\nmodel m1");
}

TEST(EventBuilders, DurationAndSizeTexts) {
  const std::pair<std::uint64_t, const char*> durations[] = {
      {0, "0.0s"}, {949, "0.9s"}, {950, "1s"}, {59499, "59s"}, {59500, "1m 00s"}, {3'725'000, "62m 05s"}};
  for (const auto& [ms, text] : durations) EXPECT_EQ(duration_text(ms), text) << ms;

  const std::pair<json, const char*> sizes[] = {
      {json(nullptr), "~0 tokens"},
      {json("abcd"), "~1 token"},
      {json(repeat("a", 4000)), "~1.0k tokens"},
      {json(repeat("a", 39796)), "~9.9k tokens"},
      {json(repeat("a", 39800)), "~10k tokens"},
      {json("\u732b\u732b\u732b"), "~3 tokens"},
      {json::parse(R"([{"type":"text","text":"abcdefgh"},{"type":"image","text":"zzzzzzzz"},{"type":"text","text":"ab"}])"),
       "~2 tokens"},
      {json{{"k", 1}}, "~1 token"},  // {"k":1} is 7 characters
  };
  for (const auto& [output, text] : sizes) EXPECT_EQ(output_size_text(output), text) << output.dump().substr(0, 40);
}

TEST(EventBuilders, LabelsAndCallTexts) {
  EXPECT_EQ(tool_step_label("search"), "searched xiaohongshu");
  EXPECT_EQ(tool_step_label("wait_for_rate_limit"), "waiting for xiaohongshu's rate limit");
  EXPECT_EQ(tool_step_label("collect_carousel_images"), "collected carousel images");
  EXPECT_EQ(tool_step_label("web_read"), "web read");
  EXPECT_EQ(tool_step_label("Search"), "Search");
  EXPECT_EQ(tool_step_label(""), "");

  const auto call = tool_call_kind("c1", 2, 3, "read_note", json{{"id", "n1"}}, 1);
  EXPECT_EQ(call.text, R"(read_note({"id":"n1"}))");
  EXPECT_EQ(call.label, "reading note");
  EXPECT_EQ(call.step, 2u);
  EXPECT_EQ(call.sequence_in_step, 3u);
  EXPECT_EQ(tool_call_kind("c1", 1, 1, "web_read", json{{"url", "u"}}, 3).text, R"(web_read({"url":"u"}) repeat=3)");
  EXPECT_EQ(tool_call_kind("c1", 1, 1, "page_state", nullptr, 0).text, "page_state(null)");
}

TEST(EventBuilders, OutputResults) {
  EXPECT_FALSE(tool_output_result(nullptr));
  EXPECT_FALSE(tool_output_result(json::array()));
  EXPECT_FALSE(tool_output_result(json::parse(R"([{"type":"image"}])")));
  EXPECT_EQ(tool_output_result(json(true)), json(true));
  EXPECT_EQ(tool_output_result(json(R"({"ok":false})")), json::parse(R"({"ok":false})"));
  EXPECT_EQ(tool_output_result(json("plain words")), json("plain words"));
  EXPECT_EQ(tool_output_result(json::parse(R"([{"type":"image"},{"type":"text","text":"[1,2]"}])")), json::parse("[1,2]"));
}

TEST(EventBuilders, SuccessAndErrorDecision) {
  {
    SCOPED_TRACE("a given error wins over the result");
    const auto kind = result_of("web_read", json{{"ok", true}}, "  timeout  ", 1500);
    const auto& e = std::get<k::ToolError>(kind);
    EXPECT_EQ(e.error, "timeout");
    EXPECT_EQ(e.text, "web_read (2s): timeout");
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.label, "web read");
    EXPECT_EQ(e.summary, "summary");
  }
  {
    SCOPED_TRACE("a blank error and ok true");
    const auto kind = result_of("web_read", json{{"ok", true}}, "  ");
    const auto& e = std::get<k::ToolResult>(kind);
    EXPECT_FALSE(e.error);
    EXPECT_EQ(e.text, "web_read (0.0s \u00b7 ~2 tokens)");
  }
  {
    SCOPED_TRACE("ok false without reason");
    const auto kind = result_of("web_read", json{{"ok", false}});
    const auto& e = std::get<k::ToolError>(kind);
    EXPECT_EQ(e.error, "tool reported failure");
    EXPECT_EQ(e.text, "web_read (0.0s): tool reported failure");
  }
  {
    SCOPED_TRACE("ok false with an empty reason: size form");
    const auto kind = result_of("web_read", json{{"ok", false}, {"reason", ""}});
    const auto& e = std::get<k::ToolError>(kind);
    EXPECT_EQ(e.error, "");
    EXPECT_EQ(e.text, "web_read (0.0s \u00b7 ~6 tokens)");
  }
  {
    SCOPED_TRACE("no result at all");
    const auto kind = result_of("web_read", nullptr);
    const auto& e = std::get<k::ToolResult>(kind);
    EXPECT_EQ(e.text, "web_read (0.0s \u00b7 ~0 tokens)");
  }
  {
    SCOPED_TRACE("the summary is clipped");
    const auto kind =
        tool_result_kind("c1", 1, 1, "x", nullptr, repeat("s", 8001), 0, std::nullopt, nullptr, "tools/a/output.json");
    const auto& e = std::get<k::ToolResult>(kind);
    EXPECT_EQ(e.summary, repeat("s", 8000) + "\n... [truncated]");
    EXPECT_EQ(e.result_file, "tools/a/output.json");
  }
}

TEST(EventBuilders, EntitiesPerTool) {
  const json note = {{"note_id", "n1"}};
  struct Case {
    const char* tool;
    json output;
    std::vector<tasks::TaskEventEntity> entities;
  };
  const Case cases[] = {
      {"search", json{{"cards", json::array({note})}}, {{"xhs_note_card_grid", json::array({note})}}},
      {"search", json{{"cards", json::array()}}, {}},
      {"search", json{{"keyword", "tea"}}, {{"xhs_search", json{{"keyword", "tea"}}}}},
      {"search", json("just text"), {}},
      {"read_note", json{{"entity", note}}, {{"xhs_note", note}}},
      {"read_note", json{{"entity", "n1"}}, {}},
      {"get_notes", json{{"notes", json::array({json{{"entity", note}}, json{{"entity", 1}}, json{{"entity", note}}})}},
       {{"xhs_note", note}, {"xhs_note", note}}},
      {"extract_note", note, {{"xhs_note", note}}},
      {"extract_profile", note, {{"xhs_author_profile", note}}},
      {"extract_comments", json::array({note}), {{"xhs_comments", json::array({note})}}},
      {"extract_comments", json::array(), {}},
      {"extract_search_cards", json::array({note}), {{"xhs_note_card_grid", json::array({note})}}},
      {"collect_carousel_images", json::array({"a.jpg"}), {{"xhs_image_strip", json::array({"a.jpg"})}}},
      {"web_read", note, {}},
      // A failed call still shows what it returned.
      {"extract_note", json{{"ok", false}, {"reason", "gone"}},
       {{"xhs_note", json{{"ok", false}, {"reason", "gone"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.output.dump());
    // The output as the loop records it: one text block.
    const json blocks = json::array({json{{"type", "text"}, {"text", c.output.dump()}}});
    const auto kind = result_of(c.tool, blocks);
    const auto& entities = std::visit(
        [](const auto& e) -> const std::vector<tasks::TaskEventEntity>& {
          if constexpr (requires { e.entities; }) {
            return e.entities;
          } else {
            throw std::logic_error("not a tool outcome");
          }
        },
        kind);
    EXPECT_EQ(entities, c.entities);
  }
}

}  // namespace
}  // namespace norva::timeline
