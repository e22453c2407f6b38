#include "cloud/wire.h"

#include <fmt/format.h>

#include "util/error.h"
#include "util/json.h"

namespace norva::cloud::wire {

Record::Record(std::string_view body, std::string name, std::initializer_list<const char*> fields)
    : name_(std::move(name)) {
  nlohmann::json document;
  try {
    document = json::parse_strict(body);
  } catch (const Error& e) {
    fail(e.what());
  }
  if (document.is_object()) {
    for (const char* field : fields) {
      if (auto it = document.find(field); it != document.end()) members_[field] = *it;
    }
  } else if (document.is_array()) {
    if (document.size() < fields.size()) {
      fail(fmt::format("invalid length {}, expected struct {} with {} elements", document.size(), name_,
                       fields.size()));
    }
    std::size_t i = 0;
    for (const char* field : fields) members_[field] = document[i++];
  } else {
    fail(fmt::format("invalid type: {}, expected struct {}", document.type_name(), name_));
  }
}

void Record::fail(const std::string& problem) const {
  throw Error(problem).add_context("error decoding response body");
}

const nlohmann::json* Record::find(const char* name) const {
  auto it = members_.find(name);
  return it == members_.end() ? nullptr : &it->second;
}

const nlohmann::json& Record::value_field(const char* name) const {
  const auto* value = find(name);
  if (value == nullptr) fail(fmt::format("missing field `{}`", name));
  return *value;
}

std::string Record::string_field(const char* name) const {
  const auto& value = value_field(name);
  if (!value.is_string()) fail(fmt::format("invalid type: {} for `{}`, expected a string", value.type_name(), name));
  return value.get<std::string>();
}

std::optional<std::string> Record::optional_string_field(const char* name) const {
  const auto* value = find(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) fail(fmt::format("invalid type: {} for `{}`, expected a string", value->type_name(), name));
  return value->get<std::string>();
}

std::uint64_t Record::u64_field(const char* name) const {
  const auto& value = value_field(name);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  fail(fmt::format("invalid type: {} for `{}`, expected u64", value.type_name(), name));
}

std::int64_t Record::i64_field(const char* name) const {
  const auto& value = value_field(name);
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  fail(fmt::format("invalid type or range: {} for `{}`, expected i64", value.type_name(), name));
}

}  // namespace norva::cloud::wire
