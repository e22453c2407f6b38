#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/llm/pricing.h"
#include "agent/llm/provider_kind.h"

namespace norva::llm {

// Estimated cost of one or more model calls, in the main unit of `currency`.
struct UsageCost {
  std::string currency;
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_creation = 0;
  double total = 0;
  bool estimated = true;
  std::string pricing_source;
  // The tier whose rates were applied; dropped when differing tiers are summed.
  std::optional<ModelPricingTier> rates_per_million_tokens;

  bool operator==(const UsageCost&) const = default;

  // Keys in declared order; "rates_per_million_tokens" only when present.
  nlohmann::ordered_json to_ordered_json() const;
  nlohmann::json to_json() const;
  // Throws Error naming "struct UsageCost" (or the offending key).
  static UsageCost from_json(const nlohmann::json& value);
};

// Tokens consumed by one or more model calls, split the way providers charge.
// Counts add with saturation at 2^64 - 1.
struct TokenUsage {
  // Every prompt token: plain, read from the prompt cache or written to it.
  std::uint64_t input_tokens = 0;
  // Prompt tokens charged at the plain input rate.
  std::uint64_t uncached_input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  // For information only; never priced by itself.
  std::optional<std::uint64_t> reasoning_output_tokens;
  std::optional<UsageCost> cost;
  // A reply counted here came without its usage: the counts are too low.
  bool incomplete = false;

  bool operator==(const TokenUsage&) const = default;

  // Sets `cost` from the built-in catalogue when it prices (kind, model);
  // otherwise leaves the usage untouched.
  void with_cost(ProviderKind kind, std::string_view model);
  // Adds `other` into this usage (saturating counts, merged costs).
  void accumulate(const TokenUsage& other);
  void add(const TokenUsage& other) { accumulate(other); }

  // The five counts always; "reasoning_output_tokens" and "cost" only when
  // present, "incomplete" only when true. Keys in declared order.
  nlohmann::ordered_json to_ordered_json() const;
  nlohmann::json to_json() const;
  // Throws Error naming "struct TokenUsage" (or the offending key).
  static TokenUsage from_json(const nlohmann::json& value);
  // Reads one JSON value from text (duplicate keys refused); throws Error.
  static TokenUsage parse(std::string_view text);
};

// Maps an Anthropic usage object (input_tokens is the uncached part there)
// and attaches a cost when the catalogue prices the model; a usage without
// its token counts is marked incomplete. Never fails.
TokenUsage anthropic_usage_from_json(ProviderKind kind, std::string_view model,
                                     const nlohmann::json& usage);

enum class AttachCost { No, Yes };

// Maps an OpenAI-style usage object (chat-completions or Responses names,
// DeepSeek cache hit/miss counts); a usage without its token counts (none at
// all, JSON null) is marked incomplete. Never fails.
TokenUsage openai_usage_from_json(ProviderKind kind, std::string_view model,
                                  const nlohmann::json& usage, AttachCost attach_cost);

void to_json(nlohmann::json& j, const TokenUsage& usage);
void from_json(const nlohmann::json& j, TokenUsage& usage);
void to_json(nlohmann::json& j, const UsageCost& cost);
void from_json(const nlohmann::json& j, UsageCost& cost);

}  // namespace norva::llm
