#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Decoding of the cloud service's JSON replies: an object with the named
// members (others skipped, a repeated one refused) or an array holding them in
// declared order.
namespace norva::cloud::wire {

class Record {
 public:
  // Throws Error "error decoding response body: ..." for text that is not
  // JSON, not an object or array, or an array shorter than `fields`.
  Record(std::string_view body, std::string name, std::initializer_list<const char*> fields);

  // Required members; a missing one is "missing field `x`", another type is
  // "invalid type: ..., expected ..." (both as decoding errors).
  std::string string_field(const char* name) const;
  std::uint64_t u64_field(const char* name) const;
  std::int64_t i64_field(const char* name) const;
  const nlohmann::json& value_field(const char* name) const;
  // Absent or null: none.
  std::optional<std::string> optional_string_field(const char* name) const;

 private:
  [[noreturn]] void fail(const std::string& problem) const;
  const nlohmann::json* find(const char* name) const;

  std::string name_;
  std::map<std::string, nlohmann::json> members_;
};

}  // namespace norva::cloud::wire
