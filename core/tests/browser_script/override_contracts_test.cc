#include "sites/browser_script/override_contracts.h"

#include <gtest/gtest.h>

#include "sites/browser_script/tool_failures.h"
#include "testing/error_text.h"
#include "testing/test_env.h"

namespace norva::sites::browser_script {
namespace {

using nlohmann::json;

json note(const std::string& id) {
  return {{"ok", true}, {"note_id", id}, {"url", "https://www.xiaohongshu.com/explore/" + id}, {"title", "t"}};
}

std::string contract_error(const char* site, const char* tool, const json& input, const json& result,
                           bool activation) {
  return testing::error_of([&] { check_override_contract(site, tool, input, result, activation); });
}

TEST(OverrideContractsTest, Violations) {
  const json query = {{"query", "tea"}};
  const struct {
    const char* name;
    const char* site;
    const char* tool;
    json input;
    json result;
    bool activation;
    std::string error;  // empty: passes
  } kCases[] = {
      {"not an object", "xhs", "search", query, json::array(), false, "xhs.search override must return a JSON object"},
      {"ok missing", "xhs", "search", query, {{"query", "tea"}}, false,
       "xhs.search override must explicitly return ok:true"},
      {"other tool", "xhs", "albums", query, {{"ok", true}}, false,
       "xhs.albums does not support persistent local overrides"},
      {"empty notes at run time", "xhs", "search", query, {{"ok", true}, {"query", "tea"}, {"notes", json::array()}},
       false, ""},
      {"empty notes at activation", "xhs", "search", query,
       {{"ok", true}, {"query", "tea"}, {"notes", json::array()}}, true,
       "override result needs a non-empty 'notes' array before activation"},
      {"preview wants cards", "xhs", "search", {{"query", "tea"}, {"preview", true}},
       {{"ok", true}, {"query", "tea"}, {"notes", json::array()}}, false,
       "override result requires array field 'cards'"},
      {"echo with spaces", "xhs", "search", query, {{"ok", true}, {"query", "  tea "}, {"notes", {note("a")}}}, false,
       ""},
      {"echo in other case", "xhs", "search", query, {{"ok", true}, {"query", "Tea"}, {"notes", {note("a")}}}, false,
       "override result 'query' does not match the original input"},
      {"entity is a string", "xhs", "search", query,
       {{"ok", true}, {"query", "tea"}, {"notes", {{{"ok", true}, {"entity", "x"}, {"note_id", "a"}}}}}, false,
       "notes[0].entity requires non-empty string field 'url'"},
      {"card with token and cover", "xhs", "search", {{"query", "tea"}, {"preview", true}},
       {{"ok", true}, {"query", "tea"}, {"cards", {{{"note_id", "a"}, {"xsec_token", "t"}, {"cover_url", "c"}}}}},
       true, ""},
      {"get_notes reordered", "xhs", "get_notes", {{"notes", {{{"note_id", "a"}}, {{"note_id", "b"}}}}},
       {{"ok", true}, {"notes", {note("b"), note("a")}}}, true, ""},
      {"get_notes duplicate", "xhs", "get_notes", {{"notes", {{{"note_id", "a"}}, {{"note_id", "b"}}}}},
       {{"ok", true}, {"notes", {note("a"), note("a")}}}, true,
       "xhs.get_notes override result is missing requested note b"},
      {"get_notes count", "xhs", "get_notes", {{"notes", {{{"note_id", "a"}}, {{"note_id", "b"}}}}},
       {{"ok", true}, {"notes", {note("a"), note("b"), note("c")}}}, true,
       "xhs.get_notes override returned 3 notes for 2 requested notes"},
      {"author_scan cards only", "xhs", "author_scan", {{"author_id", "u1"}},
       {{"ok", true},
        {"author_id", "u1"},
        {"notes", json::array()},
        {"profile",
         {{"display_name", "D"},
          {"url", "u"},
          {"note_cards", {{{"note_id", "a"}, {"link", "l"}, {"title", "t"}}, {{"note_id", "b"}, {"url", "l"}, {"author", "x"}}}}}}},
       true, ""},
      {"author_scan nothing", "xhs", "author_scan", {{"author_id", "u1"}},
       {{"ok", true}, {"author_id", "u1"}, {"notes", json::array()}, {"profile", {{"display_name", "D"}, {"xhs_id", "x"}}}},
       true, "xhs.author_scan override needs at least one extracted note or profile card before activation"},
      {"dy blank video id", "dy", "search", query,
       {{"ok", true}, {"query", "tea"}, {"cards", {{{"video_id", "  "}, {"url", "u"}, {"title", "t"}}}}}, false,
       "cards[0] requires non-empty string field 'video_id'"},
      {"dy card without link", "dy", "search", query,
       {{"ok", true}, {"query", "tea"}, {"cards", {{{"video_id", "v"}, {"title", "t"}}}}}, false,
       "cards[0] requires a non-empty string in one of: url, link"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contract_error(c.site, c.tool, c.input, c.result, c.activation), c.error.empty() ? "<no error>" : c.error);
  }
}

TEST(OverrideContractsTest, BuiltinPreviewWithoutOkCounts) {
  const json cards = {{"query", "tea"}, {"cards", {{{"note_id", "a"}, {"link", "l"}, {"title", "t"}}}}};
  const agent::ToolResult output = agent::tool_result_json(cards);
  EXPECT_TRUE(builtin_result_satisfies_contract("xhs", "search", {{"query", "tea"}, {"preview", true}}, output));
  EXPECT_FALSE(builtin_result_satisfies_contract("xhs", "search", {{"query", "tea"}}, output));
  EXPECT_FALSE(builtin_result_satisfies_contract("xhs", "search", {{"query", "tea"}}, agent::ToolResult{}));
}

TEST(OverrideContractsTest, MarkingAddsTheBlockAndAnArtifact) {
  testing::TempDir run;
  const agent::ToolContext context("run", run.path());
  ActiveOverride record;
  record.site = "xhs";
  record.tool = "search";
  const agent::ToolResult marked =
      mark_override_result(context, {{"ok", true}, {"notes", {note(" n1 ")}}}, record, "/x/versions/s.js", "selector gone");
  const json value = json::parse(std::get<agent::TextBlock>(marked.content.front()).text);
  const json& block = value.at("_norva_local_override");
  EXPECT_EQ(block.at("builtin_attempt").at("summary"), "selector gone");
  EXPECT_EQ(block.at("host_enrichment"), "built_in_attempt_may_have_partially_run");
  EXPECT_EQ(block.at("path"), "/x/versions/s.js");
  ASSERT_TRUE(block.at("artifact_path").is_string());
  EXPECT_TRUE(std::filesystem::exists(block.at("artifact_path").get<std::string>()));
  EXPECT_EQ(context.entity_ids(), std::vector<std::string>{"n1"});
  const agent::ToolResult plain = mark_override_result(context, json::array({1}), record, "/x/s.js", std::nullopt);
  EXPECT_EQ(json::parse(std::get<agent::TextBlock>(plain.content.front()).text), json::array({1}));
}

TEST(ToolFailuresTest, RepairableTexts) {
  const struct {
    const char* text;
    bool repairable;
  } kCases[] = {
      {"CDP command timed out: Runtime.evaluate", true},
      {"browser script timed out after 15000ms", false},
      {"waiting for the security verification", false},
      {"missing selector .note-item", false},
      {"selector .note-item matched nothing", true},
      {"random failure", true},  // "dom" inside "random": plain substring tests
      {"navigation timed out", true},
  };
  for (const auto& c : kCases) EXPECT_EQ(is_repairable_failure_text(c.text), c.repairable) << c.text;

  const struct {
    json value;
    bool repairable;
  } kResults[] = {
      {{{"ok", false}, {"reason", "search_submit_failed"}}, true},
      {{{"ok", false}, {"reason", "search_submit_failed"}, {"details", {{"code", "login_required"}}}}, false},
      {{{"ok", false}, {"error", "NOTES_SELECTOR_FAILED"}}, true},
      {{{"ok", false}}, false},
      {{{"ok", "false"}, {"reason", "search_failed"}}, false},
      {{{"reason", "search_failed"}}, false},
  };
  for (const auto& c : kResults) {
    EXPECT_EQ(is_repairable_failure_result(agent::tool_result_json(c.value)), c.repairable) << c.value.dump();
  }
  EXPECT_EQ(failure_reason(agent::tool_result_json({{"ok", false}})), "unknown_browser_tool_failure");
  agent::ToolResult mixed;
  mixed.content.push_back(agent::image_block("AAAA", "image/png"));
  mixed.content.push_back(agent::text_block(std::string(3000, 'x')));
  EXPECT_EQ(failure_reason(mixed), "[image omitted]\n\n" + std::string(1007, 'x'));
  const json hint = repair_hint("xhs", "search", {{"query", "tea"}}, std::nullopt);
  EXPECT_EQ(hint.at("instruction").get<std::string>().size(), 215u);
  EXPECT_EQ(hint.at("save_as"), (json{{"mode", "override"}, {"site", "xhs"}, {"tool", "search"}}));
}

}  // namespace
}  // namespace norva::sites::browser_script
