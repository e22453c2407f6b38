#include "sites/kit/page_reply.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/error.h"
#include "util/json_member.h"
#include "util/unicode.h"

namespace norva::sites::kit {

const nlohmann::json* member(const nlohmann::json& reply, std::string_view key) { return norva::json::member(reply, key); }

const nlohmann::json* at_pointer(const nlohmann::json& reply, std::string_view pointer) {
  const nlohmann::json::json_pointer path{std::string(pointer)};
  if (!reply.contains(path)) return nullptr;
  return &reply.at(path);
}

bool flag(const nlohmann::json& reply, std::string_view key) {
  const nlohmann::json* value = member(reply, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<bool> boolean(const nlohmann::json& reply, std::string_view key) {
  const nlohmann::json* value = member(reply, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

const std::string* find_text(const nlohmann::json& reply, std::string_view key) { return norva::json::find_text(reply, key); }

std::string text(const nlohmann::json& reply, std::string_view key) { return norva::json::text(reply, key); }

std::optional<std::string> optional_text(const nlohmann::json& reply, std::string_view key) {
  return norva::json::optional_text(reply, key);
}

std::string status_or(const nlohmann::json& reply, std::string_view fallback) {
  return optional_text(reply, "status").value_or(std::string(fallback));
}

bool text_is(const nlohmann::json& reply, std::string_view key, std::string_view expected) {
  const nlohmann::json* value = member(reply, key);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

std::string trimmed_text(const nlohmann::json& reply, std::string_view key) {
  const nlohmann::json* value = member(reply, key);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(unicode::trim_white_space(value->get_ref<const std::string&>()));
}

std::string required_text(const nlohmann::json& reply, std::string_view key, std::string_view missing) {
  const nlohmann::json* value = member(reply, key);
  if (value == nullptr || !value->is_string()) throw Error(std::string(missing));
  return value->get<std::string>();
}

std::optional<std::int64_t> integer(const nlohmann::json& reply, std::string_view key) {
  const nlohmann::json* value = member(reply, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_count(const nlohmann::json& reply, std::string_view key) {
  const nlohmann::json* value = member(reply, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto number = value->get<std::int64_t>();
  if (number < 0) return std::nullopt;
  return static_cast<std::uint64_t>(number);
}

std::optional<double> number(const nlohmann::json& reply, std::string_view key) {
  const nlohmann::json* value = member(reply, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<double> finite_number(const nlohmann::json& reply, std::string_view key) {
  const std::optional<double> value = number(reply, key);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> rounded_integer(const nlohmann::json& reply, std::string_view key) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const nlohmann::json* value = member(reply, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    return number > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  const double rounded = std::round(value->get<double>());
  if (std::isnan(rounded)) return std::nullopt;
  // 2^63 is the first double above the range; -2^63 is its least value.
  if (rounded >= 9223372036854775808.0) return kMax;
  if (rounded <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(rounded);
}

std::vector<std::string> string_list(const nlohmann::json& reply, std::string_view key) {
  std::vector<std::string> out;
  const nlohmann::json* list = member(reply, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const nlohmann::json& element : *list) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

std::string actor_field(const nlohmann::json& reply, std::string_view key) {
  const nlohmann::json* actor = member(reply, "actor");
  return actor != nullptr ? text(*actor, key) : std::string();
}

double wait_seconds(const nlohmann::json& input, double fallback) {
  return std::clamp(finite_number(input, "wait_seconds").value_or(fallback), 1.0, 330.0);
}

}  // namespace norva::sites::kit
