#include "sites/web/tools.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/loop/model_turn.h"
#include "agent/runs/utf8_text.h"
#include "testing/test_env.h"
#include "util/error.h"

namespace norva::sites::web {
namespace {

std::string only_text(const agent::ToolResult& result) {
  EXPECT_EQ(result.content.size(), 1u);
  return std::get<agent::TextBlock>(result.content.at(0)).text;
}

TEST(WebToolsTest, JsonTextResultSortsKeysAndIndents) {
  const nlohmann::json value = {{"url", "u"},
                                {"controls", nlohmann::json::array()},
                                {"scroll", {{"y", 1}, {"height", 2}}},
                                {"text", "a\nb"},
                                {"empty", nlohmann::json::object()}};
  const agent::ToolResult result = json_text_result(value);
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(only_text(result),
            "{\n  \"controls\": [],\n  \"empty\": {},\n  \"scroll\": {\n    \"height\": 2,\n    \"y\": 1\n  },\n"
            "  \"text\": \"a\\nb\",\n  \"url\": \"u\"\n}");
}

TEST(WebToolsTest, SixToolsInOrderSharingOnePage) {
  const ToolList tools = web_tools(nullptr, system_resolver());
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    names.push_back(tool->name());
    EXPECT_FALSE(tool->works_without_browser());
    const nlohmann::json schema = tool->input_schema();
    EXPECT_EQ(schema.at("type"), "object");
    EXPECT_TRUE(schema.at("properties").is_object());
    EXPECT_FALSE(tool->description().empty());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"web_navigate", "web_read", "web_collect_links", "web_click", "web_type",
                                             "web_back"}));
  EXPECT_EQ(tools[0]->input_schema().at("required"), nlohmann::json::array({"url"}));
  EXPECT_EQ(tools[4]->input_schema().at("required"), nlohmann::json::array({"ref", "text"}));
  EXPECT_FALSE(tools[1]->input_schema().contains("required"));
  EXPECT_EQ(tools[2]->input_schema().at("properties").at("max_links").at("maximum"), 40);

  auto built = web_site_tools(nullptr, std::make_shared<int>(1));
  EXPECT_EQ(built.get().size(), 6u);
}

TEST(WebToolsTest, SiteRecordValuesAndNotes) {
  EXPECT_EQ(kSiteId, "web");
  EXPECT_EQ(kSiteLabel, "Public Web browser research");
  EXPECT_EQ(kStartUrl, "about:blank");
  const std::string guidance = web_research_notes(" \n\t ");
  EXPECT_TRUE(guidance.starts_with("# Public Web research\n"));
  EXPECT_EQ(guidance.back(), '.');
  EXPECT_EQ(web_research_notes(""), guidance);
  EXPECT_EQ(web_research_notes("  Site notes.\n"), "Site notes.\n\n" + guidance);
  // The thirteen points, in order.
  std::size_t bullets = 0, at = 0;
  while ((at = guidance.find("\n- ", at)) != std::string::npos) {
    ++bullets;
    ++at;
  }
  EXPECT_EQ(bullets, 13u);
  EXPECT_LT(guidance.find("web_read"), guidance.find("arXiv"));
}

// Arguments are refused before the page is touched: these tools have no page.
TEST(WebToolsTest, BadArgumentsFailBeforeThePage) {
  testing::TempDir dir;
  const agent::ToolContext context("run", dir.path());
  const ToolList tools =
      web_tools(nullptr, [](const std::string&, std::uint16_t, std::stop_token) -> std::vector<IpAddress> {
        throw Error("the resolver must not be asked");
      });
  const auto failure = [&](std::size_t index, nlohmann::json input) -> std::string {
    try {
      tools.at(index)->call(std::move(input), context);
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  };
  const std::string long_filter(257, 'x');
  const struct {
    std::size_t tool;
    nlohmann::json input;
    const char* error;
  } kCases[] = {
      {0, nlohmann::json::object(), "missing required argument: url"},
      {0, {{"url", "   "}}, "missing required argument: url"},
      {0, {{"url", 5}}, "missing required argument: url"},
      {0, {{"url", "http://127.0.0.1:9/secret"}}, "private and local network addresses are blocked"},
      {0, {{"url", "javascript:alert(1)"}}, "only public http and https URLs are supported"},
      {0, {{"url", "example.com"}}, "invalid URL: relative URL without a base"},
      {2, {{"url_contains", long_filter}}, "link filter exceeds the 256 character limit"},
      {2, {{"text_contains", "  " + long_filter}}, "link filter exceeds the 256 character limit"},
      {3, {{"ref", " "}, {"text", ""}}, "provide ref or text"},
      {3, {{"ref", 3}}, "provide ref or text"},
      {4, {{"text", "x"}}, "missing required argument: ref"},
      {4, {{"ref", "w1"}}, "missing required argument: text"},
      {4, {{"ref", "w1"}, {"text", std::string(2001, 'a')}}, "text exceeds the 2000 character limit"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(failure(c.tool, c.input), c.error);
  }
}

// A snapshot as the page script returns it: `text_chars` characters of text
// and `controls` links, each with a label and an absolute address of about
// the given lengths.
nlohmann::json read_snapshot(std::size_t text_chars, std::size_t controls, std::size_t url_chars) {
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 1; i <= controls; ++i) {
    const std::string url = "https://docs.example.org/reference/" + std::to_string(i) + "/";
    list.push_back({{"ref", "w" + std::to_string(i)},
                    {"kind", "link"},
                    {"text", "Section " + std::to_string(i) + ": the configuration reference"},
                    {"url", url + std::string(url_chars > url.size() ? url_chars - url.size() : 0, 'p')}});
  }
  std::string text;
  while (text.size() < text_chars) text += "The scheduler keeps each queue in order. ";
  text.resize(text_chars);
  return {{"url", "https://docs.example.org/"},
          {"title", "Reference"},
          {"ready_state", "complete"},
          {"scroll", {{"y", 0}, {"height", 90000}, {"viewport", 800}}},
          {"text", text},
          {"controls", list}};
}

// What a read too long for the tool result keeps, and what its note says: a
// read that asked for more than the default text keeps 20,000 characters of
// it and lets its controls go first; a default read keeps its controls. The
// note names only what was cut and never advice that does not work (the
// script always reads the text from its start, a scroll does not move it).
TEST(WebToolsTest, ALongReadFitsTheToolResultAndSaysOnlyWhatIsTrue) {
  struct Case {
    const char* name;
    std::uint64_t max_chars;
    std::size_t text_chars, controls, url_chars;
    std::size_t min_text, max_text;  // characters of text kept
    std::size_t min_controls, max_controls;
  };
  const Case cases[] = {
      {"a documentation page read at the largest size", 30000, 30000, 80, 140, 20000, 20000, 1, 79},
      {"short controls: the text is cut only as much as needed", 30000, 30000, 30, 40, 20001, 29999, 30, 30},
      {"the reserve is no more than was asked for", 15000, 15000, 200, 140, 15000, 15000, 1, 199},
      {"a default read keeps its controls", 12000, 12000, 80, 140, 1, 11999, 80, 80},
      {"a short text is kept whole", 30000, 4000, 200, 140, 4000, 4000, 1, 199},
      {"a read that fits is left as it was", 30000, 10000, 20, 60, 10000, 10000, 20, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json fitted = fit_read_snapshot(read_snapshot(c.text_chars, c.controls, c.url_chars), c.max_chars);
    const std::string rendered = only_text(json_text_result(fitted));
    EXPECT_LE(agent::utf8::char_count(rendered), agent::kToolResultHistoryChars);
    const std::size_t text = agent::utf8::char_count(fitted.at("text").get<std::string>());
    EXPECT_GE(text, c.min_text);
    EXPECT_LE(text, c.max_text);
    const std::size_t controls = fitted.at("controls").size();
    EXPECT_GE(controls, c.min_controls);
    EXPECT_LE(controls, c.max_controls);
    // The controls kept are the first ones, unchanged.
    if (controls > 0) {
      EXPECT_EQ(fitted.at("controls").back().at("ref"), "w" + std::to_string(controls));
    }

    const bool text_cut = text < c.text_chars, controls_cut = controls < c.controls;
    if (!text_cut && !controls_cut) {
      EXPECT_FALSE(fitted.contains("truncated"));
      continue;
    }
    const std::string note = fitted.at("truncated");
    EXPECT_EQ(note.find("scroll_by"), std::string::npos) << note;
    EXPECT_EQ(note.find(fmt::format("page text is {} characters, of which the first {} are kept", c.text_chars,
                                    text)) != std::string::npos,
              text_cut)
        << note;
    EXPECT_EQ(note.find("the rest of the page text is not available to web_read; follow its links or search within "
                        "it") != std::string::npos,
              text_cut)
        << note;
    EXPECT_EQ(note.find(fmt::format("{} of {} controls left out", c.controls - controls, c.controls)) !=
                  std::string::npos,
              controls_cut)
        << note;
    EXPECT_NE(note.find("to fit the 30000-character tool result"), std::string::npos) << note;
  }
  // The note names the whole page's length, which the read's own text (its
  // first max_chars) does not show.
  nlohmann::json page = read_snapshot(30000, 80, 140);
  page["page_text_chars"] = 108000;
  const nlohmann::json fitted = fit_read_snapshot(page, 30000);
  EXPECT_TRUE(fitted.at("truncated").get<std::string>().starts_with(fmt::format(
      "page text is 108000 characters, of which the first {} are kept",
      agent::utf8::char_count(fitted.at("text").get<std::string>()))))
      << fitted.at("truncated");
}

}  // namespace
}  // namespace norva::sites::web
