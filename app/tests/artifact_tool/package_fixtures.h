#pragma once

// Office packages built in code with libzip for the artifact tests.

#include <zip.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/fs.h"

namespace norva::artifact_tool::testing_packages {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Writes the entries, in order, as a ZIP file (deflated unless `store`, at
// zlib's `level`, 0 for its default).
inline void write_zip(const std::filesystem::path& path, const Entries& entries, bool store = false, int level = 0) {
  std::filesystem::create_directories(path.parent_path());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, data] : entries) {
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add failed");
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                             static_cast<zip_uint32_t>(level));
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

inline std::string zip_bytes(const std::filesystem::path& scratch, const Entries& entries, bool store = false) {
  write_zip(scratch, entries, store);
  return fs::read_file(scratch, std::size_t{1} << 30);
}

inline const char* kSheetContentType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";

struct Sheet {
  std::string name;
  std::string body;  // the worksheet part's XML
};

// "<worksheet><dimension/><sheetData>rows</sheetData></worksheet>"
inline std::string worksheet(const std::string& rows, const std::string& dimension = "") {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  if (!dimension.empty()) xml += R"(<dimension ref=")" + dimension + R"("/>)";
  return xml + "<sheetData>" + rows + "</sheetData></worksheet>";
}

// An inline-string cell and a number cell.
inline std::string text_cell(const std::string& ref, const std::string& text) {
  return R"(<c r=")" + ref + R"(" t="inlineStr"><is><t>)" + text + "</t></is></c>";
}
inline std::string number_cell(const std::string& ref, const std::string& value, int style = -1) {
  const std::string s = style >= 0 ? fmt::format(R"( s="{}")", style) : "";
  return R"(<c r=")" + ref + R"(")" + s + "><v>" + value + "</v></c>";
}

// A workbook package; `extra` entries are appended after the standard parts.
// Style 1 is a date format (built-in 14).
inline Entries workbook_entries(const std::vector<Sheet>& sheets, const Entries& extra = {},
                                const std::string& content_type = kSheetContentType) {
  std::string types = R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType=")" +
                      content_type + R"("/></Types>)";
  std::string book = R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
  std::string rels = R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  Entries entries = {{"[Content_Types].xml", types},
                     {"_rels/.rels",
                      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"}};
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    book += fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", sheets[i].name, i + 1, i + 1);
    rels += fmt::format(
        R"(<Relationship Id="rId{}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet{}.xml"/>)",
        i + 1, i + 1);
  }
  rels += R"(<Relationship Id="rStyles" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)";
  book += "</sheets></workbook>";
  entries.emplace_back("xl/workbook.xml", book);
  entries.emplace_back("xl/_rels/workbook.xml.rels", rels);
  entries.emplace_back("xl/styles.xml",
                       R"(<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>)");
  // A package needs a worksheet part even when its sheet list is empty.
  if (sheets.empty()) entries.emplace_back("xl/worksheets/sheet1.xml", worksheet(""));
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    entries.emplace_back(fmt::format("xl/worksheets/sheet{}.xml", i + 1), sheets[i].body);
  }
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

// Word and PowerPoint packages with a main part and its content type.
inline Entries office_entries(const std::string& main_part, const std::string& root, const std::string& content_type,
                              const std::string& target) {
  return {
      {"[Content_Types].xml",
       R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Override PartName="/)" +
           main_part + R"(" ContentType=")" + content_type + R"("/></Types>)"},
      {"_rels/.rels",
       R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target=")" +
           target + R"("/></Relationships>)"},
      {main_part, R"(<?xml version="1.0"?><w:)" + root + R"( xmlns:w="urn:x"><w:body/></w:)" + root + ">"},
  };
}

}  // namespace norva::artifact_tool::testing_packages
