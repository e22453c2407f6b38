#include "artifact_tool/xlsx_reader.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "util/error.h"

namespace norva::artifact_tool {

namespace {

std::string read_attribute(const XmlStreamReader::Attributes& attributes, std::string_view wanted) {
  for (const auto& [key, value] : attributes) {
    if (local_name(key) == wanted) return std::string(value);
  }
  return {};
}

bool has_attribute(const XmlStreamReader::Attributes& attributes, std::string_view wanted) {
  for (const auto& [key, value] : attributes) {
    if (local_name(key) == wanted) return true;
  }
  return false;
}

void read_part(const ZipPackage& package, const std::string& part, const XmlStreamReader::Handler& handler,
               const std::stop_token& stop) {
  const auto index = package.find(part);
  if (!index) throw Error(fmt::format("missing part {}", part));
  auto stream = package.open_entry(*index);
  XmlStreamReader::read(stream, handler, stop);
}

// Appends text up to the bound of one cell's text.
void append_bounded(std::string& to, std::string_view text) {
  const std::size_t room = XlsxWorkbook::kMaxStringBytes - std::min(to.size(), XlsxWorkbook::kMaxStringBytes);
  to.append(text.substr(0, room));
}

bool is_true(std::string_view value) { return value == "1" || value == "true"; }

// A relationship target as a package part name: relative to xl/ unless it
// starts at the package root; "." and ".." steps resolved.
std::string resolve_target(std::string_view target) {
  std::string joined = target.starts_with('/') ? std::string(target.substr(1)) : "xl/" + std::string(target);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    const auto slash = joined.find('/', start);
    const std::string piece = joined.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& piece : parts) out += (out.empty() ? "" : "/") + piece;
  return out;
}

// The namespace an element's name is in: its own declarations first, then
// the root's (the only other place workbooks declare them).
std::string namespace_of(std::string_view name, const XmlStreamReader::Attributes& attributes,
                         const std::map<std::string, std::string, std::less<>>& root) {
  const auto colon = name.find(':');
  const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
  const std::string declaration = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  for (const auto& [key, value] : attributes) {
    if (key == declaration) return std::string(value);
  }
  const auto found = root.find(prefix);
  return found != root.end() ? found->second : std::string();
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A cell's stored number. The schema's double collapses white space around
// the value and allows one leading plus sign, which writers do emit
// (" 41", "\n45000.5", "+3").
std::optional<double> parse_double(std::string_view text) {
  while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;  // one sign at most
  }
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 code unit of an "_xHHHH_" escape at `at`, if one is there.
std::optional<char16_t> escape_at(std::string_view text, std::size_t at) {
  if (at + 7 > text.size() || text[at] != '_' || (text[at + 1] != 'x' && text[at + 1] != 'X') || text[at + 6] != '_') {
    return std::nullopt;
  }
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<char16_t>(unit);
}

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Reads a shared-string table. Before each item, `take(index)` says whether
// its text is wanted, or (nothing) that reading ends; `kept(index, text)`
// receives each wanted item's text and says whether reading goes on.
void read_shared_strings(const ZipPackage& package, const std::string& part, const std::stop_token& stop,
                         const std::function<std::optional<bool>(std::uint64_t)>& take,
                         const std::function<bool(std::uint64_t, std::string)>& kept) {
  std::uint64_t index = 0;
  std::string current;
  bool in_item = false, in_text = false;
  int phonetic_depth = 0;
  XmlStreamReader::Handler strings;
  strings.on_start = [&](std::string_view name, const XmlStreamReader::Attributes&) {
    const auto local = local_name(name);
    if (local == "si") {
      const auto wanted = take(index);
      if (!wanted) return false;
      in_item = *wanted;
      current.clear();
    } else if (local == "rPh") {
      ++phonetic_depth;
    } else if (local == "t" && in_item && phonetic_depth == 0) {
      in_text = true;
    }
    return true;
  };
  strings.on_end = [&](std::string_view name) {
    const auto local = local_name(name);
    if (local == "si") {
      bool more = true;
      if (in_item) more = kept(index, decode_xstring(current));
      current.clear();
      in_item = false;
      ++index;
      return more;
    }
    if (local == "rPh") {
      --phonetic_depth;
    } else if (local == "t") {
      in_text = false;
    }
    return true;
  };
  strings.on_text = [&](std::string_view text) {
    if (in_text) append_bounded(current, text);
  };
  read_part(package, part, strings, stop);
}

// A formula's text as spreadsheet programs show it: without the prefixes
// writers put before newer functions and their parameters ("_xlfn.",
// "_xlfn._xlws.", "_xlpm."), outside string literals and quoted sheet names.
std::string shown_formula(std::string_view formula) {
  if (formula.find("_xl") == std::string_view::npos) return std::string(formula);
  constexpr std::string_view kPrefixes[] = {"_xlfn.", "_xlws.", "_xlpm."};
  const auto is_name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
  };
  std::string out;
  out.reserve(formula.size());
  char quote = 0;
  for (std::size_t at = 0; at < formula.size();) {
    const char c = formula[at];
    if (quote != 0) {
      out += c;
      ++at;
      if (c == quote) {
        // A doubled quote stands for itself and keeps the literal open.
        if (at < formula.size() && formula[at] == quote) {
          out += quote;
          ++at;
        } else {
          quote = 0;
        }
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      out += c;
      ++at;
      continue;
    }
    bool stripped = false;
    if (c == '_' && (out.empty() || !is_name_char(out.back()))) {
      for (const auto prefix : kPrefixes) {
        if (formula.size() - at >= prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), formula.begin() + static_cast<std::ptrdiff_t>(at),
                       [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
          at += prefix.size();
          stripped = true;
          break;
        }
      }
    }
    if (stripped) continue;
    out += c;
    ++at;
  }
  return out;
}

// What the workbook's tables (sheets, relationships, formats, styles) keep,
// in bytes with an allowance for each entry's own cost.
class TableBytes {
 public:
  void add(std::size_t bytes) {
    kept_ += bytes + 64;
    if (kept_ > XlsxWorkbook::kMaxTableBytes) {
      throw TooLargeToPreview(fmt::format("workbook tables past {} MB", XlsxWorkbook::kMaxTableBytes >> 20));
    }
  }

 private:
  std::size_t kept_ = 0;
};

// A range of cells: the cells of an array formula.
struct CellRange {
  std::uint32_t first_row = 0, first_column = 0, last_row = 0, last_column = 0;
  bool holds(std::uint32_t row, std::uint32_t column) const {
    return row >= first_row && row <= last_row && column >= first_column && column <= last_column;
  }
};

std::optional<CellRange> parse_range(std::string_view text) {
  const auto colon = text.find(':');
  const auto first = parse_cell_reference(text.substr(0, colon));
  const auto last = colon == std::string_view::npos ? first : parse_cell_reference(text.substr(colon + 1));
  if (!first || !last) return std::nullopt;
  return CellRange{std::min(first->first, last->first), std::min(first->second, last->second),
                   std::max(first->first, last->first), std::max(first->second, last->second)};
}

}  // namespace

std::string decode_xstring(std::string_view text) {
  if (text.find('_') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto unit = escape_at(text, at);
    if (!unit) {
      out += text[at++];
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      // A character beyond the basic plane is written as its two surrogates.
      const auto low = escape_at(text, at + 7);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(*unit) - 0xD800) << 10) + (*low - 0xDC00));
        at += 14;
        continue;
      }
    }
    if (*unit >= 0xD800 && *unit <= 0xDFFF) {
      // A lone surrogate is no character: the escape stays as written.
      out.append(text.substr(at, 7));
    } else {
      append_utf8(out, *unit);
    }
    at += 7;
  }
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell_reference(std::string_view reference) {
  std::size_t pos = 0;
  std::uint64_t column = 0;
  while (pos < reference.size() && reference[pos] == '$') ++pos;
  const std::size_t letters_start = pos;
  while (pos < reference.size() && std::isalpha(static_cast<unsigned char>(reference[pos]))) {
    column = column * 26 + static_cast<std::uint64_t>(std::toupper(static_cast<unsigned char>(reference[pos])) - 'A' + 1);
    if (column > 16384) return std::nullopt;
    ++pos;
  }
  if (pos == letters_start) return std::nullopt;
  if (pos < reference.size() && reference[pos] == '$') ++pos;
  std::uint64_t row = 0;
  const std::size_t digits_start = pos;
  while (pos < reference.size() && std::isdigit(static_cast<unsigned char>(reference[pos]))) {
    row = row * 10 + static_cast<std::uint64_t>(reference[pos] - '0');
    if (row > 1048576) return std::nullopt;
    ++pos;
  }
  if (pos == digits_start || pos != reference.size() || row == 0) return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(row - 1), static_cast<std::uint32_t>(column - 1));
}

std::uint8_t number_format_kind(int format_id, std::string_view code) {
  if (format_id == 46) return 2;
  if ((format_id >= 14 && format_id <= 22) || (format_id >= 27 && format_id <= 36) || format_id == 45 ||
      format_id == 47 || (format_id >= 50 && format_id <= 58)) {
    return 1;
  }
  if (code.empty()) return 0;
  bool date = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == ';') break;  // only the first section decides
    if (c == '"') {
      const auto close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      const auto close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      std::string inner(code.substr(i + 1, close - i - 1));
      for (char& ch : inner) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (!inner.empty() && inner.find_first_not_of(inner[0]) == std::string::npos &&
          (inner[0] == 'h' || inner[0] == 'm' || inner[0] == 's')) {
        return 2;
      }
      i = close;
    } else {
      const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == 'd' || lower == 'm' || lower == 'y' || lower == 'h' || lower == 's') date = true;
    }
  }
  return date ? 1 : 0;
}

std::optional<std::string> format_excel_date(double serial, bool date1904) {
  using namespace std::chrono;
  if (!std::isfinite(serial) || serial < 0 || serial >= 2958466.0) return std::nullopt;
  auto days = static_cast<std::int64_t>(std::floor(serial));
  auto ms = static_cast<std::int64_t>(std::llround((serial - static_cast<double>(days)) * 86'400'000.0));
  if (ms >= 86'400'000) {
    ++days;
    ms -= 86'400'000;
  }
  int year = 0;
  unsigned month = 0, day = 0;
  if (!date1904 && days == 60) {
    year = 1900, month = 2, day = 29;  // the 1900 system's leap day that never was
  } else {
    const sys_days base = date1904 ? sys_days(1904y / January / 1)
                                   : (days < 60 ? sys_days(1899y / December / 31) : sys_days(1899y / December / 30));
    const year_month_day ymd(base + std::chrono::days(days));
    year = static_cast<int>(ymd.year());
    month = static_cast<unsigned>(ymd.month());
    day = static_cast<unsigned>(ymd.day());
  }
  std::string text = fmt::format("{:04}-{:02}-{:02}", year, month, day);
  if (ms == 0) return text;
  const auto hours = ms / 3'600'000, minutes = ms / 60'000 % 60, seconds = ms / 1000 % 60, millis = ms % 1000;
  text += fmt::format(" {:02}:{:02}:{:02}", hours, minutes, seconds);
  if (millis != 0) text += fmt::format(".{:03}", millis);
  return text;
}

std::string format_excel_number(double value) {
  if (!std::isfinite(value)) return fmt::format("{}", value);
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  char buffer[512];
  const auto format = std::fabs(value) >= kExactIntegers ? std::chars_format::scientific : std::chars_format::fixed;
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

bool XlsxWorkbook::is_worksheet(const std::string& sheet) const {
  const auto position = std::find(sheet_names_.begin(), sheet_names_.end(), sheet);
  return position != sheet_names_.end() && sheet_cells_[static_cast<std::size_t>(position - sheet_names_.begin())];
}

XlsxWorkbook XlsxWorkbook::open(ZipPackage opened, std::stop_token stop) {
  XlsxWorkbook workbook(std::move(opened), std::move(stop));
  const ZipPackage& package = workbook.package_;
  const auto read = [&](const std::string& part, const XmlStreamReader::Handler& handler) {
    read_part(package, part, handler, workbook.stop_);
  };

  TableBytes tables;
  std::vector<std::string> relation_ids;
  // The date system is the main workbookPr's, the child of the root: Excel
  // for Mac writes a second workbookPr of another namespace in the
  // extension list, without date1904, which must not reset it.
  std::size_t depth = 0;
  std::map<std::string, std::string, std::less<>> root_namespaces;
  std::string root_namespace;
  XmlStreamReader::Handler book;
  book.on_start = [&](std::string_view name, const XmlStreamReader::Attributes& attributes) {
    ++depth;
    const auto local = local_name(name);
    if (depth == 1) {
      for (const auto& [key, value] : attributes) {
        if (key == "xmlns") root_namespaces[""] = value;
        if (key.starts_with("xmlns:")) root_namespaces[std::string(key.substr(6))] = value;
      }
      root_namespace = namespace_of(name, attributes, root_namespaces);
    } else if (depth == 2 && local == "workbookPr" &&
               namespace_of(name, attributes, root_namespaces) == root_namespace) {
      workbook.date1904_ = is_true(read_attribute(attributes, "date1904"));
    } else if (depth == 2 && local == "calcPr") {
      // Writers that cannot calculate (xlsxwriter, openpyxl) store no value
      // or a placeholder 0, and ask for a recalculation on opening.
      workbook.full_calc_on_load_ = is_true(read_attribute(attributes, "fullCalcOnLoad"));
    } else if (local == "sheet") {
      workbook.sheet_names_.push_back(read_attribute(attributes, "name"));
      relation_ids.push_back(read_attribute(attributes, "id"));
      // The name, the id and the part the sheet resolves to.
      tables.add(2 * workbook.sheet_names_.back().size() + 2 * relation_ids.back().size());
    }
    return true;
  };
  book.on_end = [&](std::string_view) {
    --depth;
    return true;
  };
  read("xl/workbook.xml", book);

  struct Relationship {
    std::string target;
    bool cells = true;  // a chart or dialog sheet holds no cell data
  };
  std::map<std::string, Relationship> targets;
  std::string shared_strings_part, styles_part;
  if (package.find("xl/_rels/workbook.xml.rels")) {
    XmlStreamReader::Handler rels;
    rels.on_start = [&](std::string_view name, const XmlStreamReader::Attributes& attributes) {
      if (local_name(name) != "Relationship") return true;
      const auto type = read_attribute(attributes, "Type");
      const auto target = resolve_target(read_attribute(attributes, "Target"));
      const bool cells = !ends_with(type, "/chartsheet") && !ends_with(type, "/dialogsheet");
      auto id = read_attribute(attributes, "Id");
      tables.add(id.size() + target.size());
      targets[std::move(id)] = {target, cells};
      if (ends_with(type, "/sharedStrings")) shared_strings_part = target;
      if (ends_with(type, "/styles")) styles_part = target;
      return true;
    };
    read("xl/_rels/workbook.xml.rels", rels);
  }
  for (std::size_t i = 0; i < relation_ids.size(); ++i) {
    const auto found = targets.find(relation_ids[i]);
    workbook.sheet_parts_.push_back(found != targets.end() ? found->second.target
                                                           : fmt::format("xl/worksheets/sheet{}.xml", i + 1));
    workbook.sheet_cells_.push_back(found == targets.end() || found->second.cells);
  }
  // A relationship to a part that is not in the package leaves that table
  // empty: writers list the shared strings even when no cell uses one, and a
  // cell that does use one fails on its own.
  if (!package.find(shared_strings_part)) shared_strings_part.clear();
  if (!package.find(styles_part)) styles_part.clear();
  if (shared_strings_part.empty() && package.find("xl/sharedStrings.xml")) shared_strings_part = "xl/sharedStrings.xml";
  if (styles_part.empty() && package.find("xl/styles.xml")) styles_part = "xl/styles.xml";

  if (!shared_strings_part.empty()) {
    std::size_t kept_bytes = 0;
    read_shared_strings(
        package, shared_strings_part, workbook.stop_,
        [&](std::uint64_t) -> std::optional<bool> {
          if (workbook.shared_strings_.size() >= kMaxSharedStrings || kept_bytes >= kMaxSharedStringBytes) {
            workbook.shared_strings_cut_ = true;
            return std::nullopt;
          }
          return true;
        },
        [&](std::uint64_t, std::string text) {
          kept_bytes += text.size();
          workbook.shared_strings_.push_back(std::move(text));
          return true;
        });
    workbook.shared_strings_part_ = shared_strings_part;
  }

  if (!styles_part.empty()) {
    std::map<int, std::string> codes;
    bool in_cell_formats = false;
    XmlStreamReader::Handler styles;
    styles.on_start = [&](std::string_view name, const XmlStreamReader::Attributes& attributes) {
      const auto local = local_name(name);
      if (local == "numFmt") {
        auto code = read_attribute(attributes, "formatCode");
        tables.add(code.size());
        codes[std::atoi(read_attribute(attributes, "numFmtId").c_str())] = std::move(code);
      } else if (local == "cellXfs") {
        in_cell_formats = true;
      } else if (local == "xf" && in_cell_formats) {
        const int id = std::atoi(read_attribute(attributes, "numFmtId").c_str());
        const auto code = codes.find(id);
        tables.add(0);
        workbook.style_kinds_.push_back(number_format_kind(id, code != codes.end() ? code->second : ""));
      }
      return true;
    };
    styles.on_end = [&](std::string_view name) {
      if (local_name(name) == "cellXfs") in_cell_formats = false;
      return true;
    };
    read(styles_part, styles);
  }
  return workbook;
}

void XlsxWorkbook::keep_shared_strings(std::vector<std::uint64_t> indexes) {
  if (shared_strings_part_.empty()) return;
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  std::erase_if(indexes, [&](std::uint64_t index) { return index < shared_strings_.size() || later_strings_.contains(index); });
  if (indexes.empty()) return;
  std::size_t kept_bytes = 0;
  for (const auto& [index, text] : later_strings_) kept_bytes += text.size();
  auto wanted = indexes.begin();
  read_shared_strings(
      package_, shared_strings_part_, stop_,
      [&](std::uint64_t index) -> std::optional<bool> { return *wanted == index; },
      [&](std::uint64_t index, std::string text) {
        kept_bytes += text.size();
        later_strings_.emplace(index, std::move(text));
        ++wanted;
        // Past the last string wanted, or past what may be kept: the rest of
        // the table is not read.
        return wanted != indexes.end() && later_strings_.size() < kMaxSharedStrings && kept_bytes < kMaxSharedStringBytes;
      });
}

void XlsxWorkbook::read_cells(const std::string& sheet,
                              const std::function<void(const SheetDimension&)>& on_dimension,
                              const std::function<bool(const SheetCell&)>& on_cell) const {
  const auto position = std::find(sheet_names_.begin(), sheet_names_.end(), sheet);
  if (position == sheet_names_.end()) throw Error(fmt::format("no sheet named {}", sheet));
  const auto index = static_cast<std::size_t>(position - sheet_names_.begin());
  if (!sheet_cells_[index]) {
    on_dimension(SheetDimension{});
    return;
  }
  const std::string& part = sheet_parts_[index];

  SheetDimension dimension;
  bool sheet_data = false;
  std::uint32_t row = 0, next_column = 0;
  bool row_started = false;
  SheetCell cell;
  std::string type, style, value_text, inline_text, formula;
  bool has_value = false, has_inline = false, in_value = false, in_inline_text = false, in_cell = false;
  bool has_formula = false, in_formula = false, array_formula = false;
  // The array formulas whose ranges later cells may still fall in: those
  // cells hold the writer's placeholders, which only a calculation replaces.
  std::vector<CellRange> arrays;
  constexpr std::size_t kMaxArrays = 4096;

  XmlStreamReader::Handler handler;
  handler.on_start = [&](std::string_view name, const XmlStreamReader::Attributes& attributes) {
    const auto local = local_name(name);
    if (local == "dimension" && !sheet_data) {
      const std::string ref = read_attribute(attributes, "ref");
      const auto colon = ref.find(':');
      const auto first = parse_cell_reference(std::string_view(ref).substr(0, colon));
      const auto last = colon == std::string::npos ? first : parse_cell_reference(std::string_view(ref).substr(colon + 1));
      if (first && last) {
        dimension = {first->first, first->second, last->first, last->second};
      }
    } else if (local == "sheetData") {
      sheet_data = true;
      on_dimension(dimension);
    } else if (local == "row" && sheet_data) {
      const auto r = read_attribute(attributes, "r");
      row = r.empty() ? (row_started ? row + 1 : 0) : static_cast<std::uint32_t>(std::max(1L, std::atol(r.c_str())) - 1);
      row_started = true;
      next_column = 0;
    } else if (local == "c" && sheet_data) {
      in_cell = true;
      cell = SheetCell{};
      cell.row = row;
      cell.column = next_column;
      if (has_attribute(attributes, "r")) {
        if (const auto ref = parse_cell_reference(read_attribute(attributes, "r"))) {
          cell.row = ref->first;
          cell.column = ref->second;
        }
      }
      row = cell.row;
      row_started = true;
      next_column = cell.column + 1;
      type = read_attribute(attributes, "t");
      style = read_attribute(attributes, "s");
      value_text.clear();
      inline_text.clear();
      formula.clear();
      has_value = has_inline = has_formula = array_formula = false;
    } else if (in_cell && local == "f") {
      in_formula = true;
      has_formula = true;
      if (read_attribute(attributes, "t") == "array") {
        array_formula = true;
        const auto range = parse_range(read_attribute(attributes, "ref"));
        if (range && arrays.size() < kMaxArrays) arrays.push_back(*range);
      }
    } else if (in_cell && local == "v") {
      in_value = true;
      has_value = true;
    } else if (in_cell && local == "is") {
      has_inline = true;
    } else if (in_cell && has_inline && local == "t") {
      in_inline_text = true;
    }
    return true;
  };
  handler.on_text = [&](std::string_view text) {
    if (in_value) append_bounded(value_text, text);
    if (in_inline_text) append_bounded(inline_text, text);
    if (in_formula) append_bounded(formula, text);
  };
  handler.on_end = [&](std::string_view name) {
    const auto local = local_name(name);
    if (local == "v") {
      in_value = false;
    } else if (local == "f") {
      in_formula = false;
    } else if (local == "t") {
      in_inline_text = false;
    } else if (local == "c" && in_cell) {
      in_cell = false;
      // A formula shows its stored value unless there is none (an empty
      // value is one only for a formula of text) or the values are stale. A
      // shared formula's later cells carry no text: their value stays.
      const bool stored = has_value && (!value_text.empty() || type == "str");
      // The other cells of an array formula: their stored values are stale
      // with the formula's.
      std::erase_if(arrays, [&](const CellRange& range) { return range.last_row < cell.row; });
      const bool in_array = !array_formula && std::any_of(arrays.begin(), arrays.end(), [&](const CellRange& range) {
        return range.holds(cell.row, cell.column) && !(range.first_row == cell.row && range.first_column == cell.column);
      });
      if (has_formula && !formula.empty() && (!stored || full_calc_on_load_)) {
        cell.value = CellFormula{shown_formula(formula), array_formula};
      } else if (in_array && full_calc_on_load_) {
        // Nothing to show until a calculation.
      } else if (type == "inlineStr") {
        if (has_inline) cell.value = CellText{decode_xstring(inline_text)};
      } else if (has_value) {
        if (type == "s") {
          const auto index = static_cast<std::size_t>(std::strtoull(value_text.c_str(), nullptr, 10));
          if (index < shared_strings_.size()) {
            cell.value = CellText{shared_strings_[index]};
          } else if (const auto later = later_strings_.find(index); later != later_strings_.end()) {
            cell.value = CellText{later->second};
          } else if (shared_strings_cut_) {
            cell.value = CellNotLoaded{index};
          } else {
            throw Error("shared string index out of range");
          }
        } else if (type == "str") {
          cell.value = CellText{decode_xstring(value_text)};
        } else if (type == "d") {
          cell.value = CellText{value_text};
        } else if (type == "b") {
          cell.value = CellBool{value_text == "1" || value_text == "true"};
        } else if (type == "e") {
          cell.value = CellError{value_text};
        } else if (const auto number = parse_double(value_text)) {
          const auto style_index = static_cast<std::size_t>(std::strtoull(style.c_str(), nullptr, 10));
          const std::uint8_t kind = style_index < style_kinds_.size() ? style_kinds_[style_index] : 0;
          if (kind == 1) {
            cell.value = CellDate{*number};
          } else if (kind == 2) {
            cell.value = CellDuration{*number};
          } else {
            cell.value = CellNumber{*number};
          }
        } else {
          cell.value = CellText{value_text};
        }
      }
      return on_cell(cell);
    }
    return true;
  };
  read_part(package_, part, handler, stop_);
  if (!sheet_data) throw Error(fmt::format("worksheet {} has no cell data", sheet));
}

}  // namespace norva::artifact_tool
