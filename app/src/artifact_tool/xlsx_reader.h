#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "artifact_tool/package_reader.h"

// A small streaming reader of xlsx workbooks: the sheet list, the date
// system, shared strings, number formats and the cells of a sheet in
// document order. Formulas are not evaluated; their stored values are read.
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
using CellValue = std::variant<CellText, CellNumber, CellBool, CellDate, CellDuration, CellError>;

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
  // Opens the workbook from bytes that outlive the reader. Throws Error with
  // the reader's text.
  static XlsxWorkbook open(std::string_view bytes);
  // Opens the workbook in the file (read through a duplicate descriptor).
  static XlsxWorkbook open_file(int fd);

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
  // Per cell style index: 0 ordinary, 1 date, 2 duration.
  std::vector<std::uint8_t> style_kinds_;
  bool date1904_ = false;

  explicit XlsxWorkbook(ZipPackage package) : package_(std::move(package)) {}
  static XlsxWorkbook load(ZipPackage package);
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

// Shortest decimal text that reads back to the same value, never in
// exponent form.
std::string format_excel_number(double value);

}  // namespace norva::artifact_tool
