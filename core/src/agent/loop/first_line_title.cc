#include "agent/loop/first_line_title.h"

#include "agent/runs/utf8_text.h"

namespace norva::agent {
namespace {
constexpr std::size_t kMaxTitleChars = 60;
}  // namespace

std::string first_line_title(std::string_view text) {
  std::string_view line = utf8::trim(text);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = utf8::trim(line);
  if (utf8::char_count(line) <= kMaxTitleChars) return std::string(line);
  return std::string(utf8::take_chars(line, kMaxTitleChars)) + "\u2026";
}

}  // namespace norva::agent
