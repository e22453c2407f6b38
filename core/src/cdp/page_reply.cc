#include "cdp/page_reply.h"

#include <cmath>

#include "util/unicode.h"

namespace norva::cdp {

std::string json_first_string(const nlohmann::json& value, const std::vector<std::string>& keys) {
  if (!value.is_object()) return {};
  for (const std::string& key : keys) {
    const auto it = value.find(key);
    if (it != value.end() && it->is_string()) {
      return std::string(unicode::trim_white_space(it->get_ref<const std::string&>()));
    }
  }
  return {};
}

double json_f64_or(const nlohmann::json& value, std::string_view key, double fallback) {
  if (!value.is_object()) return fallback;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_number()) return fallback;
  const double number = it->get<double>();
  return std::isfinite(number) ? number : fallback;
}

bool json_is_number(const nlohmann::json* value) { return value != nullptr && value->is_number(); }

std::optional<double> json_as_f64(const std::optional<nlohmann::json>& value) {
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

bool json_is_number(const std::optional<nlohmann::json>& value) { return value.has_value() && value->is_number(); }

}  // namespace norva::cdp
