#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

// The summary fields of one tool call that both its trace span and its
// tool-call event carry. The raw input and output reach neither.
namespace norva::telemetry {

// True exactly for the search-like tools whose results are summarised.
bool is_query_tool(std::string_view name);

// For an object input: query_len, query_text_enabled and (when allowed) the
// redacted query_text of a non-blank "query" text member; a "metadata" object
// with a length, count or value for every other first-level member. Anything
// else gives an empty object.
nlohmann::json tool_args_for_trace(const nlohmann::json& input, bool query_text_allowed);

// For a query tool: the summary of the first text block of the result whose
// trimmed text starts with '{' or '[' and parses; otherwise an empty object.
nlohmann::json tool_result_text_for_trace(std::string_view name, const nlohmann::json& result);

// tool_args_for_trace of the input, or, when its compact text is longer than
// `max_chars`, that text cut with an ellipsis as a JSON string.
nlohmann::json attribute_value_text(const nlohmann::json& input, std::size_t max_chars, bool query_text_allowed);

}  // namespace norva::telemetry
