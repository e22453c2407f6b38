#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/error.h"

// Flat records of the page scripts, read and written through one table of
// fields per record: each row names the key, the member it fills and, where
// it matters, how it is written. A record is read from a JSON object by key,
// in the object's own (byte) order, so that the first wrong field in key
// order decides the error; unknown keys are skipped and absent ones keep the
// member's default. A JSON array is read by field position (the table's
// order), at most one element a field. Every failure is one Error whose
// message is a lead, a description of the offending value, ", expected " and
// the expected kind; it names neither key nor position:
//   invalid type: integer `12`, expected a string
//   invalid length 22, expected fewer elements in array
//   invalid type: null, expected struct TikTokVideo
namespace norva::sites::kit {

// "null", "boolean `true`", "integer `12`", "floating point `12.5`",
// "string \"text\"", "sequence" or "map".
std::string describe_json_value(const nlohmann::json& value);

Error invalid_json_type(const nlohmann::json& value, std::string_view expected);
Error invalid_json_value(const nlohmann::json& value, std::string_view expected);

// The field conversions; each throws the error of the table above with the
// expected kind in quotes.
std::string read_json_text(nlohmann::json& value);                    // "a string" (the text is moved out)
std::vector<std::string> read_json_text_list(nlohmann::json& value);  // "a sequence", then "a string"
bool read_json_bool(const nlohmann::json& value);                     // "a boolean"
std::int64_t read_json_i64(const nlohmann::json& value);              // "i64"
std::uint64_t read_json_usize(const nlohmann::json& value);           // "usize"
// Throws "a sequence" unless `value` is an array.
void require_json_sequence(const nlohmann::json& value);

// A member that holds a list of records of another table. `item_name` is the
// record name the items' errors use; empty: the enclosing record's.
template <class Record>
struct RecordList {
  std::string_view item_name;
  void (*read)(Record& record, nlohmann::json& value, std::string_view item_name);
  nlohmann::json (*write)(const Record& record);
};

// What a field fills, and so how its value reads: a string, a list of
// strings, a boolean, a signed or unsigned whole number, any JSON value kept
// as sent, or a list of records.
template <class Record>
using FieldMember =
    std::variant<std::string Record::*, std::vector<std::string> Record::*, bool Record::*, std::int64_t Record::*,
                 std::uint64_t Record::*, nlohmann::json Record::*, RecordList<Record>>;

enum class Written : std::uint8_t {
  kAlways,       // every record carries the key
  kUnlessEmpty,  // a text field leaves out an empty text
};

template <class Record>
struct Field {
  std::string_view key;
  FieldMember<Record> member;
  Written written = Written::kAlways;
};

template <class Record>
using FieldTable = std::span<const Field<Record>>;

namespace detail {

template <class Member>
struct ListMember;
template <class Record, class Item>
struct ListMember<std::vector<Item> Record::*> {
  using RecordType = Record;
  using ItemType = Item;
};

template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

}  // namespace detail

template <class Record>
Record read_record(nlohmann::json value, std::string_view record_name, FieldTable<Record> fields);

// Reads a sequence of records, each with `record_name`; the first that fails
// fails the list.
template <class Record>
std::vector<Record> read_record_list(nlohmann::json& value, std::string_view record_name, FieldTable<Record> fields) {
  require_json_sequence(value);
  std::vector<Record> out;
  out.reserve(value.size());
  for (nlohmann::json& element : value) out.push_back(read_record<Record>(std::move(element), record_name, fields));
  return out;
}

template <class Record>
nlohmann::json write_record(const Record& record, FieldTable<Record> fields);

template <class Record>
nlohmann::json write_record_list(const std::vector<Record>& records, FieldTable<Record> fields) {
  nlohmann::json out = nlohmann::json::array();
  for (const Record& record : records) out.push_back(write_record(record, fields));
  return out;
}

// The table row value of a list member: `Member` is a std::vector<Item>
// member, `ItemFields` a function giving Item's table (a function, so that a
// record may hold a list of its own kind).
template <auto Member, auto ItemFields>
constexpr RecordList<typename detail::ListMember<decltype(Member)>::RecordType> records(
    std::string_view item_name = {}) {
  using Record = typename detail::ListMember<decltype(Member)>::RecordType;
  using Item = typename detail::ListMember<decltype(Member)>::ItemType;
  return {item_name,
          [](Record& record, nlohmann::json& value, std::string_view name) {
            record.*Member = read_record_list<Item>(value, name, ItemFields());
          },
          [](const Record& record) { return write_record_list<Item>(record.*Member, ItemFields()); }};
}

template <class Record>
Record read_record(nlohmann::json value, std::string_view record_name, FieldTable<Record> fields) {
  Record record{};
  const auto read_field = [&](const Field<Record>& field, nlohmann::json& v) {
    std::visit(detail::Overloaded{
                   [&](std::string Record::*m) { record.*m = read_json_text(v); },
                   [&](std::vector<std::string> Record::*m) { record.*m = read_json_text_list(v); },
                   [&](bool Record::*m) { record.*m = read_json_bool(v); },
                   [&](std::int64_t Record::*m) { record.*m = read_json_i64(v); },
                   [&](std::uint64_t Record::*m) { record.*m = read_json_usize(v); },
                   [&](nlohmann::json Record::*m) { record.*m = std::move(v); },
                   [&](const RecordList<Record>& list) {
                     list.read(record, v, list.item_name.empty() ? record_name : list.item_name);
                   },
               },
               field.member);
  };
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      for (const Field<Record>& field : fields) {
        if (field.key == key) {
          read_field(field, member);
          break;
        }
      }
    }
  } else if (value.is_array()) {
    if (value.size() > fields.size()) {
      throw Error(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    for (std::size_t index = 0; index < value.size(); ++index) read_field(fields[index], value[index]);
  } else {
    throw invalid_json_type(value, fmt::format("struct {}", record_name));
  }
  return record;
}

template <class Record>
nlohmann::json write_record(const Record& record, FieldTable<Record> fields) {
  nlohmann::json out = nlohmann::json::object();
  for (const Field<Record>& field : fields) {
    const std::string key(field.key);
    std::visit(detail::Overloaded{
                   [&](std::string Record::*m) {
                     if (field.written == Written::kAlways || !(record.*m).empty()) out[key] = record.*m;
                   },
                   [&](std::vector<std::string> Record::*m) { out[key] = record.*m; },
                   [&](bool Record::*m) { out[key] = record.*m; },
                   [&](std::int64_t Record::*m) { out[key] = record.*m; },
                   [&](std::uint64_t Record::*m) { out[key] = record.*m; },
                   [&](nlohmann::json Record::*m) { out[key] = record.*m; },
                   [&](const RecordList<Record>& list) { out[key] = list.write(record); },
               },
               field.member);
  }
  return out;
}

}  // namespace norva::sites::kit
