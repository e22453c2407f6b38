#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Unicode character classes and UTF-8 text helpers (ICU underneath). Texts are
// UTF-8; invalid bytes never throw: decoding turns each maximal invalid
// sequence into U+FFFD, as browsers and most decoders do.
namespace norva::unicode {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// General category L (Lu, Ll, Lt, Lm, Lo).
bool is_letter(char32_t c);
// The Alphabetic property: letters plus letter-like marks and numbers
// (e.g. Devanagari vowel signs, Roman numerals).
bool is_alphabetic(char32_t c);
// Decimal digits of any script (general category Nd): '7', '٧', '７'.
bool is_digit(char32_t c);
// Any number (Nd, Nl, No): also '½', 'Ⅻ', '²'.
bool is_numeric(char32_t c);
// "A letter or digit of any script": is_alphabetic or is_numeric.
bool is_alphanumeric(char32_t c);
// The White_Space property: ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Decodes the character starting at `pos` and advances `pos` past it; an
// invalid sequence gives U+FFFD and advances past its maximal invalid part.
// Precondition: pos < text.size().
char32_t decode_next(std::string_view text, std::size_t& pos);

// The words of `text` (runs without White_Space) joined by one space each;
// no white space at either end.
std::string collapse_white_space(std::string_view text);

std::u32string decode_utf8(std::string_view text);
// Surrogates and values above U+10FFFF are written as U+FFFD.
std::string encode_utf8(std::u32string_view chars);
void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view text);
// The text with every invalid sequence replaced by U+FFFD (unchanged when valid).
std::string to_valid_utf8(std::string_view text);

// Number of characters; each invalid sequence counts as one, as decoding does.
std::size_t char_count(std::string_view text);
// The longest prefix of at most `max_chars` characters; never cuts inside a
// multi-byte sequence.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);
// The first `max_chars` characters, followed by "…" (U+2026) when the text was
// longer; a text of exactly `max_chars` characters comes back unchanged.
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars);

// Removes White_Space characters from both ends.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);

// Full Unicode lower-casing (language-neutral, including final-sigma and
// one-to-many mappings such as 'İ' → "i̇"). Invalid bytes become U+FFFD.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Full case folding, for caseless comparison ("Straße" and "STRASSE" fold alike).
std::string case_fold(std::string_view text);

}  // namespace norva::unicode
