#include "sites/kit/page_reply.h"

#include <limits>

#include <gtest/gtest.h>

#include "testing/error_text.h"

namespace norva::sites::kit {
namespace {

using nlohmann::json;

const json kReply = {
    {"yes", true},        {"no", false},          {"word", "true"},
    {"one", 1},           {"negative", -3},       {"whole_float", 2.0},
    {"half", 2.5},        {"minus_half", -2.5},   {"huge", std::numeric_limits<std::uint64_t>::max()},
    {"vast", 1e300},      {"name", "  Ann \u3000"}, {"ids", {"a", 7, "b", nullptr}},
    {"actor", {{"id", "u1"}, {"display_name", 5}}}, {"nothing", nullptr},
};

TEST(PageReplyTest, LenientReadersTakeOnlyTheirOwnType) {
  EXPECT_TRUE(flag(kReply, "yes"));
  for (const char* key : {"no", "word", "one", "nothing", "absent"}) EXPECT_FALSE(flag(kReply, key)) << key;
  EXPECT_FALSE(flag(json::array({true}), "0"));
  EXPECT_EQ(boolean(kReply, "no"), false);
  EXPECT_EQ(boolean(kReply, "word"), std::nullopt);

  EXPECT_EQ(text(kReply, "word"), "true");
  EXPECT_EQ(text(kReply, "one"), "");
  EXPECT_EQ(optional_text(kReply, "one"), std::nullopt);
  EXPECT_EQ(optional_text(json("word"), "word"), std::nullopt);
  EXPECT_TRUE(text_is(kReply, "word", "true"));
  EXPECT_FALSE(text_is(kReply, "yes", "true"));
  EXPECT_EQ(trimmed_text(kReply, "name"), "Ann");
  EXPECT_EQ(string_list(kReply, "ids"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(string_list(kReply, "word").empty());
  EXPECT_EQ(actor_field(kReply, "id"), "u1");
  EXPECT_EQ(actor_field(kReply, "display_name"), "");
  EXPECT_EQ(actor_field(json{{"actor", "u1"}}, "id"), "");
  EXPECT_EQ(at_pointer(kReply, "/actor/id"), &kReply.at("actor").at("id"));
  EXPECT_EQ(at_pointer(kReply, "/actor/missing"), nullptr);

  EXPECT_EQ(testing::error_of([] { required_text(kReply, "one", "no name in the reply"); }), "no name in the reply");
  EXPECT_EQ(required_text(kReply, "word", "unused"), "true");
}

TEST(PageReplyTest, NumbersByKind) {
  const struct {
    const char* key;
    std::optional<std::int64_t> integer;
    std::optional<std::uint64_t> count;
    std::optional<std::int64_t> rounded;
  } cases[] = {
      {"one", 1, 1u, 1},
      {"negative", -3, std::nullopt, -3},
      {"whole_float", std::nullopt, std::nullopt, 2},
      {"half", std::nullopt, std::nullopt, 3},
      {"minus_half", std::nullopt, std::nullopt, -3},
      {"huge", std::nullopt, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {"vast", std::nullopt, std::nullopt, std::numeric_limits<std::int64_t>::max()},
      {"word", std::nullopt, std::nullopt, std::nullopt},
      {"absent", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(integer(kReply, c.key), c.integer);
    EXPECT_EQ(unsigned_count(kReply, c.key), c.count);
    EXPECT_EQ(rounded_integer(kReply, c.key), c.rounded);
  }
  EXPECT_EQ(number(kReply, "half"), 2.5);
  EXPECT_EQ(finite_number(json{{"x", std::numeric_limits<double>::infinity()}}, "x"), std::nullopt);

  EXPECT_EQ(wait_seconds(json::object(), 30), 30);
  EXPECT_EQ(wait_seconds(json{{"wait_seconds", 0.2}}, 30), 1);
  EXPECT_EQ(wait_seconds(json{{"wait_seconds", 900}}, 30), 330);
  EXPECT_EQ(wait_seconds(json{{"wait_seconds", "5"}}, 330), 330);
}

}  // namespace
}  // namespace norva::sites::kit
