#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cdp/page_fetch.h"
#include "cdp/page_input.h"
#include "cdp/page_keyboard.h"
#include "cdp/page_navigation.h"
#include "cdp/page_reply.h"
#include "cdp/page_session.h"
#include "cdp/script_world.h"
#include "util/error.h"

namespace norva::cdp {
namespace {

using nlohmann::json;

TEST(WrapScriptBodyTest, WrapsOnlyScriptsWithACountedReturn) {
  const struct {
    const char* name;
    std::string script;
    bool wrapped;
  } kCases[] = {
      {"return with blanks around", "  return 42  ", true},
      {"plain expression", "1 + 2", false},
      {"property read", "document.title", false},
      {"begins with a parenthesis", "(async () => { return 1; })()", false},
      {"identifier containing the word", "const returned = 1; returned", false},
      {"word followed by a digit", "return1", false},
      {"underscore glued", "_return", false},
      {"after a dot", "x.return", true},
      {"after a dollar", "$return", true},
      {"inside a string", "'return'", false},
      {"inside a template", "`return ${x}`", false},
      {"inside a line comment", "// return\n1", false},
      {"inside a block comment", "/* return */ 1", false},
      {"after an escaped quote", R"("a\"b"; return 1)", true},
      {"nested function", "function f() { return 1; } f()", true},
      {"empty", "", false},
      {"blank", "   ", false},
      {"non-ASCII letter glued", "\xC3\xA9return", false},
      {"non-ASCII letter glued after", "return\xC3\xA9", false},
      {"escaped non-ASCII letter in a string", "'\\\xC3\xA9'; return 1", true},
      {"escape at the end", "'\\", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string out = wrap_script_body(c.script);
    if (c.wrapped) {
      EXPECT_EQ(out, "(function(){" + c.script + "})()");
    } else {
      EXPECT_EQ(out, c.script);
    }
  }
}

TEST(RemoteObjectValueTest, ReadsValuesAndProtocolTexts) {
  const struct {
    const char* name;
    json object;
    json expected;
  } kCases[] = {
      {"value", {{"type", "number"}, {"value", 3}}, 3},
      {"null value kept", {{"type", "object"}, {"value", nullptr}}, nullptr},
      {"object by value", {{"type", "object"}, {"value", {{"a", 1}}}}, {{"a", 1}}},
      {"null subtype", {{"type", "object"}, {"subtype", "null"}}, nullptr},
      {"undefined", {{"type", "undefined"}}, nullptr},
      {"NaN", {{"type", "number"}, {"unserializableValue", "NaN"}}, "NaN"},
      {"bigint", {{"type", "bigint"}, {"unserializableValue", "12n"}}, "12n"},
      {"nothing usable", {{"type", "function"}}, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remote_object_value(c.object), c.expected);
  }
}

TEST(ExceptionTextTest, PrefersDescriptionThenValueThenText) {
  const struct {
    const char* name;
    json details;
    std::string expected;
  } kCases[] = {
      {"description", {{"exception", {{"description", "Error: boom"}, {"value", "v"}}}, {"text", "t"}}, "Error: boom"},
      {"value only", {{"exception", {{"value", "thrown text"}}}, {"text", "t"}}, "thrown text"},
      {"non-string description does not fall back", {{"exception", {{"description", 5}, {"value", "v"}}}, {"text", "t"}},
       "t"},
      {"text only", {{"text", "Uncaught"}}, "Uncaught"},
      {"nothing", json::object(), "unknown exception"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exception_text(c.details), c.expected);
  }
}

TEST(JsonReadersTest, FirstStringAndNumbers) {
  EXPECT_EQ(json_first_string({{"a", 1}, {"b", "  word \n"}}, {"a", "b"}), "word");
  EXPECT_EQ(json_first_string({{"a", "   "}, {"b", "word"}}, {"a", "b"}), "");
  EXPECT_EQ(json_first_string(json::array({"x"}), {"0"}), "");
  EXPECT_EQ(json_f64_or({{"n", "3"}}, "n", 7.5), 7.5);
  EXPECT_EQ(json_f64_or({{"n", 3}}, "n", 7.5), 3.0);
  EXPECT_EQ(json_f64_or(json::array(), "n", 7.5), 7.5);
  const json number = 1.5;
  EXPECT_TRUE(json_is_number(&number));
  EXPECT_FALSE(json_is_number(std::optional<json>()));
  EXPECT_FALSE(json_is_number(std::optional<json>("1")));
}

TEST(DurationFromSecsTest, FloorsAtATenthAndSaturates) {
  using std::chrono::milliseconds;
  EXPECT_EQ(duration_from_secs(0), milliseconds(100));
  EXPECT_EQ(duration_from_secs(-3), milliseconds(100));
  EXPECT_EQ(duration_from_secs(std::nan("")), milliseconds(100));
  EXPECT_EQ(duration_from_secs(2.5), milliseconds(2500));
  EXPECT_EQ(duration_from_secs(std::numeric_limits<double>::infinity()), std::chrono::nanoseconds::max());
  EXPECT_EQ(duration_from_secs(1e300), std::chrono::nanoseconds::max());
}

TEST(NavigationHelpersTest, TimeoutTextsReadyStatesAndSchemes) {
  EXPECT_EQ(format_timeout_secs(15), "15");
  EXPECT_EQ(format_timeout_secs(2.5), "2.5");
  EXPECT_EQ(format_timeout_secs(0), "0");
  EXPECT_EQ(format_timeout_secs(-1), "-1");
  EXPECT_EQ(format_timeout_secs(0.0001), "0.0001");

  const struct {
    const char* wanted;
    const char* current;
    bool satisfied;
  } kStates[] = {
      {"load", "complete", true},         {"LOAD", "complete", true},      {"load", "interactive", false},
      {"DOMContentLoaded", "interactive", true}, {"interactive", "complete", true}, {"complete", "Complete", false},
      {"networkidle", "complete", false}, {"", "complete", false},
  };
  for (const auto& c : kStates) {
    SCOPED_TRACE(std::string(c.wanted) + "/" + c.current);
    EXPECT_EQ(ready_state_satisfied(c.wanted, c.current), c.satisfied);
  }

  for (const char* url : {"https://example.com/a", "http://127.0.0.1:8080/", "about:blank"}) {
    EXPECT_TRUE(is_navigable_url(url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "chrome://settings", "javascript:alert(1)", "data:text/html,x",
                          "about:config", "not a url"}) {
    EXPECT_FALSE(is_navigable_url(url)) << url;
    EXPECT_THAT([&] { require_navigable_url(url); },
                ::testing::ThrowsMessage<Error>(::testing::HasSubstr("refused")));
  }
}

TEST(KeyDefinitionTest, NamedSingleByteAndUnlistedKeys) {
  const struct {
    std::string name;
    std::string code;
    std::int64_t key_code;
    std::string text;
  } kCases[] = {
      {"Enter", "Enter", 13, "\r"},   {"Tab", "Tab", 9, "\t"},       {"Home", "Home", 36, ""},
      {"a", "a", 97, "a"},            {"A", "A", 65, "A"},           {" ", "Space", 32, " "},
      {"Space", "Space", 0, ""},      {"enter", "enter", 0, ""},     {"\xE4\xB8\xAD", "\xE4\xB8\xAD", 0, ""},
      {"", "", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const KeyDefinition definition = key_definition(c.name);
    EXPECT_EQ(definition.code, c.code);
    EXPECT_EQ(definition.virtual_key_code, c.key_code);
    EXPECT_EQ(definition.text, c.text);
  }

  const KeyDefinition enter = key_definition("Enter");
  const KeyEventParams params{"Enter", enter};
  EXPECT_EQ(params.render("keyDown"), json({{"type", "keyDown"},
                                            {"key", "Enter"},
                                            {"code", "Enter"},
                                            {"windowsVirtualKeyCode", 13},
                                            {"nativeVirtualKeyCode", 13},
                                            {"text", "\r"}}));
  EXPECT_FALSE(params.render("keyUp").contains("text"));
}

TEST(UrlHelpersTest, AllowedHostsAndByteRanges) {
  const std::vector<std::string> suffixes = {"cdn.example.com", " .Media.Example.NET "};
  const struct {
    const char* url;
    bool allowed;
  } kCases[] = {
      {"https://cdn.example.com/v.mp4", true},
      {"https://a.b.cdn.example.com/v.mp4", true},
      {"https://cdn.example.com:443/v.mp4", true},
      {"https://video.media.example.net/x", true},
      {"https://cdn.example.com:8443/v.mp4", false},
      {"http://cdn.example.com/v.mp4", false},
      {"https://user@cdn.example.com/v.mp4", false},
      {"https://evilcdn.example.com/v.mp4", false},
      {"https://example.com/v.mp4", false},
      {"not a url", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_in_allowed_hosts(c.url, suffixes), c.allowed);
  }
  EXPECT_FALSE(url_in_allowed_hosts("https://cdn.example.com/", {}));
  EXPECT_FALSE(url_in_allowed_hosts("https://cdn.example.com/", {" ", "..."}));

  EXPECT_TRUE(url_has_byte_range_query(" https://x.com/v.mp4?a=1&ByteStart=0&byteend=9 "));
  EXPECT_TRUE(url_has_byte_range_query("https://x.com/v.mp4?byte%65nd=9"));
  EXPECT_FALSE(url_has_byte_range_query("https://x.com/bytestart/v.mp4?q=bytestart"));
  EXPECT_FALSE(url_has_byte_range_query("no url"));

  EXPECT_EQ(ensure_url_scheme("WWW.Example.COM."), "www.example.com");
  EXPECT_EQ(ensure_url_scheme("http://"), "");
  EXPECT_EQ(ensure_url_scheme("https://www.xiaohongshu.com/user/profile/u1?tab=note#notes"), "www.xiaohongshu.com");
  EXPECT_FALSE(host_matches_pattern("example.com", "*.example.com"));
  EXPECT_TRUE(host_matches_pattern("a.b.example.com", "*.EXAMPLE.com"));
}

TEST(CollectNodeIdsTest, SkipsNodesWithoutIntegerIdsAndKeepsTheLaterDuplicate) {
  const json nodes = json::parse(R"([{"nodeId":1,"n":"a"},{"nodeId":"2"},{"n":"x"},{"nodeId":1,"n":"b"},{"nodeId":3}])");
  const auto index = collect_node_ids(nodes);
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at(1)->at("n"), "b");
  EXPECT_TRUE(index.contains(3));
}

}  // namespace
}  // namespace norva::cdp
