#include "agent/loop/call_signature.h"

#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "util/crypto.h"

namespace norva::agent {
namespace {

using nlohmann::json;

TEST(CanonicalJsonTest, SortsMembersAndEscapesOnlyValues) {
  EXPECT_EQ(canonical_json(json::parse(R"({"b":1,"a":[true,null]})")), R"({"a":[true,null],"b":1})");
  EXPECT_EQ(canonical_json(json("a\"b")), R"("a\"b")");
  EXPECT_EQ(canonical_json(json{{"a\"b", 1}}), "{\"a\"b\":1}");
  EXPECT_EQ(canonical_json(json::parse(R"({"x":{"z":"é","y":[1,2.5]}})")), R"({"x":{"y":[1,2.5],"z":"é"}})");
}

TEST(CallSignatureTest, SameCallWhateverTheMemberOrder) {
  const json a = json::parse(R"({"b":1,"a":[true,null]})");
  const json b = json::parse(R"({"a":[true,null],"b":1})");
  EXPECT_EQ(call_signature("shell", a), call_signature("shell", b));
  EXPECT_EQ(call_signature("shell", a), crypto::md5_hex(R"(shell::{"a":[true,null],"b":1})").substr(0, 12));
  EXPECT_NE(call_signature("shell", a), call_signature("shell", json{{"a", 1}}));
  EXPECT_NE(call_signature("shell", a), call_signature("read_file", a));
  EXPECT_EQ(operation_signature("shell", a), operation_signature("shell", b));
  EXPECT_EQ(operation_signature("t", json(1)), crypto::sha256_hex(std::string("t\0" "1", 3)));
  EXPECT_EQ(operation_signature("t", json(1)).size(), 64u);
}

TEST(ObserveToolOutcomeTest, OnlyALaterSuccessOfThePendingOperationIsVerified) {
  struct Call {
    const char* tool;
    int input;
    std::uint32_t step;
    CallSucceeded ok;
  };
  const struct {
    const char* name;
    std::vector<Call> calls;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> verified;  // failed, recovered step
  } kCases[] = {
      {"fails in 3, succeeds in 5", {{"a", 1, 3, CallSucceeded::No}, {"a", 1, 5, CallSucceeded::Yes}}, {{3, 5}}},
      {"succeeds in the same step", {{"a", 1, 3, CallSucceeded::No}, {"a", 1, 3, CallSucceeded::Yes}}, {}},
      {"another failure takes over",
       {{"a", 1, 2, CallSucceeded::No}, {"b", 1, 3, CallSucceeded::No}, {"a", 1, 4, CallSucceeded::Yes}},
       {}},
      {"different input", {{"a", 1, 2, CallSucceeded::No}, {"a", 2, 4, CallSucceeded::Yes}}, {}},
      {"ignored tools change nothing",
       {{"a", 1, 2, CallSucceeded::No}, {"read_skill", 1, 3, CallSucceeded::No}, {"a", 1, 4, CallSucceeded::Yes}},
       {{2, 4}}},
      {"commands and file reads are no evidence and clear nothing",
       {{"a", 1, 2, CallSucceeded::No},
        {"shell", 1, 3, CallSucceeded::No},
        {"shell", 1, 4, CallSucceeded::Yes},
        {"read_file", 1, 5, CallSucceeded::No},
        {"read_file", 1, 6, CallSucceeded::Yes},
        {"a", 1, 7, CallSucceeded::Yes}},
       {{2, 7}}},
      {"a later failure clears it",
       {{"a", 1, 2, CallSucceeded::No}, {"a", 1, 4, CallSucceeded::Yes}, {"c", 1, 5, CallSucceeded::No}},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const ToolContext base("run", dir.path());
    for (const auto& call : c.calls) {
      observe_tool_outcome(base.with_step(call.step), call.tool, json{{"n", call.input}}, call.ok);
    }
    const auto verified = base.verified_recovery();
    ASSERT_EQ(verified.has_value(), c.verified.has_value());
    if (!verified) continue;
    EXPECT_EQ(verified->failed_tool, "a");
    EXPECT_EQ(verified->operation_signature, operation_signature("a", json{{"n", 1}}));
    EXPECT_EQ(verified->failed_step, c.verified->first);
    EXPECT_EQ(verified->recovered_step, c.verified->second);
  }
}

}  // namespace
}  // namespace norva::agent
