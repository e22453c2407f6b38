#include "agent/llm/usage.h"

#include <limits>

#include <gtest/gtest.h>

#include "util/error.h"

namespace norva::llm {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct Counts {
  std::uint64_t input, uncached, output, cache_read, cache_creation;
  std::optional<std::uint64_t> reasoning;
};

void expect_counts(const TokenUsage& usage, const Counts& want) {
  EXPECT_EQ(usage.input_tokens, want.input);
  EXPECT_EQ(usage.uncached_input_tokens, want.uncached);
  EXPECT_EQ(usage.output_tokens, want.output);
  EXPECT_EQ(usage.cache_read_input_tokens, want.cache_read);
  EXPECT_EQ(usage.cache_creation_input_tokens, want.cache_creation);
  EXPECT_EQ(usage.reasoning_output_tokens, want.reasoning);
}

TEST(UsageMapping, OpenAiStyleTable) {
  struct Case {
    const char* name;
    const char* usage;
    Counts want;
  };
  const Case cases[] = {
      {"chat completions with cache and reasoning",
       R"({"prompt_tokens":900,"completion_tokens":200,"prompt_tokens_details":{"cached_tokens":600},
           "completion_tokens_details":{"reasoning_tokens":150}})",
       {900, 300, 200, 600, 0, 150}},
      {"DeepSeek hit and miss counts",
       R"({"prompt_tokens":900,"prompt_cache_hit_tokens":700,"prompt_cache_miss_tokens":200,"completion_tokens":50})",
       {900, 200, 50, 700, 0, std::nullopt}},
      {"miss count present as null", R"({"prompt_tokens":900,"prompt_cache_miss_tokens":null})",
       {900, 0, 0, 0, 0, std::nullopt}},
      {"uncached stops at zero",
       R"({"prompt_tokens":900,"prompt_tokens_details":{"cached_tokens":600,"cache_creation_input_tokens":400}})",
       {900, 0, 0, 600, 400, std::nullopt}},
      {"fractional count misses and the next pointer is tried", R"({"prompt_tokens":900.0,"input_tokens":40})",
       {40, 40, 0, 0, 0, std::nullopt}},
      {"exponent, negative, string and boolean counts miss",
       R"({"prompt_tokens":1e3,"completion_tokens":-5,"output_tokens":"7","cached_tokens":true})",
       {0, 0, 0, 0, 0, std::nullopt}},
      {"Responses names", R"({"input_tokens":500,"output_tokens":80,"input_tokens_details":{"cached_tokens":100},
           "output_tokens_details":{"reasoning_tokens":30}})",
       {500, 400, 80, 100, 0, 30}},
      {"top-level cached_tokens", R"({"prompt_tokens":50,"cached_tokens":20})", {50, 30, 0, 20, 0, std::nullopt}},
      {"null usage", "null", {0, 0, 0, 0, 0, std::nullopt}},
      {"not an object", "[1,2]", {0, 0, 0, 0, 0, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto usage = openai_usage_from_json(ProviderKind::OpenAI, "not-in-catalogue", nlohmann::json::parse(c.usage),
                                        AttachCost::Yes);
    expect_counts(usage, c.want);
    EXPECT_FALSE(usage.cost.has_value());
  }
}

TEST(UsageMapping, AnthropicCountsAddUpToInput) {
  auto usage = anthropic_usage_from_json(
      ProviderKind::Anthropic, "claude-sonnet-5",
      nlohmann::json::parse(
          R"({"input_tokens":100,"output_tokens":50,"cache_read_input_tokens":400,"cache_creation_input_tokens":200})"));
  expect_counts(usage, {700, 100, 50, 400, 200, std::nullopt});
  ASSERT_TRUE(usage.cost.has_value());
  EXPECT_EQ(usage.cost->currency, "USD");
  EXPECT_EQ(usage.cost->pricing_source, "pi-ai");

  auto saturated = anthropic_usage_from_json(ProviderKind::Anthropic, "x",
                                             {{"input_tokens", kMax}, {"cache_read_input_tokens", 5}});
  EXPECT_EQ(saturated.input_tokens, kMax);
}

TEST(UsageCost, ComputesAmountsFromTheTier) {
  // claude-sonnet-5 is priced 2 / 10 / 0.2 / 2.5 per million tokens.
  TokenUsage usage;
  usage.uncached_input_tokens = 100000;
  usage.output_tokens = 20000;
  usage.cache_read_input_tokens = 500000;
  usage.cache_creation_input_tokens = 40000;
  usage.input_tokens = 640000;
  usage.with_cost(ProviderKind::Anthropic, "claude-sonnet-5");
  ASSERT_TRUE(usage.cost.has_value());
  EXPECT_DOUBLE_EQ(usage.cost->input, 0.2);
  EXPECT_DOUBLE_EQ(usage.cost->output, 0.2);
  EXPECT_DOUBLE_EQ(usage.cost->cache_read, 0.1);
  EXPECT_DOUBLE_EQ(usage.cost->cache_creation, 0.1);
  EXPECT_DOUBLE_EQ(usage.cost->total, 0.6);
  EXPECT_TRUE(usage.cost->estimated);
  ASSERT_TRUE(usage.cost->rates_per_million_tokens.has_value());
  EXPECT_EQ(usage.cost->rates_per_million_tokens->input_per_million, 2);

  // An empty usage still gets a cost of zeros when the model is priced.
  TokenUsage empty = openai_usage_from_json(ProviderKind::OpenAI, "gpt-5.6-terra", nullptr, AttachCost::Yes);
  ASSERT_TRUE(empty.cost.has_value());
  EXPECT_EQ(empty.cost->total, 0);

  // No price: the usage is left exactly as it was.
  TokenUsage unpriced = usage;
  unpriced.with_cost(ProviderKind::OpenRouter, "openai/gpt-6-luna");
  EXPECT_EQ(unpriced, usage);
  EXPECT_FALSE(openai_usage_from_json(ProviderKind::OpenAI, "gpt-5.6-terra", nullptr, AttachCost::No).cost);
}

TEST(UsageCost, ChoosesTierByTotalInput) {
  // qwen3.7-plus: first tier up to 256000 input tokens (input 2/M), second up
  // to 1000000 (input 6/M); qwen3.6-max-preview's last bound is 256000 (15/M).
  struct Case {
    const char* model;
    std::uint64_t input;
    double rate;
  };
  const Case cases[] = {{"qwen3.7-plus", 256000, 2},
                        {"qwen3.7-plus", 256001, 6},
                        {"qwen3.6-max-preview", 300000, 15},
                        {"qwen3.6-max-preview", 0, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.input));
    TokenUsage usage;
    usage.input_tokens = c.input;
    usage.uncached_input_tokens = 1'000'000;
    usage.with_cost(ProviderKind::Qwen, c.model);
    ASSERT_TRUE(usage.cost.has_value());
    EXPECT_DOUBLE_EQ(usage.cost->input, c.rate);
    EXPECT_EQ(usage.cost->currency, "CNY");
  }
}

UsageCost cost_of(const char* currency, const char* source, double total, std::optional<double> rate) {
  UsageCost cost;
  cost.currency = currency;
  cost.pricing_source = source;
  cost.input = total;
  cost.total = total;
  if (rate) cost.rates_per_million_tokens = ModelPricingTier{std::nullopt, *rate, 1, 0, 0};
  return cost;
}

TEST(UsageAccumulate, SaturatesCountsAndMergesCosts) {
  TokenUsage total;
  TokenUsage near_max;
  near_max.input_tokens = kMax - 1;
  near_max.reasoning_output_tokens = 5;
  TokenUsage more;
  more.input_tokens = 10;
  total.accumulate(near_max);
  total.accumulate(more);
  EXPECT_EQ(total.input_tokens, kMax);
  EXPECT_EQ(total.reasoning_output_tokens, 5u);

  struct Case {
    const char* name;
    std::optional<UsageCost> mine, theirs;
    std::optional<double> total;  // none: no cost after adding
    bool keeps_rates;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, std::nullopt, false},
      {"only the other", std::nullopt, cost_of("USD", "pi-ai", 1, 2), 1, true},
      {"only this one", cost_of("USD", "pi-ai", 1, 2), std::nullopt, 1, true},
      {"same pricing, same tier", cost_of("USD", "pi-ai", 1, 2), cost_of("USD", "pi-ai", 2, 2), 3, true},
      {"same pricing, different tiers", cost_of("USD", "pi-ai", 1, 2), cost_of("USD", "pi-ai", 2, 6), 3, false},
      {"different currency", cost_of("USD", "pi-ai", 1, 2), cost_of("CNY", "pi-ai", 2, 2), std::nullopt, false},
      {"different source", cost_of("CNY", "a", 1, 2), cost_of("CNY", "b", 2, 2), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenUsage a;
    a.cost = c.mine;
    TokenUsage b;
    b.cost = c.theirs;
    a.accumulate(b);
    ASSERT_EQ(a.cost.has_value(), c.total.has_value());
    if (!c.total) continue;
    EXPECT_DOUBLE_EQ(a.cost->total, *c.total);
    EXPECT_DOUBLE_EQ(a.cost->input, *c.total);
    EXPECT_EQ(a.cost->rates_per_million_tokens.has_value(), c.keeps_rates);
  }

  // After a currency clash drops the cost, the next priced usage starts it again.
  TokenUsage run;
  run.cost = cost_of("USD", "pi-ai", 1, 2);
  TokenUsage cny;
  cny.cost = cost_of("CNY", "pi-ai", 1, 2);
  run.accumulate(cny);
  EXPECT_FALSE(run.cost);
  TokenUsage priced;
  priced.cost = cost_of("USD", "pi-ai", 4, 2);
  run.accumulate(priced);
  ASSERT_TRUE(run.cost);
  EXPECT_DOUBLE_EQ(run.cost->total, 4);
}

TEST(UsageRecord, JsonFormsRoundTripAndRefuseBadRecords) {
  TokenUsage usage = anthropic_usage_from_json(ProviderKind::Anthropic, "claude-sonnet-5",
                                               {{"input_tokens", 1234}, {"output_tokens", 56}});
  const std::string text = usage.to_ordered_json().dump();
  EXPECT_EQ(text.rfind(R"({"input_tokens":1234,"uncached_input_tokens":1234,"output_tokens":56,)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("rates_per_million_tokens":{"max_input_tokens":null,"input_per_million":2.0,)"),
            std::string::npos)
      << text;
  EXPECT_EQ(TokenUsage::parse(text), usage);
  EXPECT_EQ(TokenUsage::from_json(usage.to_json()), usage);

  TokenUsage plain;
  EXPECT_EQ(plain.to_ordered_json().dump(),
            R"({"input_tokens":0,"uncached_input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,)"
            R"("cache_creation_input_tokens":0})");
  plain.reasoning_output_tokens = 0;
  EXPECT_TRUE(plain.to_json().contains("reasoning_output_tokens"));

  // A reply without usage marks the counts incomplete, summed into the run's;
  // the key is written only when set.
  const TokenUsage missing = openai_usage_from_json(ProviderKind::Kimi, "kimi-k3", nullptr, AttachCost::Yes);
  EXPECT_TRUE(missing.incomplete);
  EXPECT_TRUE(anthropic_usage_from_json(ProviderKind::Anthropic, "claude-sonnet-5", nlohmann::json::object()).incomplete);
  EXPECT_FALSE(usage.incomplete);
  TokenUsage run = usage;
  run.accumulate(missing);
  EXPECT_TRUE(run.incomplete);
  EXPECT_EQ(run.to_json().at("incomplete"), true);
  EXPECT_EQ(TokenUsage::from_json(run.to_json()), run);
  EXPECT_FALSE(usage.to_json().contains("incomplete"));

  const char* bad[] = {
      R"({"input_tokens":1,"output_tokens":1,"cache_read_input_tokens":0,"cache_creation_input_tokens":0})",
      R"({"input_tokens":-1,"uncached_input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0})",
      R"({"input_tokens":1.5,"uncached_input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0})",
      R"({"input_tokens":1,"input_tokens":1,"uncached_input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0})",
      R"({"input_tokens":0,"uncached_input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0,
          "cost":{"currency":"USD","input":0,"output":0,"cache_read":0,"cache_creation":0,"total":0,"estimated":"yes","pricing_source":"x"}})",
  };
  for (const char* text_case : bad) {
    SCOPED_TRACE(text_case);
    EXPECT_THROW(TokenUsage::parse(text_case), Error);
  }
  // Integers are accepted for amounts; a null cost reads as absent.
  auto read = TokenUsage::parse(
      R"({"input_tokens":0,"uncached_input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0,
          "reasoning_output_tokens":null,"cost":{"currency":"USD","input":1,"output":0,"cache_read":0,"cache_creation":0,"total":1,"estimated":true,"pricing_source":"x"}})");
  ASSERT_TRUE(read.cost);
  EXPECT_EQ(read.cost->input, 1.0);
  EXPECT_FALSE(read.reasoning_output_tokens);
}

}  // namespace
}  // namespace norva::llm
