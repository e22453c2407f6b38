#include "agent/tools/tool_result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/error.h"

namespace norva::agent {
namespace {

using nlohmann::json;

TEST(ToolResultJsonTest, ErrorFlagFollowsOkSuccessAndStatus) {
  const struct {
    const char* name;
    json value;
    bool is_error;
  } kCases[] = {
      {"plain object", {{"count", 3}}, false},
      {"ok false", {{"ok", false}}, true},
      {"success false", {{"success", false}}, true},
      {"ok true does not stop a failed status", {{"ok", true}, {"status", "FAILED"}}, true},
      {"status error", {{"status", "Error"}}, true},
      {"status other text", {{"status", "done"}}, false},
      {"status is a number", {{"status", 3}}, false},
      {"ok is a string", {{"ok", "false"}}, false},
      {"array is never an error", json::array({{{"ok", false}}}), false},
      {"string", "failed", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = tool_result_json(c.value);
    EXPECT_EQ(result.is_error, c.is_error);
    ASSERT_EQ(result.content.size(), 1u);
    EXPECT_EQ(std::get<TextBlock>(result.content[0]).text, c.value.dump(2));
  }
}

TEST(ToolResultJsonTest, TextIsPrettyPrintedWithSortedKeys) {
  const ToolResult result = tool_result_json(json::parse(R"({"b":1,"a":{"y":[],"x":{}}})"));
  EXPECT_EQ(std::get<TextBlock>(result.content[0]).text,
            "{\n  \"a\": {\n    \"x\": {},\n    \"y\": []\n  },\n  \"b\": 1\n}");
}

TEST(MissingRequiredArgumentTest, TrimsOrFailsWithTheArgumentName) {
  const struct {
    const char* name;
    json arguments;
    const char* expected;  // nullptr: fails
  } kCases[] = {
      {"present", {{"q", "coffee"}}, "coffee"},
      {"blanks around one letter", {{"q", "  a \t"}}, "a"},
      {"unicode blanks", {{"q", "\u3000tea\u00a0"}}, "tea"},
      {"only blanks", {{"q", "   "}}, nullptr},
      {"absent", json::object(), nullptr},
      {"not a string", {{"q", 5}}, nullptr},
      {"arguments not an object", json::array(), nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      EXPECT_EQ(missing_required_argument(c.arguments, "q"), c.expected);
    } else {
      EXPECT_THAT([&] { missing_required_argument(c.arguments, "q"); },
                  ::testing::ThrowsMessage<Error>(::testing::StrEq("missing required argument: q")));
    }
  }
}

TEST(ToolResultBlockTest, JsonFormRoundTripsAndRefusesBadRecords) {
  const std::vector<ToolResultBlock> blocks = {TextBlock{"hello"}, ImageBlock{"aGk=", "image/png"}};
  const json encoded = blocks;
  EXPECT_EQ(encoded, json::parse(R"([{"type":"text","text":"hello"},
                                     {"type":"image","data":"aGk=","media_type":"image/png"}])"));
  EXPECT_EQ(encoded.get<std::vector<ToolResultBlock>>(), blocks);

  const struct {
    const char* record;
    const char* names;
  } kBad[] = {
      {R"({"type":"video","text":"x"})", "unknown variant `video` of internally tagged enum ToolResultBlock"},
      {R"({"text":"x"})", "missing field `type` of internally tagged enum ToolResultBlock"},
      {R"("text")", "internally tagged enum ToolResultBlock"},
      {R"({"type":"text"})", "missing field `text` of struct variant ToolResultBlock::Text"},
      {R"({"type":"image","data":"x"})", "missing field `media_type` of struct variant ToolResultBlock::Image"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.record);
    EXPECT_THAT([&] { json::parse(c.record).get<ToolResultBlock>(); },
                ::testing::ThrowsMessage<Error>(::testing::HasSubstr(c.names)));
  }
}

}  // namespace
}  // namespace norva::agent
