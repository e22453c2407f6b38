#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "artifact_tool/artifact_preview.h"
#include "package_fixtures.h"
#include "artifact_tool/workbook_inspection.h"
#include "artifact_tool/xlsx_reader.h"
#include "testing/error_text.h"
#include "testing/test_env.h"

namespace norva::artifact_tool {
namespace {

namespace stdfs = std::filesystem;
namespace tp = testing_packages;

class WorkbookTest : public ::testing::Test {
 protected:
  std::string bytes(const tp::Entries& entries, bool store = false) const {
    return tp::zip_bytes(dir_.path() / "scratch.zip", entries, store);
  }
  std::string inspect(const tp::Entries& entries, bool store = false) const {
    const auto data = bytes(entries, store);
    return testing::error_of([&] { inspect_excel_workbook(data); });
  }
  nlohmann::json preview(const std::vector<tp::Sheet>& sheets, const tp::Entries& extra = {}) const {
    const auto path = dir_.path() / "book.xlsx";
    tp::write_zip(path, tp::workbook_entries(sheets, extra));
    return nlohmann::json::parse(build_spreadsheet_preview(UniqueFd(::open(path.c_str(), O_RDONLY))));
  }

  testing::TempDir dir_;
  std::string sheet_ = tp::worksheet(tp::text_cell("A1", "x"));
};

TEST_F(WorkbookTest, PackageBounds) {
  EXPECT_EQ(inspect(tp::workbook_entries({{"S", sheet_}})), "<no error>");
  EXPECT_EQ(testing::error_of([] { inspect_excel_workbook("not a zip at all"); }).rfind("invalid Excel workbook: ", 0), 0u);

  // 4,096 entries pass, 4,097 fail even when every entry is empty.
  tp::Entries many = tp::workbook_entries({{"S", sheet_}});
  while (many.size() < kWorkbookMaxEntries) many.emplace_back("media/f" + std::to_string(many.size()), "");
  EXPECT_EQ(inspect(many, true), "<no error>");
  many.emplace_back("media/last", "");
  EXPECT_EQ(inspect(many, true), "Excel workbook exceeds the 4096 entry preview limit");

  // Declared expanded size: exactly 64 MiB passes; 40 + 30 MiB fails.
  const std::string fill(20u << 20, '\0');
  const auto base = tp::workbook_entries({{"S", sheet_}});
  std::size_t base_size = 0;
  for (const auto& [name, data] : base) base_size += data.size();
  auto exact = base;
  exact.emplace_back("media/a.bin", fill);
  exact.emplace_back("media/b.bin", fill);
  exact.emplace_back("media/c.bin", fill);
  exact.emplace_back("media/d.bin", std::string((4u << 20) - base_size, '\0'));
  EXPECT_EQ(inspect(exact), "<no error>");
  exact.emplace_back("media/e.bin", "1");
  EXPECT_EQ(inspect(exact), "Excel workbook exceeds the 64 MB expanded preview limit");
}

TEST_F(WorkbookTest, RequiredEntriesAndXmlParts) {
  const struct {
    const char* name;
    tp::Entries entries;
    const char* error;  // prefix
  } cases[] = {
      {"no worksheet",
       {{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<workbook/>"}},
       "invalid Excel workbook: required OOXML workbook entries are missing"},
      {"upper-case worksheet",
       {{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<workbook/>"}, {"xl/worksheets/Sheet1.XML", "<w/>"}},
       "invalid Excel workbook: required OOXML workbook entries are missing"},
      {"mismatched end tag in app.xml",
       tp::workbook_entries({{"S", "<worksheet/>"}}, {{"docProps/app.xml", "<a><b></a>"}}),
       "invalid Excel XML: mismatched tag"},
      {"mismatched end tag in content types",
       {{"[Content_Types].xml", "<Types></Type>"}, {"xl/workbook.xml", "<workbook/>"}, {"xl/worksheets/s.xml", "<w/>"}},
       "invalid Excel XML: mismatched tag"},
      {"relationships are not XML parts",
       tp::workbook_entries({{"S", "<worksheet/>"}}, {{"xl/_rels/extra.xml.rels", "<a><b></a>"}}), ""},
      {"doctype",
       tp::workbook_entries({{"S", "<worksheet/>"}},
                            {{"docProps/core.xml", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"}}),
       "invalid Excel XML: document type declarations are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = inspect(c.entries);
    if (std::string_view(c.error).empty()) {
      EXPECT_EQ(error, "<no error>");
    } else {
      EXPECT_EQ(error.substr(0, std::string_view(c.error).size()), c.error) << error;
    }
  }
}

TEST_F(WorkbookTest, SharedStringsAndCellScan) {
  const auto with_strings = [&](const std::string& sst) {
    return inspect(tp::workbook_entries({{"S", sheet_}}, {{"xl/sharedStrings.xml", sst}}));
  };
  const struct {
    const char* count;
    const char* error;
  } counts[] = {
      {"100000", "<no error>"},
      {"000100000", "<no error>"},
      {"+100000", "<no error>"},
      {"100001", "Excel workbook exceeds the 100000 shared string preview limit"},
      {"+100001", "Excel workbook exceeds the 100000 shared string preview limit"},
      {"-1", "invalid Excel shared string count metadata"},
      {"", "invalid Excel shared string count metadata"},
      {"+", "invalid Excel shared string count metadata"},
      {"1e5", "invalid Excel shared string count metadata"},
      {"12a", "invalid Excel shared string count metadata"},
      {"99999999999999999999", "invalid Excel shared string count metadata"},
  };
  for (const auto& c : counts) {
    EXPECT_EQ(with_strings(std::string(R"(<x:sst xmlns:x="urn:x" x:uniqueCount=")") + c.count + R"("/>)"), c.error)
        << c.count;
  }
  std::string items;
  for (int i = 0; i < 100000; ++i) items += "<si/>";
  EXPECT_EQ(with_strings("<root><si/><sst uniqueCount=\"1\">" + items + "</sst></root>"), "<no error>");
  EXPECT_EQ(with_strings("<sst>" + items + "<si/></sst>"),
            "Excel workbook exceeds the 100000 shared string preview limit");

  // Reading a worksheet part stops at its 40,001st cell: a fault after the
  // 45,000th cell is never seen.
  std::string cells;
  for (int i = 0; i < 45000; ++i) cells += "<c/>";
  EXPECT_EQ(inspect(tp::workbook_entries({{"S", "<worksheet><sheetData>" + cells + "</broken></worksheet>"}})),
            "<no error>");
  // A stream longer than its entry declares is refused.
  auto lying = tp::workbook_entries({{"S", sheet_}}, {{"docProps/app.xml", "<app>" + std::string(200, ' ') + "</app>"}});
  auto data = bytes(lying, true);
  const auto patch = [&](std::string_view signature, std::size_t size_offset) {
    std::size_t at = 0;
    while ((at = data.find(signature, at)) != std::string::npos) {
      const auto name_length = static_cast<unsigned char>(data[at + (signature[2] == '\x01' ? 28 : 26)]);
      const auto name_at = at + (signature[2] == '\x01' ? 46 : 30);
      if (data.compare(name_at, name_length, "docProps/app.xml") == 0) data[at + size_offset] = 10;
      at += 4;
    }
  };
  patch(std::string_view("PK\x01\x02", 4), 24);
  patch(std::string_view("PK\x03\x04", 4), 22);
  EXPECT_EQ(testing::error_of([&] { inspect_excel_workbook(data); }).substr(0, 19), "invalid Excel XML: ");
}

TEST_F(WorkbookTest, PreviewSheetsWindowsAndText) {
  std::vector<tp::Sheet> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back({"S" + std::to_string(i), sheet_});
  auto json = preview(seven);
  EXPECT_EQ(json["sheets"].size(), 5u);
  EXPECT_EQ(json["sheet_count"], 7);
  EXPECT_EQ(json["truncated"], true);
  json = preview({});
  EXPECT_EQ(json, nlohmann::json::parse(R"({"sheets":[],"sheet_count":0,"truncated":false})"));

  json = preview({{"Box", tp::worksheet(tp::text_cell("A1", "corner") + tp::text_cell("B2", "b2") +
                                        tp::number_cell("C3", "3"), "B2:C3")},
                  {"Free", tp::worksheet(tp::text_cell("A1", "a") + tp::text_cell("C1", "c"))},
                  {"Low", tp::worksheet("<row r=\"3\">" + tp::text_cell("A3", "low") + "</row>")},
                  {"Tall", tp::worksheet(tp::text_cell("A1", "only"), "A1:A501")}});
  EXPECT_EQ(json["sheets"][0], nlohmann::json::parse(R"({"name":"Box","rows":[["b2"],["","3"]],"truncated":true})"));
  EXPECT_EQ(json["sheets"][1]["rows"], nlohmann::json::parse(R"([["a","","c"]])"));
  EXPECT_EQ(json["sheets"][1]["truncated"], false);
  EXPECT_EQ(json["sheets"][2]["rows"], nlohmann::json::parse(R"([[],[],["low"]])"));
  EXPECT_EQ(json["sheets"][3]["truncated"], true);

  // Numbers, dates, booleans, errors, long and multi-byte text.
  const std::string long_text(10000, 'x');
  const std::string exact(8192, 'y');
  const std::string multibyte = std::string(8188, 'z') + "\xC3\xA9\xC3\xA9";  // é at bytes 8189-8192
  const std::string cut_mid = std::string(8188, 'w') + "\xE2\x82\xAC" + "tail";  // € covers bytes 8189-8191
  json = preview({{"Values", tp::worksheet(tp::number_cell("A1", "3") + tp::number_cell("B1", "0.1") +
                                               tp::number_cell("C1", "45000", 1) + tp::number_cell("D1", "45000.5", 1) +
                                               tp::number_cell("E1", "1E+20") +
                                               R"(<c r="F1" t="b"><v>1</v></c><c r="G1" t="e"><v>#DIV/0!</v></c>)" +
                                               tp::text_cell("A2", long_text) + tp::text_cell("B2", exact) +
                                               tp::text_cell("C2", multibyte) + tp::text_cell("D2", cut_mid))}});
  const auto& rows = json["sheets"][0]["rows"];
  EXPECT_EQ(rows[0], nlohmann::json::parse(
                         R"(["3","0.1","2023-03-15","2023-03-15 12:00:00","100000000000000000000","true","#DIV/0!"])"));
  EXPECT_EQ(rows[1][0], std::string(8189, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(rows[1][1], exact);
  EXPECT_EQ(rows[1][2], multibyte);
  EXPECT_EQ(rows[1][3], std::string(8188, 'w') + "\xE2\x80\xA6");
  EXPECT_EQ(json["sheets"][0]["truncated"], true);
}

TEST_F(WorkbookTest, PreviewCellAndTextBudgets) {
  // 50,000 cell elements: reading stops after 40,000; the next sheet starts
  // a fresh count.
  std::string rows;
  for (int r = 1; r <= 50000; ++r) rows += "<c r=\"A" + std::to_string(r) + "\"/>";
  auto json = preview({{"Many", tp::worksheet(rows)}, {"Next", sheet_}});
  EXPECT_EQ(json["sheets"][0]["truncated"], true);
  EXPECT_EQ(json["sheets"][1]["rows"], nlohmann::json::parse(R"([["x"]])"));

  // 2 MiB of text: 80 columns × 4 rows of 8,192 bytes per sheet = 2.5 MiB.
  std::vector<tp::Sheet> big;
  for (int s = 0; s < 3; ++s) {
    std::string cells;
    for (int r = 1; r <= 4; ++r) {
      for (int c = 0; c < 80; ++c) {
        std::string col;
        int n = c + 1;
        while (n > 0) {
          col.insert(col.begin(), static_cast<char>('A' + (n - 1) % 26));
          n = (n - 1) / 26;
        }
        cells += tp::text_cell(col + std::to_string(r), std::string(8192, 'q'));
      }
    }
    big.push_back({"Big" + std::to_string(s), tp::worksheet(cells)});
  }
  json = preview(big);
  EXPECT_EQ(json["sheets"].size(), 1u);
  EXPECT_EQ(json["truncated"], true);
  EXPECT_EQ(json["sheets"][0]["truncated"], true);
  std::size_t total = 0;
  for (const auto& row : json["sheets"][0]["rows"]) {
    for (const auto& cell : row) total += cell.get<std::string>().size();
  }
  EXPECT_EQ(total, 2u << 20);
}

TEST_F(WorkbookTest, PartsTooDeepOrTooLargeAreRefused) {
  // 1,000,000 nested elements compress to a few kilobytes; walking them would
  // cost seconds and hundreds of megabytes.
  std::string deep;
  for (int i = 0; i < 1000000; ++i) deep += "<a>";
  for (int i = 0; i < 1000000; ++i) deep += "</a>";
  const std::string flat = "<worksheet>" + [] {
    std::string many;
    for (std::uint64_t i = 0; i < XmlStreamReader::kMaxElements; ++i) many += "<b/>";
    return many;
  }() + "</worksheet>";
  std::string fits;
  for (std::size_t i = 1; i < XmlStreamReader::kMaxDepth; ++i) fits += "<a>";
  for (std::size_t i = 1; i < XmlStreamReader::kMaxDepth; ++i) fits += "</a>";

  const struct {
    const char* name;
    tp::Entries entries;
    const char* error;
  } cases[] = {
      {"deep worksheet", tp::workbook_entries({{"S", "<worksheet>" + deep + "</worksheet>"}}),
       "workbook is too complex to preview"},
      {"deep document part", tp::workbook_entries({{"S", sheet_}}, {{"docProps/app.xml", deep}}),
       "workbook is too complex to preview"},
      {"one element over the count", tp::workbook_entries({{"S", flat}}), "workbook is too complex to preview"},
      {"deepest allowed", tp::workbook_entries({{"S", "<worksheet>" + fits + "</worksheet>"}}), "<no error>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inspect(c.entries), c.error);
  }
  // The preview command shows the same text.
  const auto path = dir_.path() / "deep.xlsx";
  tp::write_zip(path, tp::workbook_entries({{"S", "<worksheet>" + deep + "</worksheet>"}}));
  EXPECT_EQ(testing::error_of([&] { build_spreadsheet_preview(UniqueFd(::open(path.c_str(), O_RDONLY))); }),
            "workbook is too complex to preview");
}

TEST(XlsxFormatTest, DatesAndNumbers) {
  const struct {
    double serial;
    bool date1904;
    const char* text;
  } dates[] = {
      {45000, false, "2023-03-15"},         {60, false, "1900-02-29"},          {61, false, "1900-03-01"},
      {59, false, "1900-02-28"},            {1, false, "1900-01-01"},           {0, true, "1904-01-01"},
      {45000.999999999, false, "2023-03-16"}, {0.5000001, false, "1899-12-31 12:00:00.009"},
  };
  for (const auto& d : dates) EXPECT_EQ(format_excel_date(d.serial, d.date1904).value_or("-"), d.text) << d.serial;
  EXPECT_EQ(format_excel_number(1234.5678), "1234.5678");
  EXPECT_EQ(format_excel_number(1e-7), "0.0000001");
  EXPECT_EQ(number_format_kind(164, "yyyy-mm-dd"), 1);
  EXPECT_EQ(number_format_kind(165, "[h]:mm:ss"), 2);
  EXPECT_EQ(number_format_kind(166, "\"Day\" 0.00;[Red]-0.00"), 0);
  EXPECT_EQ(number_format_kind(167, "[$-409]#,##0"), 0);
}

}  // namespace
}  // namespace norva::artifact_tool
