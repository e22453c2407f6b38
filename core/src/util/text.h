#pragma once

#include <string>
#include <string_view>
#include <vector>

// Small ASCII string helpers shared by every layer. Unicode-aware versions
// (white space of any script, case folding) are in util/unicode.h.
namespace norva::text {

// Only 'A'..'Z' change; every other byte, UTF-8 included, is kept.
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);

bool is_ascii_space(char c);
// Removes ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view trim_ascii(std::string_view s);

bool equals_ignore_case(std::string_view a, std::string_view b);
bool starts_with_ignore_case(std::string_view s, std::string_view prefix);
bool ends_with_ignore_case(std::string_view s, std::string_view suffix);
bool contains_ignore_case(std::string_view haystack, std::string_view needle);

// Splits at every occurrence of the separator; empty pieces are kept, so
// split("a,,b", ",") is {"a", "", "b"} and split("", ",") is {""}.
// An empty separator gives the whole text as one piece.
std::vector<std::string> split(std::string_view s, std::string_view separator);

std::string join(const std::vector<std::string>& parts, std::string_view separator);

// Replaces every non-overlapping occurrence, left to right. An empty `from`
// leaves the text unchanged.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace norva::text
