#include "agent/llm/usage.h"

#include <limits>
#include <string>
#include <vector>

#include "agent/llm/catalogue.h"
#include "agent/llm/record_reader.h"
#include "util/error.h"
#include "util/json.h"

namespace norva::llm {

namespace {

constexpr std::string_view kUsageRecord = "struct TokenUsage";
constexpr std::string_view kCostRecord = "struct UsageCost";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Follows a JSON pointer made of object member names ("/a/b"); nullptr when
// any step is missing or not an object.
const nlohmann::json* resolve(const nlohmann::json& root, std::string_view pointer) {
  const nlohmann::json* current = &root;
  std::size_t pos = 0;
  while (pos < pointer.size()) {
    if (pointer[pos] != '/') return nullptr;
    std::size_t next = pointer.find('/', pos + 1);
    std::string_view token = pointer.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos
                                                                                       : next - pos - 1);
    if (!current->is_object()) return nullptr;
    auto it = current->find(token);
    if (it == current->end()) return nullptr;
    current = &*it;
    pos = next == std::string_view::npos ? pointer.size() : next;
  }
  return current;
}

// A count hits only as a non-negative integer that fits in 64 bits.
std::optional<std::uint64_t> count_at(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> first_count(const nlohmann::json& usage, std::initializer_list<std::string_view> pointers) {
  if (!usage.is_object()) return std::nullopt;
  for (auto pointer : pointers) {
    if (auto hit = count_at(resolve(usage, pointer))) return hit;
  }
  return std::nullopt;
}

UsageCost merge_costs(const UsageCost& mine, const UsageCost& theirs) {
  UsageCost merged = mine;
  merged.input += theirs.input;
  merged.output += theirs.output;
  merged.cache_read += theirs.cache_read;
  merged.cache_creation += theirs.cache_creation;
  merged.total += theirs.total;
  if (!(mine.rates_per_million_tokens && theirs.rates_per_million_tokens &&
        *mine.rates_per_million_tokens == *theirs.rates_per_million_tokens)) {
    merged.rates_per_million_tokens.reset();
  }
  return merged;
}

}  // namespace

// ---- UsageCost ----

nlohmann::ordered_json UsageCost::to_ordered_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["currency"] = currency;
  out["input"] = input;
  out["output"] = output;
  out["cache_read"] = cache_read;
  out["cache_creation"] = cache_creation;
  out["total"] = total;
  out["estimated"] = estimated;
  out["pricing_source"] = pricing_source;
  if (rates_per_million_tokens) out["rates_per_million_tokens"] = rates_per_million_tokens->to_ordered_json();
  return out;
}

nlohmann::json UsageCost::to_json() const { return nlohmann::json::parse(to_ordered_json().dump()); }

UsageCost UsageCost::from_json(const nlohmann::json& value) {
  using namespace record;
  UsageCost cost;
  if (value.is_array()) {
    if (value.size() < 8 || value.size() > 9) fail_length(value.size(), kCostRecord, 9);
    cost.currency = as_string(value[0], kCostRecord, "currency");
    cost.input = as_double(value[1], kCostRecord, "input");
    cost.output = as_double(value[2], kCostRecord, "output");
    cost.cache_read = as_double(value[3], kCostRecord, "cache_read");
    cost.cache_creation = as_double(value[4], kCostRecord, "cache_creation");
    cost.total = as_double(value[5], kCostRecord, "total");
    cost.estimated = as_bool(value[6], kCostRecord, "estimated");
    cost.pricing_source = as_string(value[7], kCostRecord, "pricing_source");
    if (value.size() > 8 && !value[8].is_null()) cost.rates_per_million_tokens = ModelPricingTier::from_json(value[8]);
    return cost;
  }
  require_object(value, kCostRecord);
  cost.currency = as_string(required(value, kCostRecord, "currency"), kCostRecord, "currency");
  cost.input = as_double(required(value, kCostRecord, "input"), kCostRecord, "input");
  cost.output = as_double(required(value, kCostRecord, "output"), kCostRecord, "output");
  cost.cache_read = as_double(required(value, kCostRecord, "cache_read"), kCostRecord, "cache_read");
  cost.cache_creation = as_double(required(value, kCostRecord, "cache_creation"), kCostRecord, "cache_creation");
  cost.total = as_double(required(value, kCostRecord, "total"), kCostRecord, "total");
  cost.estimated = as_bool(required(value, kCostRecord, "estimated"), kCostRecord, "estimated");
  cost.pricing_source = as_string(required(value, kCostRecord, "pricing_source"), kCostRecord, "pricing_source");
  if (const auto* tier = optional(value, "rates_per_million_tokens")) {
    cost.rates_per_million_tokens = ModelPricingTier::from_json(*tier);
  }
  return cost;
}

// ---- TokenUsage ----

nlohmann::ordered_json TokenUsage::to_ordered_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["input_tokens"] = input_tokens;
  out["uncached_input_tokens"] = uncached_input_tokens;
  out["output_tokens"] = output_tokens;
  out["cache_read_input_tokens"] = cache_read_input_tokens;
  out["cache_creation_input_tokens"] = cache_creation_input_tokens;
  if (reasoning_output_tokens) out["reasoning_output_tokens"] = *reasoning_output_tokens;
  if (cost) out["cost"] = cost->to_ordered_json();
  if (incomplete) out["incomplete"] = true;
  return out;
}

nlohmann::json TokenUsage::to_json() const { return nlohmann::json::parse(to_ordered_json().dump()); }

TokenUsage TokenUsage::from_json(const nlohmann::json& value) {
  using namespace record;
  TokenUsage usage;
  if (value.is_array()) {
    if (value.size() < 5 || value.size() > 7) fail_length(value.size(), kUsageRecord, 7);
    usage.input_tokens = as_u64(value[0], kUsageRecord, "input_tokens");
    usage.uncached_input_tokens = as_u64(value[1], kUsageRecord, "uncached_input_tokens");
    usage.output_tokens = as_u64(value[2], kUsageRecord, "output_tokens");
    usage.cache_read_input_tokens = as_u64(value[3], kUsageRecord, "cache_read_input_tokens");
    usage.cache_creation_input_tokens = as_u64(value[4], kUsageRecord, "cache_creation_input_tokens");
    if (value.size() > 5 && !value[5].is_null()) {
      usage.reasoning_output_tokens = as_u64(value[5], kUsageRecord, "reasoning_output_tokens");
    }
    if (value.size() > 6 && !value[6].is_null()) usage.cost = UsageCost::from_json(value[6]);
    return usage;
  }
  require_object(value, kUsageRecord);
  auto count = [&](std::string_view key) { return as_u64(required(value, kUsageRecord, key), kUsageRecord, key); };
  usage.input_tokens = count("input_tokens");
  usage.uncached_input_tokens = count("uncached_input_tokens");
  usage.output_tokens = count("output_tokens");
  usage.cache_read_input_tokens = count("cache_read_input_tokens");
  usage.cache_creation_input_tokens = count("cache_creation_input_tokens");
  if (const auto* reasoning = optional(value, "reasoning_output_tokens")) {
    usage.reasoning_output_tokens = as_u64(*reasoning, kUsageRecord, "reasoning_output_tokens");
  }
  if (const auto* cost = optional(value, "cost")) usage.cost = UsageCost::from_json(*cost);
  if (const auto* incomplete = optional(value, "incomplete")) {
    if (!incomplete->is_boolean()) fail_type(*incomplete, kUsageRecord, "incomplete", "a boolean");
    usage.incomplete = incomplete->get<bool>();
  }
  return usage;
}

TokenUsage TokenUsage::parse(std::string_view text) { return from_json(json::parse_strict(text)); }

void TokenUsage::with_cost(ProviderKind kind, std::string_view model) {
  auto pricing = lookup_model_pricing(kind, model);
  if (!pricing || pricing->tiers.empty()) return;
  const ModelPricingTier* chosen = &pricing->tiers.back();
  for (const auto& tier : pricing->tiers) {
    if (!tier.max_input_tokens || *tier.max_input_tokens >= input_tokens) {
      chosen = &tier;
      break;
    }
  }
  UsageCost priced;
  priced.currency = pricing->currency;
  priced.pricing_source = pricing->source;
  priced.input = static_cast<double>(uncached_input_tokens) * chosen->input_per_million / 1'000'000.0;
  priced.output = static_cast<double>(output_tokens) * chosen->output_per_million / 1'000'000.0;
  priced.cache_read = static_cast<double>(cache_read_input_tokens) * chosen->cache_read_per_million / 1'000'000.0;
  priced.cache_creation =
      static_cast<double>(cache_creation_input_tokens) * chosen->cache_write_per_million / 1'000'000.0;
  priced.total = ((priced.input + priced.output) + priced.cache_read) + priced.cache_creation;
  priced.estimated = true;
  priced.rates_per_million_tokens = *chosen;
  cost = std::move(priced);
}

void TokenUsage::accumulate(const TokenUsage& other) {
  input_tokens = saturating_add(input_tokens, other.input_tokens);
  uncached_input_tokens = saturating_add(uncached_input_tokens, other.uncached_input_tokens);
  output_tokens = saturating_add(output_tokens, other.output_tokens);
  cache_read_input_tokens = saturating_add(cache_read_input_tokens, other.cache_read_input_tokens);
  cache_creation_input_tokens = saturating_add(cache_creation_input_tokens, other.cache_creation_input_tokens);
  incomplete = incomplete || other.incomplete;
  if (other.reasoning_output_tokens) {
    reasoning_output_tokens = reasoning_output_tokens
                                  ? saturating_add(*reasoning_output_tokens, *other.reasoning_output_tokens)
                                  : *other.reasoning_output_tokens;
  }
  if (!other.cost) return;
  if (!cost) {
    cost = other.cost;
  } else if (cost->currency == other.cost->currency && cost->pricing_source == other.cost->pricing_source) {
    cost = merge_costs(*cost, *other.cost);
  } else {
    // Amounts in different currencies or from different price lists cannot be
    // added into one honest figure.
    cost.reset();
  }
}

// ---- mapping provider usage objects ----

TokenUsage anthropic_usage_from_json(ProviderKind kind, std::string_view model, const nlohmann::json& usage) {
  TokenUsage out;
  out.uncached_input_tokens = first_count(usage, {"/input_tokens"}).value_or(0);
  out.output_tokens = first_count(usage, {"/output_tokens"}).value_or(0);
  out.cache_read_input_tokens = first_count(usage, {"/cache_read_input_tokens"}).value_or(0);
  out.cache_creation_input_tokens = first_count(usage, {"/cache_creation_input_tokens"}).value_or(0);
  out.input_tokens = saturating_add(saturating_add(out.uncached_input_tokens, out.cache_read_input_tokens),
                                    out.cache_creation_input_tokens);
  out.incomplete = !first_count(usage, {"/input_tokens"}) && !first_count(usage, {"/output_tokens"});
  out.with_cost(kind, model);
  return out;
}

TokenUsage openai_usage_from_json(ProviderKind kind, std::string_view model, const nlohmann::json& usage,
                                  AttachCost attach_cost) {
  TokenUsage out;
  out.input_tokens = first_count(usage, {"/prompt_tokens", "/input_tokens"}).value_or(0);
  out.output_tokens = first_count(usage, {"/completion_tokens", "/output_tokens"}).value_or(0);
  out.cache_read_input_tokens =
      first_count(usage, {"/prompt_tokens_details/cached_tokens", "/input_tokens_details/cached_tokens",
                          "/cached_tokens", "/prompt_cache_hit_tokens", "/cache_read_input_tokens"})
          .value_or(0);
  out.cache_creation_input_tokens =
      first_count(usage, {"/prompt_tokens_details/cache_creation_input_tokens",
                          "/input_tokens_details/cache_creation_input_tokens", "/cache_creation_input_tokens"})
          .value_or(0);
  out.reasoning_output_tokens =
      first_count(usage, {"/completion_tokens_details/reasoning_tokens", "/output_tokens_details/reasoning_tokens"});
  if (usage.is_object() && usage.contains("prompt_cache_miss_tokens")) {
    // DeepSeek reports the uncached part itself.
    out.uncached_input_tokens = count_at(&usage.at("prompt_cache_miss_tokens")).value_or(0);
  } else {
    std::uint64_t cached = saturating_add(out.cache_read_input_tokens, out.cache_creation_input_tokens);
    out.uncached_input_tokens = out.input_tokens > cached ? out.input_tokens - cached : 0;
  }
  out.incomplete = !first_count(usage, {"/prompt_tokens", "/input_tokens"}) &&
                   !first_count(usage, {"/completion_tokens", "/output_tokens"});
  if (attach_cost == AttachCost::Yes) out.with_cost(kind, model);
  return out;
}

void to_json(nlohmann::json& j, const TokenUsage& usage) { j = usage.to_json(); }
void from_json(const nlohmann::json& j, TokenUsage& usage) { usage = TokenUsage::from_json(j); }
void to_json(nlohmann::json& j, const UsageCost& cost) { j = cost.to_json(); }
void from_json(const nlohmann::json& j, UsageCost& cost) { cost = UsageCost::from_json(j); }

}  // namespace norva::llm
