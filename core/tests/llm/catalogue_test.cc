#include "agent/llm/catalogue.h"

#include <gtest/gtest.h>

#include "agent/llm/anthropic.h"
#include "agent/llm/openai_compat_provider.h"
#include "agent/llm/provider_table.h"
#include "util/error.h"

namespace norva::llm {
namespace {

std::vector<std::string> ids(const std::vector<ModelCatalogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.id);
  return out;
}

TEST(ModelCatalogue, BuiltInListsPerProvider) {
  struct Case {
    ProviderKind kind;
    std::size_t size;
    const char* first;
  };
  const Case cases[] = {{ProviderKind::Anthropic, 14, "claude-fable-5-1"}, {ProviderKind::OpenAI, 38, "gpt-6-astra"},
                        {ProviderKind::Kimi, 10, "kimi-k3"},               {ProviderKind::Qwen, 5, "qwen3.7-max"},
                        {ProviderKind::QwenIntl, 5, "qwen3.7-max"},        {ProviderKind::Doubao, 3,
                                                                            "doubao-seed-2-1-pro-260628"},
                        {ProviderKind::DeepSeek, 3, "deepseek-v4-pro"},    {ProviderKind::Norva, 1, "managed"},
                        {ProviderKind::OpenRouter, 1, "openai/gpt-6-luna"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(provider_info(c.kind).provider_id);
    const auto entries = model_catalog(c.kind);
    ASSERT_EQ(entries.size(), c.size);
    EXPECT_EQ(entries[0].id, c.first);
    // Exactly one recommended entry, and it is the table's default model.
    int recommended = 0;
    for (const auto& entry : entries) {
      if (!entry.recommended) continue;
      ++recommended;
      EXPECT_EQ(entry.id, provider_info(c.kind).default_model);
    }
    EXPECT_EQ(recommended, 1);
  }
  // Document order is kept: the default model is not moved to the front.
  EXPECT_EQ(ids(model_catalog(ProviderKind::Anthropic))[2], "claude-sonnet-5");
  const auto hosted = model_catalog(ProviderKind::Norva)[0];
  EXPECT_EQ(hosted.display_name, "Norva Agent");
  EXPECT_EQ(hosted.source, "compiled-default");
  EXPECT_FALSE(hosted.pricing);

  ModelCatalogEntry entry;
  entry.id = "m-1";
  EXPECT_EQ(optional_or_default_str(entry), "m-1");
  entry.display_name = " \u3000 ";
  EXPECT_EQ(optional_or_default_str(entry), "m-1");
  entry.display_name = "  Model One ";
  EXPECT_EQ(optional_or_default_str(entry), "Model One");
}

TEST(ModelCatalogue, PricingLookup) {
  auto sonnet = lookup_model_pricing(ProviderKind::Anthropic, "claude-sonnet-5");
  ASSERT_TRUE(sonnet);
  EXPECT_EQ(sonnet->currency, "USD");
  EXPECT_EQ(sonnet->source, "pi-ai");
  EXPECT_EQ(sonnet->tiers, (std::vector<ModelPricingTier>{{std::nullopt, 2, 10, 0.2, 2.5}}));

  auto qwen = lookup_model_pricing(ProviderKind::Qwen, "qwen3.7-max");
  auto intl = lookup_model_pricing(ProviderKind::QwenIntl, "qwen3.7-max");
  ASSERT_TRUE(qwen && intl);
  EXPECT_EQ(qwen->tiers, (std::vector<ModelPricingTier>{{1000000, 12, 36, 2.4, 0}}));
  EXPECT_EQ(intl->tiers, (std::vector<ModelPricingTier>{{1000000, 18.736, 56.207, 3.7472, 0}}));
  EXPECT_EQ(intl->currency, "CNY");

  EXPECT_TRUE(lookup_model_pricing(ProviderKind::OpenAI, "  gpt-5.5-pro\t"));
  struct Miss {
    ProviderKind kind;
    const char* model;
  };
  const Miss misses[] = {{ProviderKind::OpenAI, "GPT-5.5-PRO"},      {ProviderKind::OpenAI, "gpt-5.5-pro-2026"},
                         {ProviderKind::OpenAI, "claude-sonnet-5"},  {ProviderKind::OpenAI, "  "},
                         {ProviderKind::Norva, "managed"},           {ProviderKind::OpenRouter, "openai/gpt-6-luna"}};
  for (const auto& miss : misses) {
    SCOPED_TRACE(miss.model);
    EXPECT_FALSE(lookup_model_pricing(miss.kind, miss.model));
  }
}

// A thinking model's room for reasoning, which callers add to the visible
// answer's budget: the catalogue's figure, 16,000 for a model the request
// switches thinking on for that the catalogue does not list, else none.
TEST(ModelCatalogue, ReasoningRoomOfEachProvider) {
  struct Case {
    ProviderKind kind;
    const char* model;
    std::uint32_t room;
  };
  const Case cases[] = {
      {ProviderKind::Anthropic, "claude-sonnet-5", 16000},
      {ProviderKind::Anthropic, "claude-sonnet-4-6-20260101", kDefaultReasoningRoom},  // adaptive thinking, unlisted
      {ProviderKind::Anthropic, "claude-haiku-4-5", 0},
      {ProviderKind::Anthropic, "claude-opus-5", 0},
      {ProviderKind::OpenAI, "gpt-5.6-terra", 25000},
      {ProviderKind::OpenAI, "o3-mini", 25000},
      {ProviderKind::OpenAI, "gpt-5.9-preview", kDefaultReasoningRoom},  // a reasoning model, unlisted
      {ProviderKind::OpenAI, "gpt-5-chat-latest", 0},
      {ProviderKind::OpenAI, "gpt-4.1", 0},
      {ProviderKind::Kimi, "kimi-k2.6", 32768},
      {ProviderKind::Kimi, "kimi-k2-thinking", 32768},
      {ProviderKind::Kimi, "kimi-k2.6-preview", kDefaultReasoningRoom},
      {ProviderKind::Kimi, "kimi-k3", 0},
      {ProviderKind::Qwen, "qwen3.7-max", 16000},
      {ProviderKind::QwenIntl, "qwen3.6-flash", 16000},
      {ProviderKind::Qwen, "qwen-custom", kDefaultReasoningRoom},
      {ProviderKind::DeepSeek, "deepseek-v4-pro", 32768},
      {ProviderKind::DeepSeek, "deepseek-chat", 0},
      {ProviderKind::Doubao, "doubao-seed-2-1-turbo-260628", 0},
      {ProviderKind::OpenRouter, "openai/gpt-6-luna", 25000},  // the default routed id, set explicitly
      {ProviderKind::Norva, "managed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    if (c.kind == ProviderKind::Anthropic) {
      EXPECT_EQ(AnthropicProvider(c.model, "sk-ant-key", "http://127.0.0.1:9").reasoning_room(), c.room);
    } else {
      EXPECT_EQ(OpenAiCompatProvider(c.kind, c.model, "http://127.0.0.1:9", ApiKeyCredential{"sk-key"}, std::nullopt)
                    .reasoning_room(),
                c.room);
    }
  }
  EXPECT_EQ(lookup_reasoning_tokens(ProviderKind::DeepSeek, " deepseek-v4-flash "), 32768u);
  EXPECT_FALSE(lookup_reasoning_tokens(ProviderKind::Doubao, "doubao-seed-evolving"));
}

TEST(ModelCatalogue, DocumentReader) {
  const auto file = ModelCatalogFile::parse(builtin_model_catalog_json());
  EXPECT_EQ(file.providers.size(), 6u);

  const char* bad[] = {
      R"({"version":1})",
      R"({"providers":{"x":[{"display_name":"no id"}]}})",
      R"({"providers":{"x":[{"id":"m","pricing":{"currency":"USD","source":"s","tiers":[{"input_per_million":"1","output_per_million":1}]}}]}})",
      R"({"providers":{"x":[{"id":"m","pricing":{"currency":"USD","source":"s","tiers":[{"max_input_tokens":1.5,"input_per_million":1,"output_per_million":1}]}}]}})",
      R"({"providers":{"x":[{"id":"m","recommended":null}]}})",
      R"({"providers":{"x":[{"id":"m","reasoning_tokens":-1}]}})",
      R"({"providers":{"x":[{"id":"m","reasoning_tokens":8589934592}]}})",
      R"({"providers":{}} trailing)",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ModelCatalogFile::parse(text), Error);
  }
  auto tier = ModelPricingTier{std::nullopt, 1, 2, 0, std::numeric_limits<double>::infinity()};
  EXPECT_EQ(tier.to_ordered_json().dump(),
            R"({"max_input_tokens":null,"input_per_million":1.0,"output_per_million":2.0,)"
            R"("cache_read_per_million":0.0,"cache_write_per_million":null})");
}

}  // namespace
}  // namespace norva::llm
