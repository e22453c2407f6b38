#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace norva::llm {

// One price tier; all amounts are in the pricing's currency per one million
// tokens. A tier applies to requests whose total input token count is at most
// max_input_tokens (no bound when absent).
struct ModelPricingTier {
  std::optional<std::uint64_t> max_input_tokens;
  double input_per_million = 0;
  double output_per_million = 0;
  double cache_read_per_million = 0;
  double cache_write_per_million = 0;

  bool operator==(const ModelPricingTier&) const = default;

  // {"max_input_tokens", "input_per_million", "output_per_million",
  //  "cache_read_per_million", "cache_write_per_million"} in that order; an
  // absent bound and a non-finite rate are written as null.
  nlohmann::ordered_json to_ordered_json() const;
  // Throws Error naming "struct ModelPricingTier" for a malformed record.
  static ModelPricingTier from_json(const nlohmann::json& value);
};

// The prices of one model. `overrides` replace the whole record for one
// provider id (Qwen International shares the Qwen models at its own prices).
struct ModelPricing {
  std::string currency;
  std::string source;
  std::vector<ModelPricingTier> tiers;
  std::map<std::string, ModelPricing> overrides;

  bool operator==(const ModelPricing&) const = default;

  // Throws Error naming "struct ModelPricing" for a malformed record.
  static ModelPricing from_json(const nlohmann::json& value);
};

}  // namespace norva::llm
