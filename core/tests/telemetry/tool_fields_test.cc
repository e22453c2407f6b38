#include "telemetry/tool_fields.h"

#include <gtest/gtest.h>

#include "telemetry/tool_result_summary.h"

namespace norva::telemetry {
namespace {

using nlohmann::json;

json text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

TEST(ToolResultSummaryTest, SummarisesTheBodyOfAResult) {
  struct Case {
    const char* name;
    json input;
    json expected;
  };
  const std::string chinese = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "\u6587";
    return s;
  }();
  const Case cases[] = {
      {"nothing applies", {{"x", 1}}, json::object()},
      {"data and top-level run_dir",
       {{"data", {{"ok", true}, {"cards", {1, 2, 3}}}}, {"run_dir", nullptr}},
       {{"result_ok", true}, {"cards_count", 3}, {"has_run_dir", true}}},
      {"run_dir inside data", {{"data", {{"run_dir", "/r"}}}}, json::object()},
      {"notes and skipped",
       {{"notes", {{{"skipped", false}}, {{"skipped", "why"}}, {{"id", 1}}, 5}}},
       {{"notes_count", 4}, {"notes_skipped_count", 2}}},
      {"ocr text length only", {{"page_ocr_text", chinese}}, {{"page_ocr_text_len", 1000}}},
      {"deep booleans win over a shallow text",
       {{"logged_in", "yes"}, {"a", {{"b", {{"logged_in", false}}}}}, {"timed_out", true}},
       {{"login_detected", false}, {"login_wait_timed_out", true}}},
      {"page url origin and depth",
       {{"page_url", "https://Ex.example:8443/a//b/?q=1#f"}},
       {{"page_url", "https://ex.example:8443"}, {"page_path_depth", 2}}},
      {"root path", {{"page_url", "https://ex.example/"}}, {{"page_url", "https://ex.example"}, {"page_path_depth", 0}}},
      {"other scheme", {{"page_url", "ftp://ex.example/a"}}, json::object()},
      {"not a url", {{"page_url", "nothing"}}, json::object()},
      {"failure reason from videos",
       {{"ok", false}, {"videos", {{{"ok", true}, {"reason", "fine"}}, {{"ok", false}, {"reason", "blocked"}}}}},
       {{"result_ok", false}, {"failure_reason", "blocked"}}},
      {"waited seconds must be a plain non-negative integer",
       {{"a", {{"waited_seconds", 1.5}}}, {"b", {{"waited_seconds", -1}}}, {"c", {{"waited_seconds", 7}}}},
       {{"waited_seconds", 7}}},
      {"strategy cut to 120", {{"deep", {{"strategy", std::string(130, 's')}}}}, {{"result_strategy", std::string(120, 's')}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_result_summary(c.input), c.expected) << c.name;

  const json errors = tool_result_summary({{"page_error", std::string(500, 'e')}, {"page_ocr_error", "see https://h.example/x"}});
  EXPECT_EQ(errors.at("page_error"), std::string(240, 'e'));
  EXPECT_EQ(errors.at("page_ocr_error"), "see https://h.example/<redacted>");
}

TEST(ToolArgsForTraceTest, KeepsOnlyLengthsCountsAndTheAllowedQuery) {
  const json query_input = {{"query", "  cafe latte  "}};
  EXPECT_EQ(tool_args_for_trace(query_input, true),
            (json{{"query_len", 10}, {"query_text_enabled", true}, {"query_text", "cafe latte"}}));
  EXPECT_EQ(tool_args_for_trace(query_input, false), (json{{"query_len", 10}, {"query_text_enabled", false}}));
  for (const json& query : {json("   "), json(42), json(nullptr)}) {
    EXPECT_EQ(tool_args_for_trace({{"query", query}}, true), json::object()) << query;
  }
  const json input = {{"limit", 20},         {"include_comments", false}, {"keep", true},
                      {"tags", json::array()}, {"note_id", " ab1 "},        {"filters", {{"a", 1}}}};
  EXPECT_EQ(tool_args_for_trace(input, true),
            (json{{"metadata", {{"filters_field_count", 1}, {"keep", true}, {"limit", 20}, {"note_id_len", 3}}}}));
  for (const json& odd : {json::array({1}), json("text"), json(nullptr)}) {
    EXPECT_EQ(tool_args_for_trace(odd, true), json::object());
  }
  EXPECT_EQ(tool_args_for_trace({{"a", "abc"}, {"a_len", 7}}, true), (json{{"metadata", {{"a_len", 7}}}}));
  const json secret = tool_args_for_trace({{"query", "key sk-abcdefghijklmnop"}}, true);
  EXPECT_EQ(secret.at("query_len"), 23);
  EXPECT_EQ(secret.at("query_text"), "key sk-[redacted]");
}

TEST(ToolResultTextForTraceTest, SummarisesTheFirstParsableTextBlockOfAQueryTool) {
  EXPECT_TRUE(is_query_tool("search"));
  EXPECT_FALSE(is_query_tool("Search"));
  EXPECT_FALSE(is_query_tool("search "));
  EXPECT_FALSE(is_query_tool("search_posts"));

  const json result = json::array({json{{"type", "image"}, {"data", "AAAA"}, {"media_type", "image/png"}},
                                   text_block("plain words"), text_block("{broken"),
                                   text_block("  {\"ok\": true, \"cards\": [1]}  "), text_block("{\"ok\": false}")});
  EXPECT_EQ(tool_result_text_for_trace("search", result), (json{{"result_ok", true}, {"cards_count", 1}}));
  EXPECT_EQ(tool_result_text_for_trace("read_file", result), json::object());
  EXPECT_EQ(tool_result_text_for_trace("search", json::array({text_block("[{\"logged_in\": true}]")})),
            (json{{"login_detected", true}}));
  EXPECT_EQ(tool_result_text_for_trace("search", json{{"type", "text"}, {"text", "{}"}}), json::object());
  EXPECT_EQ(tool_result_text_for_trace("search", json::array({json{{"type", "Text"}, {"text", "{\"ok\":true}"}}})),
            json::object());
}

TEST(AttributeValueTextTest, CutsALongSummaryIntoAString) {
  const json input = {{"query", std::string(600, 'q')}};
  const json cut = attribute_value_text(input, 500, true);
  ASSERT_TRUE(cut.is_string());
  EXPECT_TRUE(cut.get<std::string>().ends_with("\u2026"));
  EXPECT_EQ(attribute_value_text(input, 500, false), (json{{"query_len", 600}, {"query_text_enabled", false}}));
}

}  // namespace
}  // namespace norva::telemetry
