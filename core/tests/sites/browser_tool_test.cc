#include "testing/error_text.h"
#include "sites/browser_tool.h"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent/tools/result_text.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_tool.h"
#include "util/crypto.h"

namespace norva::sites {
namespace {

using nlohmann::json;

using norva::testing::error_of;

// The page program around a tool's own program: the prelude first, in a
// function of its own.
std::string around_prelude(const std::string& program) {
  return "(async () => {\n" + std::string(page_script_prelude()) + "\nreturn await " + program + ";\n})()";
}

BrowserToolDefinition tool_with_args(json args) {
  BrowserToolDefinition tool;
  tool.description = "d";
  tool.path = "page_scripts.js";
  tool.args = std::move(args);
  tool.returns = {{"type", "object"}, {"description", "r"}};
  return tool;
}

TEST(BrowserToolScriptTest, BindingFormLines) {
  BrowserToolDefinition tool = tool_with_args(json::object());
  tool.binding = "window.NorvaXhsPageScripts";
  tool.callable = "delete";
  const std::string with_args = browser_tool_script("xhs", "note", tool, "window.A = 1;\nwindow.B = 2;",
                                                    json{{"z", 1}, {"a", "x y"}});
  EXPECT_EQ(with_args, around_prelude(
            "(async () => {\n"
            "window.A = 1;\nwindow.B = 2;\n"
            "// NORVA_SITE_SKILL: \"xhs/note\"\n"
            "const __norvaBrowserTools = window.NorvaXhsPageScripts;\n"
            "const __norvaBrowserTool = __norvaBrowserTools[\"delete\"];\n"
            "if (typeof __norvaBrowserTool !== 'function') {\n"
            "throw new Error('Site browser tool is not callable: ' + \"xhs/note\");\n"
            "}\n"
            "return await __norvaBrowserTool({\"a\":\"x y\",\"z\":1});\n"
            "})()"));
  const std::string without = browser_tool_script("xhs", "note", tool, "s", std::nullopt);
  EXPECT_TRUE(without.ends_with("\nreturn await __norvaBrowserTool();\n})();\n})()")) << without;
}

TEST(BrowserToolScriptTest, PlainFormLines) {
  const BrowserToolDefinition tool = tool_with_args(json::object());
  EXPECT_EQ(browser_tool_script("x", "t\"q", tool, "(a) => a", std::nullopt), around_prelude(
            "(async () => {\n"
            "const __norvaBrowserTool = ((a) => a);\n"
            "// NORVA_SITE_SKILL: \"x/t\\\"q\"\n"
            "if (typeof __norvaBrowserTool !== 'function') {\n"
            "throw new Error('Site browser tool is not callable: ' + \"x/t\\\"q\");\n"
            "}\n"
            "return await __norvaBrowserTool({});\n"
            "})()"));
  EXPECT_NE(error_of([&] { browser_tool_script("x", "t", tool, "f", json{{"a", "\xff"}}); }), "<no error>");
}

TEST(BrowserToolScriptTest, InstalledFormsKeyTheScriptTextAndKeepTheCall) {
  BrowserToolDefinition tool = tool_with_args(json::object());
  tool.binding = "window.NorvaXPageScripts";
  tool.callable = "pageState";
  const InstalledScript installed = installed_script_identity("x", tool, "window.A = 1;");
  EXPECT_EQ(installed.key, "\"x/page_scripts.js window.NorvaXPageScripts\"");
  // The digest covers the prelude the installed functions close over.
  EXPECT_EQ(installed.digest, crypto::sha256_hex(std::string(page_script_prelude()) + "\nwindow.A = 1;"));
  EXPECT_NE(installed.digest, "ed8ba0c15f174b17d554bdd9955d5b1c524a998a988324579bd7dd894aabaf85");  // the script alone
  EXPECT_NE(installed_script_identity("x", tool, "window.A = 2;").digest, installed.digest);

  // Installing is the evaluated program with the record line after the binding is read.
  const std::string evaluated = browser_tool_script("x", "pageState", tool, "window.A = 1;", json{{"a", 1}});
  const std::string installing =
      installing_browser_tool_script("x", "pageState", tool, "window.A = 1;", json{{"a", 1}}, installed);
  const std::string binding_line = "const __norvaBrowserTools = window.NorvaXPageScripts;\n";
  const auto at = installing.find(binding_line);
  ASSERT_NE(at, std::string::npos);
  const auto record_end = installing.find("\nconst __norvaBrowserTool = ", at) + 1;
  const std::string record = installing.substr(at + binding_line.size(), record_end - at - binding_line.size());
  EXPECT_NE(record.find(installed.key), std::string::npos) << record;
  EXPECT_NE(record.find(installed.digest), std::string::npos) << record;
  EXPECT_EQ(installing.substr(0, at + binding_line.size()) + installing.substr(record_end), evaluated);

  // The installed call carries no script text and ends as the evaluated program does.
  const std::string call = installed_browser_tool_call("x", "pageState", tool, std::nullopt, installed);
  EXPECT_EQ(call.find("window.A"), std::string::npos);
  EXPECT_TRUE(call.ends_with("\nreturn await __norvaBrowserTool();\n})()")) << call;
  const BrowserToolDefinition plain = tool_with_args(json::object());
  EXPECT_NE(error_of([&] { installed_browser_tool_call("x", "t", plain, std::nullopt, installed); }), "<no error>");

  const struct {
    json reply;
    bool missing;
  } replies[] = {
      {json{{"__norvaSiteScriptNotInstalled", true}}, true},
      {json{{"__norvaSiteScriptNotInstalled", true}, {"ok", true}}, false},
      {json{{"__norvaSiteScriptNotInstalled", "yes"}}, false},
      {json::array({json{{"__norvaSiteScriptNotInstalled", true}}}), false},
      {json{{"ok", false}}, false},
  };
  for (const auto& c : replies) EXPECT_EQ(is_not_installed_reply(c.reply), c.missing) << c.reply;
}

TEST(BrowserToolArgsTest, ChecksInOrder) {
  const BrowserToolDefinition tool = tool_with_args({
      {"count", {{"type", "integer"}, {"required", true}, {"description", "n"}}},
      {"ratio", {{"type", "number"}, {"required", false}, {"description", "n"}}},
      {"odd", {{"type", "float"}, {"required", "yes"}, {"description", "n"}}},
  });
  const struct {
    std::optional<json> args;
    std::string message;
  } cases[] = {
      {json{{"count", 10}}, "<no error>"},
      {json{{"count", -3}, {"ratio", 10.0}}, "<no error>"},
      {json::parse(R"({"count": 1, "ratio": 1e1})"), "<no error>"},
      {json::parse(R"({"count": 10.0})"), "browserTools.t.args.count must be integer, got number"},
      {json::parse(R"({"count": 1e1})"), "browserTools.t.args.count must be integer, got number"},
      {json{{"count", 1}, {"ratio", nullptr}}, "browserTools.t.args.ratio must be number, got null"},
      {json{{"count", 1}, {"odd", "x"}}, "browserTools.t.args.odd must be float, got string"},
      {std::nullopt, "browser tool \"t\" is missing required argument \"count\""},
      {json(nullptr), "browser tool \"t\" arguments must be an object"},
      {json::array(), "browser tool \"t\" arguments must be an object"},
      {json("s"), "browser tool \"t\" arguments must be an object"},
      // Undeclared keys come before missing ones; the first in key order is named.
      {json{{"zz", 1}, {"b", 2}}, "browser tool \"t\" received undeclared argument \"b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { validate_browser_tool_args("t", tool, c.args); }), c.message)
        << (c.args ? c.args->dump() : "absent");
  }
  EXPECT_EQ(error_of([&] { validate_browser_tool_args("t", tool_with_args(json::object()), std::nullopt); }),
            "<no error>");
  EXPECT_EQ(error_of([] { json_type_matches(1, json{{"type", 3}}, "L"); }), "L.type must be a string");
}

TEST(ResultHelpersTest, BlockedReasonsAndTerminalResults) {
  EXPECT_EQ(blocked_reason(json{{"status", "rate_limited"}, {"error", "login_required"}}), "rate_limited");
  EXPECT_EQ(blocked_reason(json{{"error", "challenge_required"}, {"login_required", true}}), "challenge_required");
  EXPECT_EQ(blocked_reason(json{{"login_required", true}, {"rate_limited", true}}), "login_required");
  EXPECT_EQ(blocked_reason(json{{"status", "loading"}, {"reason", "rate_limited"}}), "rate_limited");
  EXPECT_EQ(blocked_reason(json{{"status", "Rate_limited"}}), std::nullopt);
  EXPECT_EQ(blocked_reason(json{{"status", " rate_limited"}, {"rate_limited", "true"}}), std::nullopt);
  EXPECT_EQ(blocked_reason(json::array()), std::nullopt);

  EXPECT_EQ(set_result_reason(json{{"ok", true}, {"items", {1}}}, "rate_limited"),
            (json{{"items", {1}}, {"ok", false}, {"reason", "rate_limited"}}));
  EXPECT_EQ(set_result_reason(json{{"ok", true}, {"reason", 5}}, "x"), (json{{"ok", false}, {"reason", 5}}));
  EXPECT_EQ(set_result_reason(json::array({1}), "x"), json::array({1}));

  for (const json& terminal : {json{{"ok", true}}, json{{"rate_limited", true}}, json{{"status", "empty"}},
                               json{{"error", "empty"}}, json{{"status", 1}, {"error", "empty"}}}) {
    EXPECT_TRUE(is_terminal_tool_result(terminal)) << terminal;
  }
  for (const json& pending : {json{{"ok", false}}, json::object(), json{{"status", "loading"}, {"error", "empty"}},
                              json::array({json{{"ok", true}}})}) {
    EXPECT_FALSE(is_terminal_tool_result(pending)) << pending;
  }
}

TEST(SiteDomainTest, UrlOnSiteDomain) {
  for (const char* url : {"https://linkedin.com/in/a", "https://www.linkedin.com/", "https://A.B.LINKEDIN.COM/x"}) {
    EXPECT_TRUE(url_on_site_domain(url, "linkedin.com")) << url;
  }
  for (const char* url : {"https://notlinkedin.com/", "about:blank", "", "linkedin.com", "https://linkedin.com.evil/"}) {
    EXPECT_FALSE(url_on_site_domain(url, "linkedin.com")) << url;
  }
}

TEST(ResultTextTest, BlocksRenderAndJoin) {
  using agent::image_block;
  using agent::text_block;
  const std::vector<agent::ToolResultBlock> blocks = {text_block("A"), image_block("AAAA", "image/png"),
                                                      text_block(""), text_block("B")};
  EXPECT_EQ(agent::render_blocks_text(blocks), (std::vector<std::string>{"A", "[image omitted]", "", "B"}));
  EXPECT_EQ(agent::join_paragraphs(blocks), "A\n\n[image omitted]\n\n\n\nB");
  EXPECT_EQ(agent::join_paragraphs(std::vector<agent::ToolResultBlock>{}), "");
}

}  // namespace
}  // namespace norva::sites
