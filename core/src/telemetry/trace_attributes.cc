#include "telemetry/trace_attributes.h"

#include <cmath>
#include <string>

#include "telemetry/redaction.h"
#include "util/json.h"

namespace norva::telemetry {
namespace {

constexpr std::size_t kStructuredAttributeMaxChars = 500;

nlohmann::json attribute(std::string_view key, std::string_view kind, nlohmann::json value) {
  return {{"key", key}, {"value", {{kind, std::move(value)}}}};
}

}  // namespace

nlohmann::json string_attribute(std::string_view key, std::string_view value) {
  return attribute(key, "stringValue", value);
}

nlohmann::json int_attribute(std::string_view key, std::int64_t value) {
  return attribute(key, "intValue", std::to_string(value));
}

nlohmann::json int_attribute(std::string_view key, std::uint64_t value) {
  return int_attribute(key, static_cast<std::int64_t>(value));
}

nlohmann::json double_attribute(std::string_view key, double value) {
  return attribute(key, "doubleValue", std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr));
}

nlohmann::json bool_attribute(std::string_view key, bool value) { return attribute(key, "boolValue", value); }

void push_string_attribute(nlohmann::json& attributes, std::string_view key, std::string_view value) {
  attributes.push_back(string_attribute(key, value));
}

void usage_attributes(nlohmann::json& attributes, const llm::TokenUsage& usage) {
  attributes.push_back(int_attribute("gen_ai.usage.input_tokens", usage.input_tokens));
  attributes.push_back(int_attribute("gen_ai.usage.uncached_input_tokens", usage.uncached_input_tokens));
  attributes.push_back(int_attribute("gen_ai.usage.output_tokens", usage.output_tokens));
  attributes.push_back(int_attribute("gen_ai.usage.cache_read_input_tokens", usage.cache_read_input_tokens));
  attributes.push_back(int_attribute("gen_ai.usage.cache_creation_input_tokens", usage.cache_creation_input_tokens));
  if (usage.reasoning_output_tokens) {
    attributes.push_back(int_attribute("gen_ai.usage.reasoning_output_tokens", *usage.reasoning_output_tokens));
  }
  if (!usage.cost) return;
  const llm::UsageCost& cost = *usage.cost;
  attributes.push_back(double_attribute("gen_ai.usage.estimated_input_cost", cost.input));
  attributes.push_back(double_attribute("gen_ai.usage.estimated_output_cost", cost.output));
  attributes.push_back(double_attribute("gen_ai.usage.estimated_cache_read_cost", cost.cache_read));
  attributes.push_back(double_attribute("gen_ai.usage.estimated_cache_creation_cost", cost.cache_creation));
  attributes.push_back(double_attribute("gen_ai.usage.estimated_cost", cost.total));
  attributes.push_back(bool_attribute("gen_ai.usage.cost_estimated", cost.estimated));
  attributes.push_back(string_attribute("gen_ai.usage.cost_currency", cost.currency));
  attributes.push_back(string_attribute("gen_ai.usage.cost_pricing_source", cost.pricing_source));
}

void extend_attributes_from_map(nlohmann::json& attributes, const nlohmann::json& object) {
  if (!object.is_object()) return;
  for (const auto& [name, value] : object.items()) {
    const std::string key = "norva." + name;
    if (value.is_null()) continue;
    if (value.is_boolean()) {
      attributes.push_back(bool_attribute(key, value.get<bool>()));
    } else if (value.is_number_float()) {
      attributes.push_back(double_attribute(key, value.get<double>()));
    } else if (value.is_number_unsigned()) {
      attributes.push_back(int_attribute(key, value.get<std::uint64_t>()));
    } else if (value.is_number_integer()) {
      attributes.push_back(int_attribute(key, value.get<std::int64_t>()));
    } else if (value.is_string()) {
      attributes.push_back(string_attribute(key, value.get_ref<const std::string&>()));
    } else {
      attributes.push_back(string_attribute(key, truncate_with_ellipsis(json::dump_lossy(value), kStructuredAttributeMaxChars)));
    }
  }
}

}  // namespace norva::telemetry
