// The comment tool's input rules and readings, and the argument shaping of
// the xhs site commands; nothing here reaches a page.
#include "sites/xhs/tools/comment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/tools/result_text.h"
#include "agent/tools/tool_context.h"
#include "sites/site_definitions.h"
#include "sites/xhs/tools/note_scan.h"
#include "sites/xhs/tools/subcommands.h"
#include "sites/xhs/tools/xhs_tools.h"
#include "testing/test_env.h"
#include "util/error.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// The error of a comment call that must fail before any page work (the
// tool has no page).
std::string comment_error(const json& input) {
  testing::TempHome home;
  bind_xhs_comment_tool();
  for (const auto& tool : xhs_tools(nullptr, nullptr)) {
    if (tool->name() != "comment") continue;
    try {
      tool->call(input, agent::ToolContext("run", home.home()));
    } catch (const Error& error) {
      return error.what();
    }
    return "no error";
  }
  return "no comment tool";
}

TEST(XhsCommentInput, RefusesBadNotesAndTextsBeforeThePage) {
  const std::string note = "https://www.xiaohongshu.com/explore/abc?xsec_token=t";
  const std::string bare =
      "comment requires a complete Xiaohongshu note URL; a bare note id cannot preserve the desktop access token";
  const std::string https = "note URL must be an HTTPS Xiaohongshu note URL";
  const std::string edges = "comment text must be non-empty and have no leading or trailing whitespace";
  const std::string controls = "comment text must not contain line breaks or control characters";
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"note", "  "}, {"text", "hi"}}, "missing required argument: note"},
      {{{"note", note}}, "missing required argument: text"},
      {{{"note", note}, {"text", 5}}, "missing required argument: text"},
      {{{"note", note}, {"text", "hi\n"}}, edges},
      {{{"note", note}, {"text", " hi"}}, edges},
      {{{"note", note}, {"text", "a\nb"}}, controls},
      {{{"note", note}, {"text", "a\tb"}}, controls},
      {{{"note", note},
        {"text",
         "a\x7f"
         "b"}},
       controls},
      {{{"note", note}, {"text", repeated("好", 1001)}}, "comment text must contain at most 1000 characters"},
      {{{"note", "abc"}, {"text", "hi"}}, bare},
      {{{"note", "HTTPS://www.xiaohongshu.com/explore/abc"}, {"text", "hi"}}, bare},
      {{{"note", "http://www.xiaohongshu.com/explore/abc"}, {"text", "hi"}}, https},
      {{{"note", "https://www.xiaohongshu.com/user/profile/abc"}, {"text", "hi"}}, https},
      {{{"note", "https://xhslink.com/explore/abc"}, {"text", "hi"}}, https},
      {{{"note", "https://evilxiaohongshu.com/explore/abc"}, {"text", "hi"}}, https},
  };
  for (const auto& [input, message] : cases) EXPECT_EQ(comment_error(input), message) << input.dump();
}

TEST(XhsCommentInput, WaitSecondsAreClamped) {
  EXPECT_EQ(xhs_comment_wait_seconds(json{{"wait_seconds", 0}}), 1);
  EXPECT_EQ(xhs_comment_wait_seconds(json{{"wait_seconds", 1000}}), 330);
  EXPECT_EQ(xhs_comment_wait_seconds(json{{"wait_seconds", "5"}}), 30);
  EXPECT_EQ(xhs_comment_wait_seconds(json::object()), 30);
  EXPECT_EQ(xhs_comment_wait_seconds(json{{"wait_seconds", 2.5}}), 2.5);
}

TEST(XhsCommentInput, NoteUrlsAndIds) {
  EXPECT_EQ(canonical_xhs_note_url("  https://WWW.Xiaohongshu.com/explore/abc?xsec_token=a%2Bb&x=1 "),
            "https://www.xiaohongshu.com/explore/abc?xsec_token=a%2Bb&x=1");
  EXPECT_EQ(canonical_xhs_note_url("https://edith.xiaohongshu.com/search_result/n9"),
            "https://edith.xiaohongshu.com/search_result/n9");
  EXPECT_EQ(xhs_note_id_from_url("https://www.xiaohongshu.com/explore/abc"), "abc");
  EXPECT_EQ(xhs_note_id_from_url("https://www.xiaohongshu.com/search_result/def?x=1"), "def");
  // Every /discovery/item/<id> note has its own id, not "item".
  EXPECT_EQ(xhs_note_id_from_url("https://www.xiaohongshu.com/discovery/item/ghi"), "ghi");
  EXPECT_EQ(xhs_note_id_from_url("https://www.xiaohongshu.com/discovery/jkl"), "jkl");
  EXPECT_EQ(xhs_note_id_from_url("https://www.xiaohongshu.com/discovery/item"), std::nullopt);
  EXPECT_EQ(xhs_note_id_from_url("https://www.xiaohongshu.com/explore"), std::nullopt);
  EXPECT_EQ(xhs_note_id_from_url("https://www.xiaohongshu.com/user/profile/abc"), std::nullopt);
  EXPECT_EQ(xhs_note_id_from_url("not a url"), std::nullopt);
}

TEST(XhsCommentReadings, PointsIdsAndBlocks) {
  const json target = {{"ok", true}, {"hit_owned", true}, {"note_id", "n1"}, {"x", 10}, {"y", 20.5}};
  EXPECT_EQ(owned_note_hit_point(target, "n1"), (std::pair<double, double>{10, 20.5}));
  EXPECT_EQ(owned_note_hit_point(target, "n2"), std::nullopt);
  for (const char* key : {"ok", "hit_owned"}) {
    json changed = target;
    changed[key] = false;
    EXPECT_EQ(owned_note_hit_point(changed, "n1"), std::nullopt) << key;
  }
  json no_x = target;
  no_x["x"] = "10";
  EXPECT_EQ(owned_note_hit_point(no_x, "n1"), std::nullopt);

  EXPECT_EQ(rendered_comment_ids(json{{"ids", {"a", 1, "b", nullptr}}}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(rendered_comment_ids(json{{"ids", "a"}}).empty());
  EXPECT_TRUE(rendered_comment_ids(json::array()).empty());

  EXPECT_EQ(xhs_page_block_reason(json{{"login_required", true}}), "login_required");
  EXPECT_EQ(xhs_page_block_reason(json{{"search", {{"security_verification", true}, {"rate_limited", true}}}}),
            "challenge_required");
  EXPECT_EQ(xhs_page_block_reason(json{{"search", {{"rate_limited", true}}}}), "rate_limited");
  EXPECT_EQ(xhs_page_block_reason(json{{"state", "note_detail"}, {"search", {{"rate_limited", false}}}}), std::nullopt);
}

std::string error_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const Error& error) {
    return error.what();
  }
  return "no error";
}

TEST(XhsSubcommandArgs, NoteReferences) {
  EXPECT_EQ(parse_note_ref(" id1 = a=b= "), (json{{"note_id", "id1"}, {"xsec_token", "a=b="}}));
  EXPECT_EQ(error_of([] { parse_note_ref("id1"); }), "--note expects NOTE_ID=XSEC_TOKEN, got: id1");
  EXPECT_EQ(error_of([] { parse_note_ref("  =tok"); }), "--note expects non-empty NOTE_ID=XSEC_TOKEN, got:   =tok");
  EXPECT_EQ(error_of([] { parse_note_ref(5); }), "--note expects NOTE_ID=XSEC_TOKEN, got: ");

  EXPECT_EQ(error_of([] { xhs_get_notes_input(json{{"notes", "a=b"}}); }), "missing required argument: notes");
  EXPECT_EQ(xhs_get_notes_input(json{{"notes", json::array()}}), (json{{"notes", json::array()}, {"num_comments", 8}}));
  EXPECT_EQ(xhs_get_notes_input(json{{"notes", {"a=b"}}, {"num_comments", -3}, {"ocr", true}, {"download_media", 1}}),
            (json{{"notes", {{{"note_id", "a"}, {"xsec_token", "b"}}}}, {"num_comments", 0}, {"ocr", true}}));
}

TEST(XhsSubcommandArgs, SearchAndAuthorInputs) {
  EXPECT_EQ(xhs_search_input(json{{"query", " 咖啡 "}}), (json{{"query", "咖啡"}, {"num_notes", 10}}));
  for (const json& notes : {json(0), json(-5)}) {
    EXPECT_EQ(xhs_search_input(json{{"query", "q"}, {"num_notes", notes}}).at("num_notes"), 1);
  }
  EXPECT_EQ(xhs_search_input(json{{"query", "q"}, {"num_notes", 2.5}}).at("num_notes"), 10);
  EXPECT_EQ(
      xhs_search_input(json{{"query", "q"},
                            {"preview", true},
                            {"download_media", true},
                            {"transcribe_audio", true},
                            {"ocr", true},
                            {"num_comments", -1},
                            {"filters", "x"}}),
      (json{
          {"query", "q"}, {"num_notes", 10}, {"preview", true}, {"ocr", true}, {"num_comments", 0}, {"filters", "x"}}));
  EXPECT_EQ(error_of([] { xhs_search_input(json{{"query", "   "}}); }), "missing required argument: query");

  EXPECT_EQ(xhs_author_scan_input(json{{"author_id", "u1"}, {"download_media", true}, {"num_comments", 3}}),
            (json{{"author_id", "u1"}, {"num_notes", 10}, {"num_comments", 3}, {"download_media", true}}));
  EXPECT_EQ(error_of([] { xhs_author_scan_input(json::object()); }), "missing required argument: author_id");
}

std::string xhs_flag_help(std::string_view subcommand, std::string_view key) {
  for (const SiteToolSpec& command : site_definition("xhs")->commands) {
    if (command.subcommand != subcommand) continue;
    for (const SiteToolArg& arg : command.args) {
      if (arg.key == key) return std::string(arg.help);
    }
  }
  ADD_FAILURE() << "no " << key << " flag on " << subcommand;
  return {};
}

// The help of a count left off the command line names what the command then
// does: the notes it asks for, and the tool's own default when it sends no
// comment count.
TEST(XhsSubcommandArgs, TheHelpOfAnOmittedCountSaysWhatTheCommandDoes) {
  const json search = xhs_search_input(json{{"query", "q"}});
  const json author = xhs_author_scan_input(json{{"author_id", "u1"}});
  for (const json* input : {&search, &author}) {
    EXPECT_FALSE(input->contains("num_comments"));
    EXPECT_EQ(scan_comments_per_note(*input), 5);
  }
  EXPECT_NE(xhs_flag_help("search", "num_notes").find("Default " + search.at("num_notes").dump() + "."),
            std::string::npos);
  EXPECT_NE(xhs_flag_help("author", "num_notes").find("default " + author.at("num_notes").dump()), std::string::npos);
  for (std::string_view subcommand : {"search", "author"}) {
    SCOPED_TRACE(subcommand);
    EXPECT_NE(xhs_flag_help(subcommand, "num_comments").find("Default 5;"), std::string::npos);
  }
}

}  // namespace
}  // namespace norva::sites::xhs
