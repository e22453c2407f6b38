#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Character-level helpers for the agent's text limits. Limits count Unicode
// scalar values and every cut keeps whole characters, so a multi-byte
// character is never split. A byte that is not part of valid UTF-8 counts as
// one character of its own.
namespace norva::agent::utf8 {

// Number of characters in the text.
std::size_t char_count(std::string_view text);

// Byte length of the first `n` characters (the whole text when shorter).
std::size_t prefix_bytes(std::string_view text, std::size_t n);

// The first `n` characters.
std::string_view take_chars(std::string_view text, std::size_t n);

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

bool is_valid(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD.
std::string to_valid_lossy(std::string_view text);

}  // namespace norva::agent::utf8
