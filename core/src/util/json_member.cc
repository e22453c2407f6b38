#include "util/json_member.h"

#include <fmt/format.h>

#include "util/error.h"

namespace norva::json {

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* find_text(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::string text(const nlohmann::json& object, std::string_view key) {
  const std::string* value = find_text(object, key);
  return value != nullptr ? *value : std::string();
}

std::optional<std::string> optional_text(const nlohmann::json& object, std::string_view key) {
  const std::string* value = find_text(object, key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

std::string required_text(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr) throw Error(fmt::format("missing field `{}`", key));
  if (!value->is_string()) throw Error(fmt::format("invalid type for `{}`: expected a string", key));
  return value->get<std::string>();
}

}  // namespace norva::json
