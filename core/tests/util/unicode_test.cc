#include "util/unicode.h"

#include <gtest/gtest.h>

namespace norva::unicode {
namespace {

TEST(UnicodeTest, CharacterClassesCoverEveryScript) {
  const struct {
    char32_t c;
    bool letter, alphabetic, digit, numeric, white;
  } kCases[] = {
      {U'a', true, true, false, false, false},
      {U'中', true, true, false, false, false},
      {U'é', true, true, false, false, false},
      {U'7', false, false, true, true, false},
      {U'٧', false, false, true, true, false},      // Arabic-Indic seven
      {U'７', false, false, true, true, false},     // full-width seven
      {U'½', false, false, false, true, false},
      {U'Ⅻ', false, true, false, true, false},      // Roman numeral: alphabetic and numeric
      {U'\u093F', false, true, false, false, false},  // Devanagari vowel sign: alphabetic, not a letter
      {U'_', false, false, false, false, false},
      {U'-', false, false, false, false, false},
      {U'😀', false, false, false, false, false},
      {U' ', false, false, false, false, true},
      {U'\u00A0', false, false, false, false, true},
      {U'\u3000', false, false, false, false, true},
      {U'\u0085', false, false, false, false, true},
      {U'\u200B', false, false, false, false, false},  // zero-width space is not White_Space
      {U'\uFEFF', false, false, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(is_letter(c.c), c.letter);
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic);
    EXPECT_EQ(is_digit(c.c), c.digit);
    EXPECT_EQ(is_numeric(c.c), c.numeric);
    EXPECT_EQ(is_alphanumeric(c.c), c.alphabetic || c.numeric);
    EXPECT_EQ(is_white_space(c.c), c.white);
  }
}

TEST(UnicodeTest, InvalidBytesDecodeToOneReplacementPerMaximalPart) {
  const struct {
    const char* name;
    std::string bytes;
    std::u32string chars;
  } kCases[] = {
      {"valid mixed", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", U"aé中😀"},
      {"lone continuation", "a\x80z", U"a\uFFFDz"},
      {"truncated three-byte", "\xE4\xB8z", U"\uFFFDz"},
      {"truncated at end", "ab\xE4\xB8", U"ab\uFFFD"},
      {"overlong slash", "\xC0\xAF", U"\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"bad second byte", "\xE4z\xB8", U"\uFFFDz\uFFFD"},
      {"0xFF", "\xFF", U"\uFFFD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_utf8(c.bytes), c.chars);
    EXPECT_EQ(char_count(c.bytes), c.chars.size());
    EXPECT_EQ(to_valid_utf8(c.bytes), encode_utf8(c.chars));
    EXPECT_EQ(is_valid_utf8(c.bytes), std::string_view(c.name) == "valid mixed");
  }
  EXPECT_TRUE(is_valid_utf8("\xEF\xBF\xBD"));  // a real U+FFFD is valid
  EXPECT_EQ(encode_utf8(U"\U0010FFFF"), "\xF4\x8F\xBF\xBF");
  EXPECT_EQ(encode_utf8(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(UnicodeTest, TruncateNeverSplitsACharacter) {
  const std::string text = "a中😀b";
  EXPECT_EQ(truncate_chars(text, 0), "");
  EXPECT_EQ(truncate_chars(text, 1), "a");
  EXPECT_EQ(truncate_chars(text, 2), "a中");
  EXPECT_EQ(truncate_chars(text, 3), "a中😀");
  EXPECT_EQ(truncate_chars(text, 10), text);
  EXPECT_EQ(char_count(text), 4u);
  // A cut right after a truncated sequence keeps its bytes together.
  EXPECT_EQ(truncate_chars("\xE4\xB8z", 1), "\xE4\xB8");
}

TEST(UnicodeTest, TrimAndCollapseTakeUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("\u3000\u00A0 x y\u2029\t"), "x y");
  EXPECT_EQ(trim_white_space("\u200Bx\u200B"), "\u200Bx\u200B");
  EXPECT_EQ(trim_white_space(" \u2003 "), "");
  EXPECT_EQ(trim_start_white_space(" x "), "x ");
  EXPECT_EQ(trim_end_white_space(" x "), " x");
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
  EXPECT_EQ(collapse_white_space("  a \n\t b\u3000c "), "a b c");
  EXPECT_EQ(collapse_white_space(" \u00a0 "), "");
}

TEST(UnicodeTest, CaseMappingIsFullUnicode) {
  EXPECT_EQ(to_lower("ÀÉÎ ABC Ж"), "àéî abc ж");
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(to_lower("İ"), "i\u0307");   // one character to two
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(case_fold("Straße"), case_fold("STRASSE"));
  EXPECT_EQ(to_lower("a\xFF" "B"), "a\uFFFDb");
  EXPECT_EQ(to_lower(""), "");
  EXPECT_EQ(to_lower("😀X"), "😀x");
}

}  // namespace
}  // namespace norva::unicode
