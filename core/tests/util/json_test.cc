#include "util/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/error.h"

namespace norva::json {
namespace {

TEST(ParseStrictTest, AcceptsAndRefusesByCase) {
  const struct {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
  } kCases[] = {
      {"plain object", R"({"a":1,"b":[true,null]})", nullptr},
      {"same key in sibling objects", R"([{"a":1},{"a":2}])", nullptr},
      {"same key at two depths", R"({"a":{"a":1}})", nullptr},
      {"duplicate key", R"({"a":1,"a":2})", "invalid JSON: duplicate key \"a\""},
      {"duplicate nested key", R"({"x":{"b":1,"b":1}})", "invalid JSON: duplicate key \"b\""},
      {"too deep", std::string(200, '[') + std::string(200, ']'), "invalid JSON: nesting deeper than 128 levels"},
      {"truncated", R"({"a":)", "invalid JSON: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(parse_strict(c.text));
    } else {
      EXPECT_THAT([&] { parse_strict(c.text); }, ::testing::ThrowsMessage<Error>(::testing::StartsWith(c.error)));
    }
  }
}

TEST(ParseStrictTest, OrderedKeepsMemberOrder) {
  EXPECT_EQ(parse_strict_ordered(R"({"b":1,"a":2})").dump(), R"({"b":1,"a":2})");
  EXPECT_EQ(parse_strict(R"({"b":1,"a":2})").dump(), R"({"a":2,"b":1})");
}

TEST(ErrorTest, ContextChainsAsColonSeparatedText) {
  Error e("CDP command timed out: Page.navigate");
  e.add_context("open note 42");
  EXPECT_STREQ(e.what(), "open note 42: CDP command timed out: Page.navigate");
  EXPECT_EQ(e.root_cause(), "CDP command timed out: Page.navigate");
  EXPECT_EQ(e.chain().size(), 2u);
}

}  // namespace
}  // namespace norva::json
