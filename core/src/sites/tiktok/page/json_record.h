#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/error.h"

// Reading and writing the flat records the video sites' page scripts return.
// A record is read from a JSON object by key (in the object's own key order,
// so that the first wrong entry in byte order decides the error; unknown keys
// are skipped) or from a JSON array by field position. Every failure is one
// Error whose message is a lead, a description of the offending value,
// ", expected " and the expected kind, and names neither key nor position:
//   invalid type: integer `12`, expected a string
//   invalid length 22, expected fewer elements in array
namespace norva::sites::tiktok {

// "null", "boolean `true`", "integer `12`", "floating point `12.5`",
// "string \"text\"", "sequence" or "map".
std::string describe_json_value(const nlohmann::json& value);

Error invalid_json_type(const nlohmann::json& value, std::string_view expected);
Error invalid_json_value(const nlohmann::json& value, std::string_view expected);

// Field conversions; each throws the error of the table above.
std::string read_json_text(nlohmann::json& value);                  // "a string"
std::vector<std::string> read_json_text_list(nlohmann::json& value);  // "a sequence", then "a string"
bool read_json_bool(const nlohmann::json& value);                   // "a boolean"
std::int64_t read_json_i64(const nlohmann::json& value);            // "i64"
std::uint64_t read_json_usize(const nlohmann::json& value);         // "usize"
// Throws "a sequence" unless `value` is an array.
void require_json_sequence(const nlohmann::json& value);

// Reads `value` into a default record: by key when it is an object, by
// position when it is an array of at most `keys.size()` elements. `read`
// stores the value of field `index`. Anything else fails with invalid type
// and "struct <record_name>".
template <class Record, class ReadField>
Record read_json_record(nlohmann::json value, std::string_view record_name, std::span<const std::string_view> keys,
                        ReadField&& read) {
  Record record{};
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      for (std::size_t index = 0; index < keys.size(); ++index) {
        if (keys[index] == key) {
          read(record, index, member);
          break;
        }
      }
    }
  } else if (value.is_array()) {
    if (value.size() > keys.size()) {
      throw Error(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    for (std::size_t index = 0; index < value.size(); ++index) read(record, index, value[index]);
  } else {
    throw invalid_json_type(value, fmt::format("struct {}", record_name));
  }
  return record;
}

}  // namespace norva::sites::tiktok
