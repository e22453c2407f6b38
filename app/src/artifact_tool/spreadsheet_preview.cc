#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "artifact_tool/artifact_preview.h"
#include "artifact_tool/workbook_inspection.h"
#include "artifact_tool/xlsx_reader.h"
#include "util/error.h"

namespace norva::artifact_tool {

namespace {

constexpr std::size_t kPreviewSheets = 5;
constexpr std::uint32_t kPreviewRows = 500;
constexpr std::uint32_t kPreviewColumns = 80;
constexpr std::uint64_t kPreviewCellsPerSheet = 40000;
constexpr std::size_t kCellTextBytes = 8192;
constexpr std::size_t kPreviewTextBudget = 2u << 20;
constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // …

struct SheetPreview {
  std::string name;
  std::vector<std::vector<std::string>> rows;
  bool truncated = false;
};

std::string cell_text(const CellValue& value, bool date1904) {
  struct Visitor {
    bool date1904;
    std::string operator()(const CellText& v) const { return v.text; }
    std::string operator()(const CellNumber& v) const { return format_excel_number(v.value); }
    std::string operator()(const CellBool& v) const { return v.value ? "true" : "false"; }
    std::string operator()(const CellDate& v) const {
      if (auto text = format_excel_date(v.serial, date1904)) return *text;
      return format_excel_number(v.serial);
    }
    std::string operator()(const CellDuration& v) const { return format_excel_number(v.value); }
    std::string operator()(const CellError& v) const { return v.literal; }
    std::string operator()(const CellFormula& v) const { return v.array ? "{=" + v.text + "}" : "=" + v.text; }
    std::string operator()(const CellNotLoaded&) const { return std::string(kCutMark); }
  };
  return std::visit(Visitor{date1904}, value);
}

// The longest prefix of at most `size` bytes that ends on a character
// boundary.
std::size_t utf8_prefix(std::string_view text, std::size_t size) {
  if (size >= text.size()) return text.size();
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return size;
}

// `missing` collects the indexes of the shared strings the shown cells use
// and the reader did not keep.
SheetPreview preview_sheet(const XlsxWorkbook& workbook, const std::string& name, std::size_t& budget,
                           std::vector<std::uint64_t>& missing) {
  SheetPreview sheet;
  sheet.name = name;
  SheetDimension dimension;
  std::uint64_t cells = 0;
  const auto on_dimension = [&](const SheetDimension& declared) {
    dimension = declared;
    const auto span = [](std::uint32_t from, std::uint32_t to) { return to > from ? to - from : 0u; };
    if (span(dimension.first_row, dimension.last_row) >= kPreviewRows ||
        span(dimension.first_column, dimension.last_column) >= kPreviewColumns) {
      sheet.truncated = true;
    }
  };
  const auto on_cell = [&](const SheetCell& cell) {
    ++cells;
    const bool more = [&] {
      if (!cell.value) return true;
      if (cell.row < dimension.first_row || cell.column < dimension.first_column) {
        sheet.truncated = true;
        return true;
      }
      const std::uint32_t r = cell.row - dimension.first_row;
      const std::uint32_t c = cell.column - dimension.first_column;
      if (r >= kPreviewRows || c >= kPreviewColumns) {
        sheet.truncated = true;
        return true;
      }
      if (budget == 0) {
        sheet.truncated = true;
        return false;
      }
      if (const auto* absent = std::get_if<CellNotLoaded>(&*cell.value)) {
        sheet.truncated = true;
        missing.push_back(absent->index);
      }
      std::string text = cell_text(*cell.value, workbook.date1904());
      const std::size_t cap = std::min(kCellTextBytes, budget);
      if (text.size() > cap) {
        if (budget < kCutMark.size()) {
          text.clear();
        } else {
          text.resize(utf8_prefix(text, cap - kCutMark.size()));
          text += kCutMark;
        }
        sheet.truncated = true;
      }
      budget -= std::min(budget, text.size());
      sheet.rows.resize(r + 1);
      sheet.rows[r].resize(c + 1);
      sheet.rows[r][c] = std::move(text);
      return true;
    }();
    if (!more) return false;
    if (cells >= kPreviewCellsPerSheet) {
      // The limit is reached: the sheet counts as cut even when no further
      // cell would have followed.
      sheet.truncated = true;
      return false;
    }
    return true;
  };
  try {
    workbook.read_cells(name, on_dimension, on_cell);
  } catch (const ReaderLimit&) {
    throw;
  } catch (const Error& e) {
    throw Error(fmt::format("could not read worksheet {}: {}", name, e.message()));
  }
  return sheet;
}

}  // namespace

std::string build_spreadsheet_preview(UniqueFd file, std::stop_token stop) {
  // The end record's count comes first: a package of a million entries is
  // refused at once, by what it is, before its bytes are read.
  if (const auto entries = declared_zip_entries(file.get()); entries && *entries > kWorkbookMaxEntries) {
    throw TooManyEntries(kWorkbookMaxEntries);
  }
  std::string bytes;
  try {
    bytes = read_fd(file.get(), static_cast<std::size_t>(kSpreadsheetPreviewLimit + 1));
  } catch (const Error& e) {
    throw Error(fmt::format("could not read artifact preview: {}", e.root_cause()));
  }
  if (bytes.size() > kSpreadsheetPreviewLimit) {
    throw TooLargeToPreview(fmt::format("larger than {} MB", kSpreadsheetPreviewLimit >> 20));
  }
  // One opening for the inspection and the reading.
  ZipPackage package = inspect_excel_workbook(bytes, stop);
  std::optional<XlsxWorkbook> workbook;
  try {
    workbook.emplace(XlsxWorkbook::open(std::move(package), stop));
  } catch (const ReaderLimit&) {
    throw;
  } catch (const Error& e) {
    throw Error(fmt::format("could not open Excel workbook: {}", e.message()));
  }
  const auto& names = workbook->sheet_names();
  const auto preview_sheets = [&](std::vector<std::uint64_t>& missing) {
    std::size_t budget = kPreviewTextBudget;
    nlohmann::ordered_json sheets = nlohmann::ordered_json::array();
    for (std::size_t index = 0; index < names.size() && index < kPreviewSheets; ++index) {
      auto sheet = preview_sheet(*workbook, names[index], budget, missing);
      nlohmann::ordered_json json;
      json["name"] = sheet.name;
      json["rows"] = sheet.rows;
      json["truncated"] = sheet.truncated;
      sheets.push_back(std::move(json));
      if (budget == 0) break;
    }
    return sheets;
  };
  std::vector<std::uint64_t> missing;
  auto sheets = preview_sheets(missing);
  if (!missing.empty()) {
    // A table past the strings kept on opening (one written column by
    // column numbers a row's strings far apart): the strings the shown rows
    // use are read, and the rows again.
    workbook->keep_shared_strings(std::move(missing));
    std::vector<std::uint64_t> still_missing;
    sheets = preview_sheets(still_missing);
  }
  nlohmann::ordered_json preview;
  preview["sheets"] = sheets;
  preview["sheet_count"] = names.size();
  preview["truncated"] = sheets.size() < names.size();
  try {
    return preview.dump();
  } catch (const nlohmann::json::exception& e) {
    throw Error(fmt::format("could not encode Excel preview: {}", e.what()));
  }
}

}  // namespace norva::artifact_tool
