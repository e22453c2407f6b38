#include "agent/llm/record_reader.h"

#include <fmt/format.h>

#include "util/error.h"

namespace norva::llm::record {

std::string describe_type(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "floating point";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

void require_object(const nlohmann::json& value, std::string_view record) {
  if (!value.is_object()) {
    throw Error(fmt::format("invalid type: {}, expected {}", describe_type(value), record));
  }
}

const nlohmann::json& required(const nlohmann::json& object, std::string_view record, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) throw Error(fmt::format("{}: missing field `{}`", record, key));
  return *it;
}

const nlohmann::json* optional(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

void fail_type(const nlohmann::json& found, std::string_view record, std::string_view key,
               std::string_view expected) {
  throw Error(fmt::format("{}: invalid type for `{}`: {}, expected {}", record, key, describe_type(found), expected));
}

void fail_length(std::size_t got, std::string_view record, std::size_t expected) {
  throw Error(fmt::format("invalid length {}, expected {} with {} elements", got, record, expected));
}

std::string as_string(const nlohmann::json& value, std::string_view record, std::string_view key) {
  if (!value.is_string()) fail_type(value, record, key, "a string");
  return value.get<std::string>();
}

bool as_bool(const nlohmann::json& value, std::string_view record, std::string_view key) {
  if (!value.is_boolean()) fail_type(value, record, key, "a boolean");
  return value.get<bool>();
}

double as_double(const nlohmann::json& value, std::string_view record, std::string_view key) {
  if (!value.is_number()) fail_type(value, record, key, "f64");
  return value.get<double>();
}

std::uint64_t as_u64(const nlohmann::json& value, std::string_view record, std::string_view key) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    throw Error(fmt::format("{}: invalid value for `{}`: integer `{}`, expected u64", record, key, v));
  }
  fail_type(value, record, key, "u64");
}

}  // namespace norva::llm::record
