// The site command line's printers for the terminal: a result value through
// terminal_json (compact and indented), and words of a command line through
// terminal_line and terminal_lines. The first byte chooses: even, the rest is
// JSON text (inputs the strict parser refuses are skipped); odd, the rest is one
// string, as a value and as a word.
//
// Invariants: nothing printed holds a raw C0 control but the line feed (none
// at all in compact JSON and in a terminal line), nor DEL, a C1 control or a
// bidirectional control, and it is valid UTF-8; the JSON parses back to the
// value (with broken UTF-8 of the input replaced, as the printer does);
// terminal_lines keeps the line feeds and changes nothing else of a line
// but what terminal_line changes.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/site_cli.h"
#include "fuzz_support.h"
#include "util/error.h"
#include "util/json.h"
#include "util/unicode.h"

namespace {

using nlohmann::json;
using norva::app::cli::terminal_json;
using norva::app::cli::terminal_line;
using norva::app::cli::terminal_lines;

// The first raw terminal control in `text`, or nothing.
std::optional<std::size_t> raw_control(std::string_view text, bool line_feeds_allowed) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t code = norva::unicode::decode_next(text, at);
    const bool c0 = code < 0x20 && !(line_feeds_allowed && code == '\n');
    const bool c1_or_del = code >= 0x7f && code <= 0x9f;
    const bool bidi = code == 0x061c || code == 0x200e || code == 0x200f || (code >= 0x202a && code <= 0x202e) ||
                      (code >= 0x2066 && code <= 0x2069);
    if (c0 || c1_or_del || bidi) return start;
  }
  return std::nullopt;
}

void check_printed_json(const json& value) {
  // What the printer stands for: the value with broken UTF-8 replaced.
  const json expected = json::parse(norva::json::dump_lossy(value));
  for (const int indent : {-1, 2}) {
    const std::string printed = terminal_json(value, indent);
    NORVA_FUZZ_CHECK(norva::unicode::is_valid_utf8(printed), printed);
    NORVA_FUZZ_CHECK(!raw_control(printed, indent >= 0), printed);
    NORVA_FUZZ_CHECK(json::parse(printed) == expected, printed);
  }
}

void check_word(std::string_view word) {
  const std::string line = terminal_line(word);
  NORVA_FUZZ_CHECK(norva::unicode::is_valid_utf8(line), line);
  NORVA_FUZZ_CHECK(!raw_control(line, false), line);
  const std::string lines = terminal_lines(word);
  NORVA_FUZZ_CHECK(!raw_control(lines, true), lines);
  std::string rebuilt;
  for (std::size_t start = 0;;) {
    const std::size_t end = word.find('\n', start);
    rebuilt += terminal_line(word.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    rebuilt += '\n';
    start = end + 1;
  }
  NORVA_FUZZ_CHECK(lines == rebuilt, lines);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, rest] = norva::fuzz::select(data, size);
  if (selector % 2 == 0) {
    json value;
    try {
      value = norva::json::parse_strict(rest);  // as the tools' results are bounded in depth
    } catch (const norva::Error&) {
      return 0;
    }
    check_printed_json(value);
    return 0;
  }
  check_printed_json(json{{"data", std::string(rest)}, {std::string(rest), 1}});
  check_word(rest);
  return 0;
}
