#include "sites/kit/record_codec.h"

#include <limits>

namespace norva::sites::kit {

using Json = nlohmann::json;

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
      // The writer keeps a decimal point on whole values ("12.0").
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

Error invalid_json_type(const Json& value, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

Error invalid_json_value(const Json& value, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected));
}

std::string read_json_text(Json& value) {
  if (!value.is_string()) throw invalid_json_type(value, "a string");
  return std::move(value.get_ref<std::string&>());
}

void require_json_sequence(const Json& value) {
  if (!value.is_array()) throw invalid_json_type(value, "a sequence");
}

std::vector<std::string> read_json_text_list(Json& value) {
  require_json_sequence(value);
  std::vector<std::string> out;
  out.reserve(value.size());
  for (Json& element : value) out.push_back(read_json_text(element));
  return out;
}

bool read_json_bool(const Json& value) {
  if (!value.is_boolean()) throw invalid_json_type(value, "a boolean");
  return value.get<bool>();
}

std::int64_t read_json_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw invalid_json_value(value, "i64");
    }
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // A fraction or an exponent makes a floating point number even when whole.
  throw invalid_json_type(value, "i64");
}

std::uint64_t read_json_usize(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0) throw invalid_json_value(value, "usize");
    return static_cast<std::uint64_t>(n);
  }
  throw invalid_json_type(value, "usize");
}

}  // namespace norva::sites::kit
