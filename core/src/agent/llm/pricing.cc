#include "agent/llm/pricing.h"

#include <cmath>

#include "agent/llm/record_reader.h"
#include "util/error.h"

namespace norva::llm {

namespace {

constexpr std::string_view kTierRecord = "struct ModelPricingTier";
constexpr std::string_view kPricingRecord = "struct ModelPricing";

nlohmann::ordered_json rate_json(double rate) {
  if (!std::isfinite(rate)) return nullptr;
  return rate;
}

}  // namespace

nlohmann::ordered_json ModelPricingTier::to_ordered_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["max_input_tokens"] = max_input_tokens ? nlohmann::ordered_json(*max_input_tokens) : nullptr;
  out["input_per_million"] = rate_json(input_per_million);
  out["output_per_million"] = rate_json(output_per_million);
  out["cache_read_per_million"] = rate_json(cache_read_per_million);
  out["cache_write_per_million"] = rate_json(cache_write_per_million);
  return out;
}

ModelPricingTier ModelPricingTier::from_json(const nlohmann::json& value) {
  using namespace record;
  ModelPricingTier tier;
  if (value.is_array()) {
    if (value.size() < 3 || value.size() > 5) fail_length(value.size(), kTierRecord, 5);
    if (!value[0].is_null()) tier.max_input_tokens = as_u64(value[0], kTierRecord, "max_input_tokens");
    tier.input_per_million = as_double(value[1], kTierRecord, "input_per_million");
    tier.output_per_million = as_double(value[2], kTierRecord, "output_per_million");
    if (value.size() > 3) tier.cache_read_per_million = as_double(value[3], kTierRecord, "cache_read_per_million");
    if (value.size() > 4) tier.cache_write_per_million = as_double(value[4], kTierRecord, "cache_write_per_million");
    return tier;
  }
  require_object(value, kTierRecord);
  if (const auto* bound = optional(value, "max_input_tokens")) {
    tier.max_input_tokens = as_u64(*bound, kTierRecord, "max_input_tokens");
  }
  tier.input_per_million = as_double(required(value, kTierRecord, "input_per_million"), kTierRecord, "input_per_million");
  tier.output_per_million =
      as_double(required(value, kTierRecord, "output_per_million"), kTierRecord, "output_per_million");
  if (auto it = value.find("cache_read_per_million"); it != value.end()) {
    tier.cache_read_per_million = as_double(*it, kTierRecord, "cache_read_per_million");
  }
  if (auto it = value.find("cache_write_per_million"); it != value.end()) {
    tier.cache_write_per_million = as_double(*it, kTierRecord, "cache_write_per_million");
  }
  return tier;
}

ModelPricing ModelPricing::from_json(const nlohmann::json& value) {
  using namespace record;
  require_object(value, kPricingRecord);
  ModelPricing pricing;
  pricing.currency = as_string(required(value, kPricingRecord, "currency"), kPricingRecord, "currency");
  pricing.source = as_string(required(value, kPricingRecord, "source"), kPricingRecord, "source");
  const auto& tiers = required(value, kPricingRecord, "tiers");
  if (!tiers.is_array()) fail_type(tiers, kPricingRecord, "tiers", "a sequence");
  for (const auto& tier : tiers) pricing.tiers.push_back(ModelPricingTier::from_json(tier));
  if (auto it = value.find("overrides"); it != value.end()) {
    if (!it->is_object()) fail_type(*it, kPricingRecord, "overrides", "a map");
    for (const auto& [provider, override_value] : it->items()) {
      pricing.overrides[provider] = ModelPricing::from_json(override_value);
    }
  }
  return pricing;
}

}  // namespace norva::llm
