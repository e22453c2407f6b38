#include "agent/runs/utf8_text.h"

#include "util/unicode.h"

namespace norva::agent::utf8 {
namespace {

struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = false;
};

// Decodes the character at `pos`; an invalid or truncated sequence yields one
// invalid byte so that callers always advance.
Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (pos + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length, true};
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += decode_at(text, pos).length) ++count;
  return count;
}

std::size_t prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < n && pos < text.size(); ++taken) {
    pos += decode_at(text, pos).length;
  }
  return pos;
}

std::string_view take_chars(std::string_view text, std::size_t n) {
  return text.substr(0, prefix_bytes(text, n));
}

std::string_view trim(std::string_view text) { return unicode::trim_white_space(text); }

std::string_view trim_end(std::string_view text) { return unicode::trim_end_white_space(text); }

bool is_valid(std::string_view text) { return unicode::is_valid_utf8(text); }

std::string to_valid_lossy(std::string_view text) { return unicode::to_valid_utf8(text); }

}  // namespace norva::agent::utf8
