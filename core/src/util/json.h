#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norva::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct ParseOptions {
  // Objects that name one key twice are refused: two readers of the same
  // document could otherwise disagree about which value counts.
  bool refuse_duplicate_keys = true;
  // Deeper nesting is refused before it can exhaust the stack of a later
  // recursive walk over the value.
  std::size_t max_depth = 128;
};

// Parses JSON that comes from outside the process (pages, model replies, files,
// the network). Throws Error "invalid JSON: ..." on malformed text, a
// duplicate key, or nesting deeper than the limit.
Json parse_strict(std::string_view text, const ParseOptions& options = {});
OrderedJson parse_strict_ordered(std::string_view text, const ParseOptions& options = {});

// Compact serialisation that never throws on invalid UTF-8 in strings (the
// bad bytes are replaced), for text that must be written whatever it holds.
std::string dump_lossy(const Json& value, int indent = -1);
std::string dump_lossy(const OrderedJson& value, int indent = -1);

}  // namespace norva::json
