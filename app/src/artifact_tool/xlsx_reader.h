#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "artifact_tool/package_reader.h"

// A small streaming reader of xlsx workbooks: the sheet list, the date
// system, shared strings, number formats and the cells of a sheet in
// document order. Formulas are not evaluated: a formula cell holds its
// stored value, or its formula when it has none or the workbook says its
// stored values are stale (fullCalcOnLoad).
namespace norva::artifact_tool {

struct CellText {
  std::string text;
};
struct CellNumber {
  double value = 0;
};
struct CellBool {
  bool value = false;
};
struct CellDate {
  double serial = 0;  // in the workbook's date system
};
struct CellDuration {
  double value = 0;
};
struct CellError {
  std::string literal;
};
// A formula without a value to show: its text, without the leading "=" and
// without the prefixes writers give newer functions ("_xlfn.", "_xlws.",
// "_xlpm."). `array`: the first cell of an array formula, shown in braces.
struct CellFormula {
  std::string text;
  bool array = false;
};
// A shared string the reader has not kept (XlsxWorkbook::kMaxSharedStrings):
// XlsxWorkbook::keep_shared_strings can fetch it by its index.
struct CellNotLoaded {
  std::uint64_t index = 0;
};
using CellValue =
    std::variant<CellText, CellNumber, CellBool, CellDate, CellDuration, CellError, CellFormula, CellNotLoaded>;

struct SheetCell {
  std::uint32_t row = 0;     // 0-based
  std::uint32_t column = 0;  // 0-based
  std::optional<CellValue> value;
};

struct SheetDimension {
  std::uint32_t first_row = 0, first_column = 0, last_row = 0, last_column = 0;
};

class XlsxWorkbook {
 public:
  // The shared strings kept on opening: the first ones, which writers that
  // number them in the order of first use fill with a sheet's first rows (a
  // table written column by column uses later ones there too: see
  // keep_shared_strings). Their text is bounded too: the first
  // kMaxStringBytes of each, and no string more once kMaxSharedStringBytes
  // are kept.
  static constexpr std::size_t kMaxSharedStrings = 100000;
  static constexpr std::size_t kMaxStringBytes = 64 * 1024;
  static constexpr std::size_t kMaxSharedStringBytes = 64u << 20;
  // The workbook's other tables (sheets, relationships, number formats,
  // cell styles), in bytes kept: past it the workbook is too large to
  // preview.
  static constexpr std::size_t kMaxTableBytes = 16u << 20;

  // Reads the workbook of an opened package, which it keeps (its parts'
  // inflated bytes come from the package's budget). Throws Error with the
  // reader's text (ReaderLimit past a limit of the XML reader, Cancelled on
  // a stop, also while cells are read).
  static XlsxWorkbook open(ZipPackage package, std::stop_token stop);

  // Whether some shared strings were not kept on opening.
  bool shared_strings_cut() const { return shared_strings_cut_; }
  // Reads the shared strings again and keeps those of the given indexes too
  // (the ones the rows a preview shows use), within kMaxSharedStrings more
  // strings and kMaxSharedStringBytes more bytes.
  void keep_shared_strings(std::vector<std::uint64_t> indexes);

  const std::vector<std::string>& sheet_names() const { return sheet_names_; }
  bool date1904() const { return date1904_; }
  // False for a chart or dialog sheet: it is listed, but holds no cells.
  bool is_worksheet(const std::string& sheet) const;

  // Streams the sheet's cells: first `on_dimension` (0,0,0,0 when the sheet
  // declares none), then `on_cell` for each cell until it returns false.
  // A chart or dialog sheet reports no dimension and no cells. Throws Error
  // with the reader's text (a missing part, no cell data).
  void read_cells(const std::string& sheet, const std::function<void(const SheetDimension&)>& on_dimension,
                  const std::function<bool(const SheetCell&)>& on_cell) const;

 private:
  ZipPackage package_;
  std::vector<std::string> sheet_names_;
  std::vector<std::string> sheet_parts_;
  std::vector<bool> sheet_cells_;  // per sheet: whether it is a worksheet
  std::vector<std::string> shared_strings_;
  std::unordered_map<std::uint64_t, std::string> later_strings_;  // by index, past shared_strings_
  std::string shared_strings_part_;
  bool shared_strings_cut_ = false;  // more strings than were kept
  bool full_calc_on_load_ = false;   // stored formula values are stale
  std::stop_token stop_;
  // Per cell style index: 0 ordinary, 1 date, 2 duration.
  std::vector<std::uint8_t> style_kinds_;
  bool date1904_ = false;

  XlsxWorkbook(ZipPackage package, std::stop_token stop) : package_(std::move(package)), stop_(std::move(stop)) {}
};

// "B12" → row 11, column 1. Nothing for text that is not a cell reference.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell_reference(std::string_view reference);

// Whether a number format code shows a date or a time span: 0 neither,
// 1 date, 2 duration.
std::uint8_t number_format_kind(int format_id, std::string_view code);

// The date text of a serial: YYYY-MM-DD, with " HH:MM:SS" and ".mmm" when
// those are not zero. Nothing for a serial outside the calendar.
std::optional<std::string> format_excel_date(double serial, bool date1904);

// Cell text with its "_xHHHH_" escapes decoded: each stands for one UTF-16
// code unit ("_x000D_" a carriage return, "_x005F_" an underscore), a
// surrogate pair for a character beyond the basic plane. An escape that
// names a lone surrogate stays as written.
std::string decode_xstring(std::string_view text);

// Shortest decimal text that reads back to the same value: in plain digits
// below 2^53, where every integer is exact; at and above, in exponent form
// ("1.234567890123457e+19"), as spreadsheet programs show them, since plain
// digits there would show digits the number never had.
std::string format_excel_number(double value);

}  // namespace norva::artifact_tool
