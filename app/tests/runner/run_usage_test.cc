#include "runner/run_usage.h"

#include <gtest/gtest.h>

#include <limits>

#include "testing/error_text.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::runner {
namespace {

using nlohmann::json;

llm::TokenUsage usage_of(std::uint64_t input) {
  llm::TokenUsage usage;
  usage.input_tokens = input;
  usage.uncached_input_tokens = input - 10;
  usage.output_tokens = 7;
  usage.cache_read_input_tokens = 10;
  usage.cache_creation_input_tokens = 3;
  return usage;
}

TEST(UsageCostJsonTest, AddsTokenCountsAndTheCostWhenPresent) {
  llm::TokenUsage usage = usage_of(100);
  json plain = usage_cost_json(json{{"input_tokens", 1}, {"task_id", "t"}}, &usage);
  EXPECT_EQ(plain, (json{{"task_id", "t"},
                         {"input_tokens", 100},  // overwritten
                         {"uncached_input_tokens", 90},
                         {"output_tokens", 7},
                         {"cached_input_tokens", 10},
                         {"cache_creation_input_tokens", 3}}));

  usage.reasoning_output_tokens = 5;
  usage.cost = llm::UsageCost{.currency = "USD", .input = 0.5, .output = std::numeric_limits<double>::infinity(),
                              .cache_read = 0.25, .cache_creation = 0, .total = 1.75, .estimated = true,
                              .pricing_source = "catalogue"};
  const json priced = usage_cost_json(json::object(), &usage);
  EXPECT_EQ(priced.size(), 14u);
  EXPECT_EQ(priced.at("reasoning_output_tokens"), 5);
  EXPECT_EQ(priced.at("estimated_input_cost"), 0.5);
  EXPECT_TRUE(priced.at("estimated_output_cost").is_null());  // not finite
  EXPECT_EQ(priced.at("estimated_cost"), 1.75);
  EXPECT_EQ(priced.at("cost_currency"), "USD");
  EXPECT_EQ(priced.at("cost_estimated"), true);
  EXPECT_EQ(priced.at("cost_pricing_source"), "catalogue");
  EXPECT_FALSE(priced.contains("usage_incomplete"));

  // Some reply came without usage: the row says its counts are incomplete.
  usage.incomplete = true;
  EXPECT_EQ(usage_cost_json(json::object(), &usage).at("usage_incomplete"), true);
}

TEST(UsageCostJsonTest, LeavesNonObjectsAndMissingUsageAlone) {
  const llm::TokenUsage usage = usage_of(20);
  for (const json& value : {json::array({1}), json("text"), json(nullptr)}) {
    EXPECT_EQ(usage_cost_json(value, &usage), value);
  }
  EXPECT_EQ(usage_cost_json(json{{"a", 1}}, nullptr), (json{{"a", 1}}));
}

// A trace in the recorder's layout with the given spans.
std::string trace_with(const json& spans) {
  return json{{"resourceSpans", json::array({{{"scopeSpans", json::array({{{"spans", spans}}})}}})}}.dump(2);
}

json status_attribute(const std::string& status) {
  return {{"key", "norva.status"}, {"value", {{"stringValue", status}}}};
}

class TraceStatusTest : public ::testing::Test {
 protected:
  void write_trace(const std::string& text) const { fs::write_file_atomic(dir_.path() / "trace.json", text); }
  std::string trace_text() const { return fs::read_file(dir_.path() / "trace.json"); }
  testing::TempDir dir_;
};

TEST_F(TraceStatusTest, RewritesEveryStatusOfTheRootSpanCompactly) {
  const json child = {{"spanId", "c"}, {"parentSpanId", "r"}, {"attributes", json::array({status_attribute("ok")})}};
  const json root = {{"spanId", "r"},
                     {"attributes", json::array({status_attribute("running"), {{"key", "other"}, {"value", 1}},
                                                 {{"key", "norva.status"}}})}};
  write_trace(trace_with(json::array({child, root})));
  set_trace_root_status(dir_.path(), "failed");

  const std::string text = trace_text();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const json spans = json::parse(text).at(json::json_pointer("/resourceSpans/0/scopeSpans/0/spans"));
  EXPECT_EQ(spans[0], child);
  const json& attributes = spans[1].at("attributes");
  EXPECT_EQ(attributes[0], status_attribute("failed"));
  EXPECT_EQ(attributes[1], (json{{"key", "other"}, {"value", 1}}));
  EXPECT_EQ(attributes[2], status_attribute("failed"));  // value added
}

TEST_F(TraceStatusTest, WithoutAStatusAttributeTheSameDocumentIsWrittenCompactly) {
  // Keys in the recorder's order, not sorted.
  const std::string compact =
      R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"spanId":"r","name":"run","attributes":[{"key":"x"}]}]}]}]})";
  write_trace(R"({ "resourceSpans": [ { "scopeSpans": [ { "spans": [ { "spanId": "r", "name": "run", "attributes": [ { "key": "x" } ] } ] } ] } ] })");
  set_trace_root_status(dir_.path(), "cancelled");
  EXPECT_EQ(trace_text(), compact);
}

TEST_F(TraceStatusTest, RefusesTracesWithoutARootSpanAndLeavesThemUntouched) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"resourceSpans":[]})", "trace.json has no spans"},
      {R"({"resourceSpans":[{"scopeSpans":[{"spans":{}}]}]})", "trace.json has no spans"},
      {trace_with(json::array()), "trace.json has no root span"},
      {trace_with(json::array({{{"parentSpanId", "a"}}, {{"parentSpanId", "b"}}})), "trace.json has no root span"},
      {trace_with(json::array({{{"spanId", "r"}}})), "root span has no attributes"},
      {trace_with(json::array({{{"spanId", "r"}, {"attributes", {{"a", 1}}}}})), "root span has no attributes"},
  };
  for (const auto& c : cases) {
    write_trace(c.text);
    EXPECT_EQ(testing::error_of([&] { set_trace_root_status(dir_.path(), "failed"); }), c.error);
    EXPECT_EQ(trace_text(), c.text);
  }
  write_trace("{not json");
  EXPECT_NE(testing::error_of([&] { set_trace_root_status(dir_.path(), "failed"); }).find("parse"),
            std::string::npos);
  // Empty, as a run makes it at its start: not written yet.
  write_trace("");
  EXPECT_THROW(set_trace_root_status(dir_.path(), "failed"), TraceFileMissing);
  EXPECT_EQ(trace_text(), "");
  std::filesystem::remove(dir_.path() / "trace.json");
  EXPECT_THROW(set_trace_root_status(dir_.path(), "failed"), TraceFileMissing);
}

}  // namespace
}  // namespace norva::runner
