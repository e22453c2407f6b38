#include "util/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norva::text {
namespace {

using ::testing::ElementsAre;

TEST(TextTest, CaseHelpersTouchOnlyAscii) {
  EXPECT_EQ(to_lower_ascii("HeLLo ÄÖ"), "hello ÄÖ");
  EXPECT_EQ(to_upper_ascii("abc-é"), "ABC-é");
  EXPECT_TRUE(equals_ignore_case("Content-Type", "content-type"));
  EXPECT_FALSE(equals_ignore_case("abc", "abcd"));
  EXPECT_TRUE(starts_with_ignore_case("HTTPS://x", "https://"));
  EXPECT_FALSE(starts_with_ignore_case("http", "https"));
  EXPECT_TRUE(ends_with_ignore_case("shot.PNG", ".png"));
  EXPECT_FALSE(ends_with_ignore_case("png", ".png"));
  EXPECT_TRUE(contains_ignore_case("Rate LIMIT exceeded", "rate limit"));
  EXPECT_TRUE(contains_ignore_case("x", ""));
  EXPECT_FALSE(contains_ignore_case("", "x"));
}

TEST(TextTest, TrimAscii) {
  EXPECT_EQ(trim_ascii(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(trim_ascii("   "), "");
  // A no-break space is not ASCII white space.
  EXPECT_EQ(trim_ascii("\xC2\xA0x"), "\xC2\xA0x");
}

TEST(TextTest, SplitKeepsEmptyPiecesAndJoinInverts) {
  EXPECT_THAT(split("a,,b,", ","), ElementsAre("a", "", "b", ""));
  EXPECT_THAT(split("", ","), ElementsAre(""));
  EXPECT_THAT(split("a::b", "::"), ElementsAre("a", "b"));
  EXPECT_THAT(split("abc", ""), ElementsAre("abc"));
  EXPECT_EQ(join(split("a,,b,", ","), ","), "a,,b,");
  EXPECT_EQ(join({}, ", "), "");
}

TEST(TextTest, ReplaceAllIsLeftToRightAndNonOverlapping) {
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("a.b.c", ".", "::"), "a::b::c");
  // The replacement is never rescanned.
  EXPECT_EQ(replace_all("x", "x", "xx"), "xx");
  EXPECT_EQ(replace_all("abc", "", "-"), "abc");
}

}  // namespace
}  // namespace norva::text
