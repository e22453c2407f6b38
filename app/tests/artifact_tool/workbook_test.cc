#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stop_token>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "artifact_tool/artifact_preview.h"
#include "artifact_tool/content_checks.h"
#include "package_fixtures.h"
#include "artifact_tool/workbook_inspection.h"
#include "artifact_tool/package_reader.h"
#include "artifact_tool/xlsx_reader.h"
#include "testing/error_text.h"
#include "testing/stopped_call.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/stop.h"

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
    return testing::error_of([&] { inspect_excel_workbook(data, kNoStop); });
  }
  nlohmann::json preview(const std::vector<tp::Sheet>& sheets, const tp::Entries& extra = {}) const {
    const auto path = dir_.path() / "book.xlsx";
    tp::write_zip(path, tp::workbook_entries(sheets, extra));
    return nlohmann::json::parse(build_spreadsheet_preview(UniqueFd(::open(path.c_str(), O_RDONLY)), kNoStop));
  }

  testing::TempDir dir_;
  std::string sheet_ = tp::worksheet(tp::text_cell("A1", "x"));
};

TEST_F(WorkbookTest, PackageBounds) {
  EXPECT_EQ(inspect(tp::workbook_entries({{"S", sheet_}})), "<no error>");
  // What is no package says so: no archive at all, or one Office keeps
  // encrypted or in its old format, whose signature it starts with.
  const std::string compound = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(4096, '\0');
  const std::pair<std::string, std::string> not_packages[] = {
      {"not a zip at all", "invalid Excel workbook: Not a zip archive"},
      {"", "invalid Excel workbook: Not a zip archive"},
      {compound, "invalid Excel workbook: the file is encrypted (password-protected) or in an old format (Office "
                 "97-2003), not an Office Open XML package"},
  };
  for (const auto& not_package : not_packages) {
    EXPECT_EQ(testing::error_of([&] { inspect_excel_workbook(not_package.first, kNoStop); }), not_package.second);
  }

  // 4,096 entries pass, 4,097 fail even when every entry is empty.
  tp::Entries many = tp::workbook_entries({{"S", sheet_}});
  while (many.size() < kWorkbookMaxEntries) many.emplace_back("media/f" + std::to_string(many.size()), "");
  EXPECT_EQ(inspect(many, true), "<no error>");
  many.emplace_back("media/last", "");
  EXPECT_EQ(inspect(many, true), "too large to preview: more than 4096 entries");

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
  EXPECT_EQ(inspect(exact), "too large to preview: more than 64 MB expanded");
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
      {"100001", "<no error>"},  // the reader keeps the first strings
      {"+100001", "<no error>"},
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
  EXPECT_EQ(with_strings("<sst>" + items + "<si/></sst>"), "<no error>");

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
  EXPECT_EQ(testing::error_of([&] { inspect_excel_workbook(data, kNoStop); }).substr(0, 19), "invalid Excel XML: ");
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
                         R"(["3","0.1","2023-03-15","2023-03-15 12:00:00","1e+20","true","#DIV/0!"])"));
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

TEST_F(WorkbookTest, PartsTooDeepAreRefusedAndLargeOnesRead) {
  // 1,000,000 nested elements compress to a few kilobytes; walking them would
  // cost seconds and hundreds of megabytes.
  std::string deep;
  for (int i = 0; i < 1000000; ++i) deep += "<a>";
  for (int i = 0; i < 1000000; ++i) deep += "</a>";
  // Many elements side by side cost no more than the expanded size allows.
  const std::string flat = "<worksheet>" + [] {
    std::string many;
    for (int i = 0; i < 2000001; ++i) many += "<b/>";
    return many;
  }() + "</worksheet>";
  // Names that never repeat: the parser keeps each for the whole part.
  std::string names = "<a>";
  for (int i = 0; i < 2000000; ++i) names.append("<e").append(std::to_string(i)).append("/>");
  names += "</a>";
  std::string fits;
  for (std::size_t i = 1; i < XmlStreamReader::kMaxDepth; ++i) fits += "<a>";
  for (std::size_t i = 1; i < XmlStreamReader::kMaxDepth; ++i) fits += "</a>";

  constexpr const char* kTooComplex = "too large to preview: XML nested deeper than 256 elements";
  const struct {
    const char* name;
    tp::Entries entries;
    const char* error;
  } cases[] = {
      {"deep worksheet", tp::workbook_entries({{"S", "<worksheet>" + deep + "</worksheet>"}}), kTooComplex},
      {"deep document part", tp::workbook_entries({{"S", sheet_}}, {{"docProps/app.xml", deep}}), kTooComplex},
      {"never-repeated names", tp::workbook_entries({{"S", sheet_}}, {{"docProps/custom.xml", names}}),
       "too large to preview: XML names and tables past 64 MB"},
      {"two million elements in one part", tp::workbook_entries({{"S", flat}}), "<no error>"},
      {"deepest allowed", tp::workbook_entries({{"S", "<worksheet>" + fits + "</worksheet>"}}), "<no error>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inspect(c.entries), c.error);
  }
  // Publishing takes the one with names that never repeat.
  {
    const auto named = dir_.path() / "names.xlsx";
    tp::write_zip(named, tp::workbook_entries({{"S", sheet_}}, {{"docProps/custom.xml", names}}), false, 1);
    const UniqueFd fd(::open(named.c_str(), O_RDONLY));
    EXPECT_EQ(testing::error_of([&] { check_artifact_content(named, fd.get(), kNoStop); }), "<no error>");
  }
  // The preview command shows the same text.
  const auto path = dir_.path() / "deep.xlsx";
  tp::write_zip(path, tp::workbook_entries({{"S", "<worksheet>" + deep + "</worksheet>"}}));
  EXPECT_EQ(testing::error_of([&] { build_spreadsheet_preview(UniqueFd(::open(path.c_str(), O_RDONLY)), kNoStop); }),
            kTooComplex);
}

// One piece of markup costs the reader no more than its length, whatever
// that is: past 1 MB the preview ends with the bound's text (bench/
// artifact_bench times it), and publishing takes the workbook all the same.
TEST_F(WorkbookTest, LongMarkupEndsAtItsBound) {
  const struct {
    const char* name;
    std::size_t mib;
    bool comment;
    bool utf16;  // the sheet in UTF-16, the attribute of U+3E22 (the bytes 22 3E)
    const char* error;
  } cases[] = {
      {"4 MiB attribute", 4, false, false, "too large to preview: an XML attribute value longer than 1 MB"},
      {"16 MiB attribute", 16, false, false, "too large to preview: an XML attribute value longer than 1 MB"},
      {"60 MiB attribute", 60, false, false, "too large to preview: an XML attribute value longer than 1 MB"},
      {"60 MiB comment", 60, true, false, "too large to preview: an XML comment longer than 1 MB"},
      {"60 MiB UTF-16 attribute", 60, false, true, "too large to preview: an XML attribute value longer than 1 MB"},
  };
  const auto path = dir_.path() / "long.xlsx";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::string filler;
      if (c.utf16) {
        filler.reserve((c.mib << 20) / 2 * 3);
        for (std::size_t i = 0; i < (c.mib << 20) / 2; ++i) filler += "\xE3\xB8\xA2";
      } else {
        filler.assign(c.mib << 20, 'a');
      }
      const std::string markup = c.comment ? "<!--" + filler + "-->" : "<row r=\"1\" x=\"" + filler + "\"/>";
      std::string sheet = tp::worksheet(tp::text_cell("A1", "x") + markup);
      if (c.utf16) sheet = tp::utf16(sheet, true, true);
      tp::write_zip(path, tp::workbook_entries({{"S", sheet}}), false, 1);
    }
    EXPECT_EQ(testing::error_of([&] { build_spreadsheet_preview(UniqueFd(::open(path.c_str(), O_RDONLY)), kNoStop); }),
              c.error);
    const UniqueFd fd(::open(path.c_str(), O_RDONLY));
    EXPECT_EQ(testing::error_of([&] { check_artifact_content(path, fd.get(), kNoStop); }), "<no error>");
  }
  // The run's stop ends the preview and the publish check of the 16 MiB case.
  tp::write_zip(path, tp::workbook_entries(
                          {{"S", tp::worksheet("<row r=\"1\" x=\"" + std::string(16u << 20, 'a') + "\"/>")}}));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(testing::stop_of(
                [&] { build_spreadsheet_preview(UniqueFd(::open(path.c_str(), O_RDONLY)), stop.get_token()); }),
            "workbook reading cancelled");
  const UniqueFd fd(::open(path.c_str(), O_RDONLY));
  EXPECT_EQ(testing::stop_of([&] { check_artifact_content(path, fd.get(), stop.get_token()); }),
            "workbook reading cancelled");
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

// Overwrites a 32-bit field of the named entry's local and central headers.
void patch_entry(std::string& zip, const std::string& name, std::size_t local_offset, std::size_t central_offset,
                 std::uint32_t value) {
  const auto patch = [&](std::string_view signature, std::size_t name_length_at, std::size_t name_at,
                         std::size_t field) {
    for (std::size_t at = 0; (at = zip.find(signature, at)) != std::string::npos; at += 4) {
      const std::size_t length = static_cast<unsigned char>(zip[at + name_length_at]) |
                                 (static_cast<std::size_t>(static_cast<unsigned char>(zip[at + name_length_at + 1])) << 8);
      if (zip.compare(at + name_at, length, name) != 0) continue;
      for (int i = 0; i < 4; ++i) zip[at + field + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
  };
  patch(std::string_view("PK\x03\x04", 4), 26, 30, local_offset);
  patch(std::string_view("PK\x01\x02", 4), 28, 46, central_offset);
}

// The reader hands the parser only whole pieces of markup: each kind, cut
// by a read at any byte, gives the same events; markup just under the bound
// is read; each kind past it names itself.
TEST(XmlStreamReaderTest, MarkupOfEveryKindAcrossReads) {
  testing::TempDir dir;
  // `bad_crc`: the entry's checksum is wrong, which only a read to its end
  // can find.
  const auto events_of = [&](const std::string& xml, bool bad_crc = false) {
    auto bytes = tp::zip_bytes(dir.path() / "x.zip", {{"x.xml", xml}}, true);
    if (bad_crc) patch_entry(bytes, "x.xml", 14, 16, 12345);
    const auto package = ZipPackage::open_memory(bytes, {1, kNoStop});
    auto stream = package.open_entry(0);
    std::string events;
    XmlStreamReader::Handler handler;
    handler.on_start = [&](std::string_view name, const XmlStreamReader::Attributes& attributes) {
      events += "<" + std::string(name);
      for (const auto& [key, value] : attributes) events += " " + std::string(key) + "=" + std::string(value);
      events += ">";
      return true;
    };
    handler.on_end = [&](std::string_view name) {
      events += "</" + std::string(name) + ">";
      return true;
    };
    handler.on_text = [&](std::string_view text) { events += std::string(text); };
    try {
      XmlStreamReader::read(stream, handler, kNoStop);
    } catch (const Error& e) {
      return std::string("error: ") + e.what();
    }
    return events;
  };
  const std::string sample =
      R"(<a k="x>'y" j='"&gt;'><!-- a > b - c -> - --><?pi ? > ok?>t&amp;u&#65;<![CDATA[ ]] > <x> ]]><b/></a>)";
  const std::string expected = R"(<a k=x>'y j=">>t&uA ]] > <x> <b></b></a></r>)";
  constexpr std::size_t kRead = XmlStreamReader::kBufferSize;
  for (std::size_t shift = 0; shift <= sample.size(); ++shift) {
    const std::string padding(kRead - 3 - shift, ' ');
    ASSERT_EQ(events_of("<r>" + padding + sample + "</r>"), "<r>" + padding + expected)
        << "cut at byte " << shift << " of the sample";
  }
  // Many pieces of each kind pass; one just under the bound too.
  std::string many = "<r>";
  while (many.size() < (3u << 20)) many += sample;
  EXPECT_EQ(events_of(many + "</r>").rfind("<r><a", 0), 0u);
  const std::string near(XmlStreamReader::kMaxMarkupBytes - 100, 'v');
  EXPECT_EQ(events_of("<r a=\"" + near + "\"/>").size(), near.size() + 10);

  const std::string past(XmlStreamReader::kMaxMarkupBytes + 1, 'v');
  const struct {
    std::string xml;
    const char* kind;
  } kinds[] = {
      {"<r " + past + "/>", "tag"},
      {"<r a='" + past + "'/>", "attribute value"},

      {"<r><!--" + past + "--></r>", "comment"},
      {"<r><?p " + past + "?></r>", "processing instruction"},
      {"<r>&" + past + ";</r>", "reference"},
      {"<!DOCTYPE r SYSTEM \"" + past + "\"><r/>", "declaration"},
  };
  for (const auto& k : kinds) {
    EXPECT_EQ(events_of(k.xml).substr(0, 100), fmt::format("error: too large to preview: an XML {} longer than 1 MB", k.kind));
  }
  // Markup that never ends is refused at the bound, not read to the end of
  // its part (where a wrong checksum would show).
  for (const auto& [xml, kind] : {std::pair{"<r a='" + past + past + past, "attribute value"},
                                  std::pair{"<r " + past + past + past, "tag"},
                                  std::pair{"<r><!--" + past + past + past, "comment"}}) {
    EXPECT_EQ(events_of(xml, true).substr(0, 100), fmt::format("error: too large to preview: an XML {} longer than 1 MB", kind));
  }
  EXPECT_EQ(events_of("<r/>", true), "error: CRC error");
  // Text and CDATA sections are no markup: the parser takes them piecewise.
  EXPECT_EQ(events_of("<r>" + past + "</r>").size(), past.size() + 7);
  EXPECT_EQ(events_of("<r><![CDATA[" + past + "]]></r>").size(), past.size() + 7);
  // Text dense with references reads as plain text does.
  std::string references = "<r>";
  while (references.size() < (3u << 20)) references += "a&amp;b&lt;&#x4E2D;";
  const auto text = events_of(references + "</r>");
  EXPECT_EQ(text.size(), 3 + (references.size() - 3) / 19 * 7 + 4);
  EXPECT_EQ(text.substr(0, 10), "<r>a&b<\xE4\xB8\xAD");

  // UTF-16 parts, whichever way round, with a byte-order mark or without
  // (the parser tells them by their first bytes), are followed as the parser
  // reads them: every piece cut at every byte by a read gives the same
  // events, and the bounds hold. A character such as U+3E22 is the bytes
  // 22 3E, which a byte tracker would take for a quote and a tag's end.
  const std::string wide = "\xE3\xB8\xA2";  // U+3E22
  const std::string face = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair
  const std::string sample16 = sample + "<c v='" + wide + face + "'>" + wide + face + "</c>";
  const std::string expected16 =
      expected.substr(0, expected.size() - 4) + "<c v=" + wide + face + ">" + wide + face + "</c></r>";
  // The text of a UTF-16 part: `head`, `count` times the unit, `tail`.
  const auto repeated16 = [](const std::string& head, char16_t unit, std::size_t count, const std::string& tail,
                             bool little, bool mark) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xff);
    std::string units = little ? std::string{low, high} : std::string{high, low};
    while (units.size() < 2 * count) units += units;
    units.resize(2 * count);
    return tp::utf16(head, little, mark) + units + tp::utf16(tail, little, false);
  };
  for (const bool little : {true, false}) {
    for (const bool mark : {true, false}) {
      SCOPED_TRACE(fmt::format("UTF-16{} {} a byte-order mark", little ? "LE" : "BE", mark ? "with" : "without"));
      // Reads are 64 KiB, so they cut the text between code units: at each
      // unit of the sample (a surrogate pair between its two among them),
      // for two of the four forms; at a few for the others.
      const std::size_t mark_bytes = mark ? 2 : 0;
      const std::size_t units = tp::utf16(sample16, little, false).size() / 2;
      const std::size_t step = little == mark ? 1 : 17;
      for (std::size_t shift = 0; shift <= units; shift += step) {
        const std::string padding((kRead - mark_bytes) / 2 - 3 - shift, ' ');
        const std::string xml = tp::utf16("<r>" + padding + sample16 + "</r>", little, mark);
        ASSERT_EQ(events_of(xml), "<r>" + padding + expected16) << "cut at unit " << shift << " of the sample";
      }
      const std::string declared = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
      EXPECT_EQ(events_of(tp::utf16(declared + "<r a='" + wide + "'>" + wide + "</r>", little, mark)),
                "<r a=" + wide + ">" + wide + "</r>");
      // A 16 MiB attribute of U+3E22, and a comment full of '>', end at the
      // bound.
      EXPECT_EQ(events_of(repeated16("<r a='", 0x3E22, 8u << 20, "'/>", little, mark)).substr(0, 100),
                "error: too large to preview: an XML attribute value longer than 1 MB");
      EXPECT_EQ(events_of(repeated16("<r><!--", u'>', 8u << 20, "--></r>", little, mark)).substr(0, 100),
                "error: too large to preview: an XML comment longer than 1 MB");
    }
  }
  // Damaged UTF-16 is malformed XML.
  for (const auto& [xml, error] : {std::pair{tp::utf16("<r>", true, true) + std::string("\x00\xD8<\x00/\x00r\x00>\x00", 10),
                                            "error: invalid UTF-16: an unpaired surrogate"},
                                  std::pair{tp::utf16("<r/>", true, true) + "x", "error: invalid UTF-16: the part ends inside a character"}}) {
    EXPECT_EQ(events_of(xml), error);
  }
}

// The work's JSON, or the text of the Error it throws.
template <class Work>
nlohmann::json value_or_error(Work work) {
  try {
    return work();
  } catch (const Error& e) {
    return e.what();
  }
}

// Replaces the part of that name, or adds it.
void put_part(tp::Entries& entries, const std::string& name, const std::string& xml) {
  for (auto& [entry, data] : entries) {
    if (entry == name) {
      data = xml;
      return;
    }
  }
  entries.emplace_back(name, xml);
}

std::string& part(tp::Entries& entries, const std::string& name) {
  for (auto& [entry, data] : entries) {
    if (entry == name) return data;
  }
  throw std::runtime_error("no part " + name);
}

void insert_before(std::string& text, const std::string& anchor, const std::string& inserted) {
  const auto at = text.find(anchor);
  if (at == std::string::npos) throw std::runtime_error("no " + anchor);
  text.insert(at, inserted);
}

constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelations = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// What other writers put in workbooks: the Mac date system beside an
// extension's workbookPr, padded numbers, chart sheets, a listed shared
// string part that is not there, and escaped characters.
TEST_F(WorkbookTest, WorkbooksAsWritersWriteThem) {
  const auto preview_of = [&](const tp::Entries& entries) {
    const auto path = dir_.path() / "case.xlsx";
    tp::write_zip(path, entries);
    return value_or_error(
        [&] { return nlohmann::json::parse(build_spreadsheet_preview(UniqueFd(::open(path.c_str(), O_RDONLY)), kNoStop)); });
  };
  // 2016-01-01 is serial 40908 in the 1904 system and 42370 in the 1900 one.
  const std::string dated = tp::worksheet(tp::number_cell("A1", "40908", 1));
  const auto with_book = [&](const std::string& book) {
    auto entries = tp::workbook_entries({{"S", dated}});
    part(entries, "xl/workbook.xml") = book;
    return entries;
  };
  const std::string sheets = R"(<sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets>)";
  const std::string extension =
      R"(<extLst><ext uri="{B58B0392-4F1F-4190-BB64-5DF3571DCE5F}" xmlns:x14="http://schemas.microsoft.com/office/spreadsheetml/2009/9/main"><x14:workbookPr defaultImageDpi="32767"/></ext></extLst>)";
  const auto book = [&](const std::string& inner, const std::string& prefix = "") {
    const std::string p = prefix.empty() ? "" : prefix + ":";
    const std::string declaration = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
    std::string sheet_list = sheets;
    if (!prefix.empty()) {
      sheet_list = "<" + p + "sheets><" + p + R"(sheet name="S" sheetId="1" r:id="rId1"/></)" + p + "sheets>";
    }
    return "<" + p + "workbook " + declaration + "=\"" + kMain + "\" xmlns:r=\"" + kRelations + "\">" + inner +
           sheet_list + "</" + p + "workbook>";
  };
  const struct {
    const char* name;
    tp::Entries entries;
    const char* first_cell;
  } dates[] = {
      {"1904 alone", with_book(book(R"(<workbookPr date1904="1"/>)")), "2016-01-01"},
      {"1904 beside the extension", with_book(book(R"(<workbookPr date1904="1"/>)" + extension)), "2016-01-01"},
      {"1900 beside the extension", with_book(book(R"(<workbookPr/>)" + extension)), "2011-12-31"},
      {"1904 under a prefix", with_book(book(R"(<x:workbookPr date1904="true"/>)", "x")), "2016-01-01"},
  };
  for (const auto& c : dates) {
    SCOPED_TRACE(c.name);
    const auto json = preview_of(c.entries);
    ASSERT_TRUE(json.is_object()) << json;
    EXPECT_EQ(json["sheets"][0]["rows"][0][0], c.first_cell);
  }

  // Numbers with white space around them or a plus sign.
  const struct {
    const char* stored;
    int style;
    const char* shown;
  } numbers[] = {
      {" 41", -1, "41"},       {"41 ", -1, "41"},        {"\n1.5", -1, "1.5"},
      {"+3", -1, "3"},         {"1e3", -1, "1000"},      {"\n45000.5", 1, "2023-03-15 12:00:00"},
      {" 45000 ", 1, "2023-03-15"}, {"+45000", 1, "2023-03-15"}, {"+-3", -1, "+-3"},
      {"4 1", -1, "4 1"},
  };
  std::string cells;
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    cells += tp::number_cell(fmt::format("A{}", i + 1), numbers[i].stored, numbers[i].style);
  }
  auto json = preview_of(tp::workbook_entries({{"N", tp::worksheet(cells)}}));
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    EXPECT_EQ(json["sheets"][0]["rows"][i][0], numbers[i].shown) << numbers[i].stored;
  }

  // A chart sheet, first or second, previews as a sheet without rows.
  for (const bool chart_first : {true, false}) {
    SCOPED_TRACE(chart_first ? "chart first" : "chart second");
    auto entries = tp::workbook_entries({{"data", tp::worksheet(tp::text_cell("A1", "d"))}});
    const std::string chart = R"(<sheet name="chart" sheetId="9" r:id="rChart"/>)";
    if (chart_first) {
      insert_before(part(entries, "xl/workbook.xml"), "<sheet name=\"data\"", chart);
    } else {
      insert_before(part(entries, "xl/workbook.xml"), "</sheets>", chart);
    }
    insert_before(part(entries, "xl/_rels/workbook.xml.rels"), "</Relationships>",
                  std::string(R"(<Relationship Id="rChart" Type=")") + kRelations +
                      R"(/chartsheet" Target="chartsheets/sheet1.xml"/>)");
    put_part(entries, "xl/chartsheets/sheet1.xml",
             std::string("<chartsheet xmlns=\"") + kMain + "\" xmlns:r=\"" + kRelations +
                 "\"><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews><drawing r:id=\"rId1\"/></chartsheet>");
    json = preview_of(entries);
    const nlohmann::json chart_sheet = {{"name", "chart"}, {"rows", nlohmann::json::array()}, {"truncated", false}};
    const nlohmann::json data_sheet = {{"name", "data"}, {"rows", {{"d"}}}, {"truncated", false}};
    EXPECT_EQ(json["sheets"], chart_first ? nlohmann::json::array({chart_sheet, data_sheet})
                                          : nlohmann::json::array({data_sheet, chart_sheet}));
    const auto path = dir_.path() / "charted.xlsx";
    tp::write_zip(path, entries);
    const UniqueFd fd(::open(path.c_str(), O_RDONLY));
    EXPECT_EQ(testing::error_of([&] { check_artifact_content(path, fd.get(), kNoStop); }), "<no error>");
  }

  // A shared-string part that the relationships name but the package lacks
  // is an empty table; only a cell that uses it fails.
  for (const bool used : {false, true}) {
    auto entries = tp::workbook_entries(
        {{"S", tp::worksheet(used ? R"(<c r="A1" t="s"><v>0</v></c>)" : tp::text_cell("A1", "plain"))}});
    insert_before(part(entries, "xl/_rels/workbook.xml.rels"), "</Relationships>",
                  std::string(R"(<Relationship Id="rStrings" Type=")") + kRelations +
                      R"(/sharedStrings" Target="sharedStrings.xml"/>)");
    json = preview_of(entries);
    if (used) {
      EXPECT_EQ(json, "could not read worksheet S: shared string index out of range");
    } else {
      EXPECT_EQ(json["sheets"][0]["rows"][0][0], "plain");
    }
  }

  // Escaped characters, in shared, inline and formula strings alike.
  const struct {
    const char* stored;
    const char* shown;
  } escapes[] = {
      {"a_x000D_b", "a\rb"},      {"_x005F_x000D_", "_x000D_"},       {"_x0041__x0042_", "AB"},
      {"_xD83D__xDE00_", "\xF0\x9F\x98\x80"}, {"_xD800_", "_xD800_"}, {"_xZZZZ_ and _x12_", "_xZZZZ_ and _x12_"},
      {"x_x00e9_", "x\xC3\xA9"},
  };
  std::string strings = std::string("<sst xmlns=\"") + kMain + "\">";
  cells.clear();
  for (std::size_t i = 0; i < std::size(escapes); ++i) {
    strings += std::string("<si><r><t>") + escapes[i].stored + "</t></r></si>";
    cells += fmt::format(R"(<c r="A{0}" t="s"><v>{1}</v></c>)", i + 1, i) +
             tp::text_cell(fmt::format("B{}", i + 1), escapes[i].stored) +
             fmt::format(R"(<c r="C{0}" t="str"><f>X()</f><v>{1}</v></c>)", i + 1, escapes[i].stored);
  }
  auto entries = tp::workbook_entries({{"E", tp::worksheet(cells)}});
  put_part(entries, "xl/sharedStrings.xml", strings + "</sst>");
  json = preview_of(entries);
  for (std::size_t i = 0; i < std::size(escapes); ++i) {
    const auto& shown = escapes[i].shown;
    EXPECT_EQ(json["sheets"][0]["rows"][i], nlohmann::json::array({shown, shown, shown}))
        << escapes[i].stored;
  }
}

// A formula shows its stored value, or its text where there is none or the
// workbook says the stored values are stale.
TEST_F(WorkbookTest, FormulasShowTheirValueOrTheirText) {
  const struct {
    const char* cell;
    const char* shown;
    const char* stale;  // with fullCalcOnLoad="1"
  } cells[] = {
      {R"(<c r="A1"><f>SUM(B2:B9)</f><v>45</v></c>)", "45", "=SUM(B2:B9)"},
      {R"(<c r="A2"><f>SUM(B2:B9)</f></c>)", "=SUM(B2:B9)", "=SUM(B2:B9)"},
      {R"(<c r="A3"><f>SUM(B2:B9)</f><v></v></c>)", "=SUM(B2:B9)", "=SUM(B2:B9)"},
      {R"(<c r="A4" t="str"><f>A1&amp;""</f><v></v></c>)", "", "=A1&\"\""},
      {R"(<c r="A5" t="str"><f>UPPER("a")</f><v>A</v></c>)", "A", "=UPPER(\"a\")"},
      {R"(<c r="A6" t="b"><f>A1&gt;2</f><v>1</v></c>)", "true", "=A1>2"},
      // A shared formula's later cells carry no text of their own.
      {R"(<c r="A7"><f t="shared" si="0"/><v>7</v></c>)", "7", "7"},
      {R"(<c r="A8"><v>8</v></c>)", "8", "8"},
  };
  std::string rows;
  for (const auto& c : cells) rows += c.cell;
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale values" : "stored values");
    auto entries = tp::workbook_entries({{"F", tp::worksheet(rows)}});
    if (stale) insert_before(part(entries, "xl/workbook.xml"), "</workbook>", R"(<calcPr calcId="124519" fullCalcOnLoad="1"/>)");
    const auto path = dir_.path() / "formulas.xlsx";
    tp::write_zip(path, entries);
    const auto json = nlohmann::json::parse(build_spreadsheet_preview(UniqueFd(::open(path.c_str(), O_RDONLY)), kNoStop));
    for (std::size_t i = 0; i < std::size(cells); ++i) {
      EXPECT_EQ(json["sheets"][0]["rows"][i][0], stale ? cells[i].stale : cells[i].shown) << cells[i].cell;
    }
  }
}

// Publishing refuses damage, lies and entities, never a bound of the
// preview's cost: a workbook past one publishes, and its preview names the
// bound or shows what it can.
TEST_F(WorkbookTest, PublishingRefusesFaultsNotCost) {
  const auto publish_check = [](const stdfs::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY));
    return testing::error_of([&] { check_artifact_content(path, fd.get(), kNoStop); });
  };
  const auto preview_of = [](const stdfs::path& path) {
    return value_or_error(
        [&] { return nlohmann::json::parse(build_spreadsheet_preview(UniqueFd(::open(path.c_str(), O_RDONLY)), kNoStop)); });
  };

  // 200,000 rows of 10 numbers: about 70 MB of sheet XML.
  const auto wide = dir_.path() / "wide.xlsx";
  {
    std::string rows;
    rows.reserve(72u << 20);
    for (int r = 1; r <= 200000; ++r) {
      const std::string number = std::to_string(r);
      rows.append("<row r=\"").append(number).append("\">");
      for (char c = 'A'; c < 'A' + 10; ++c) {
        rows.append("<c r=\"").append(1, c).append(number).append("\"><v>").append(number).append(".25</v></c>");
      }
      rows.append("</row>");
    }
    // zlib's fastest level: its default would be most of the test's time.
    tp::write_zip(wide, tp::workbook_entries({{"Data", tp::worksheet(rows, "A1:J200000")}}), false, 1);
  }
  EXPECT_EQ(publish_check(wide), "<no error>");
  EXPECT_EQ(preview_of(wide), "too large to preview: more than 64 MB expanded");

  // 110,000 distinct texts in 22,000 rows of 5, written as shared strings;
  // one cell of the first row uses the last string, which is fetched for it.
  const auto texts = dir_.path() / "texts.xlsx";
  {
    std::string strings = std::string("<sst xmlns=\"") + kMain + "\" count=\"110000\" uniqueCount=\"110000\">";
    for (int i = 0; i < 110000; ++i) strings += "<si><t>text " + std::to_string(i) + "</t></si>";
    std::string rows;
    for (int r = 1; r <= 22000; ++r) {
      rows += fmt::format("<row r=\"{}\">", r);
      for (int c = 0; c < 5; ++c) {
        rows += fmt::format(R"(<c r="{}{}" t="s"><v>{}</v></c>)", static_cast<char>('A' + c), r, (r - 1) * 5 + c);
      }
      if (r == 1) rows += R"(<c r="F1" t="s"><v>109999</v></c>)";
      rows += "</row>";
    }
    auto entries = tp::workbook_entries({{"Texts", tp::worksheet(rows, "A1:F22000")}});
    put_part(entries, "xl/sharedStrings.xml", strings + "</sst>");
    tp::write_zip(texts, entries);
  }
  EXPECT_EQ(publish_check(texts), "<no error>");
  const auto json = preview_of(texts);
  ASSERT_TRUE(json.is_object()) << json;
  const auto& rows = json["sheets"][0]["rows"];
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows[0], nlohmann::json::parse(R"(["text 0","text 1","text 2","text 3","text 4","text 109999"])"));
  EXPECT_EQ(rows[499][4], "text 2499");
  EXPECT_EQ(json["sheets"][0]["truncated"], true);

  // Damage, lies and entities stay refusals, with their own texts.
  const auto damaged = [&](const std::string& file, const std::function<void(std::string&)>& damage,
                           const tp::Entries& entries) {
    const auto path = dir_.path() / file;
    tp::write_zip(path, entries);
    auto data = fs::read_file(path, std::size_t{1} << 30);
    damage(data);
    fs::write_file_atomic(path, data);
    return path;
  };
  const auto sheet_bomb = tp::workbook_entries(
      {{"S", "<worksheet><sheetData>" + std::string(20u << 20, ' ') + "</sheetData></worksheet>"}});
  const auto with_app = tp::workbook_entries({{"S", sheet_}}, {{"docProps/app.xml", "<app>text</app>"}});
  const struct {
    const char* name;
    stdfs::path path;
    const char* error;
  } refused[] = {
      {"a sheet of 20 MB declaring 200 bytes",
       damaged("bomb.xlsx", [](std::string& d) { patch_entry(d, "xl/worksheets/sheet1.xml", 22, 24, 200); }, sheet_bomb),
       "invalid Excel XML: entry data is larger than its declared size"},
      {"a wrong CRC", damaged("crc.xlsx", [](std::string& d) { patch_entry(d, "docProps/app.xml", 14, 16, 12345); }, with_app),
       "invalid Excel XML: CRC error"},
      {"an entity", damaged("entity.xlsx", [](std::string&) {}, tp::workbook_entries({{"S", sheet_}}, {{"docProps/app.xml", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"}})),
       "invalid Excel XML: document type declarations are not allowed"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(publish_check(r.path), std::string("artifact extension/content mismatch: ") + r.error);
    EXPECT_EQ(preview_of(r.path), r.error);
  }
}

// A sheet of 100,000 rows of 10 columns, as ordinary exports make it, is
// checked for publishing and previewed.
TEST_F(WorkbookTest, AHundredThousandRowTablePublishesAndPreviews) {
  std::string rows;
  for (int r = 1; r <= 100000; ++r) {
    const std::string number = std::to_string(r);
    rows += "<row r=\"" + number + "\">";
    for (char c = 'A'; c < 'A' + 10; ++c) rows += std::string("<c r=\"") + c + number + "\"><v>" + number + "</v></c>";
    rows += "</row>";
  }
  const auto table = dir_.path() / "table.xlsx";
  tp::write_zip(table, tp::workbook_entries({{"Data", tp::worksheet(rows, "A1:J100000")}}));
  {
    const UniqueFd fd(::open(table.c_str(), O_RDONLY));
    EXPECT_EQ(testing::error_of([&] { check_artifact_content(table, fd.get(), kNoStop); }), "<no error>");
  }
  const auto json = nlohmann::json::parse(build_spreadsheet_preview(UniqueFd(::open(table.c_str(), O_RDONLY)), kNoStop));
  EXPECT_EQ(json["sheets"][0]["rows"].size(), 500u);
  EXPECT_EQ(json["sheets"][0]["truncated"], true);
}

// Parts with more than two million elements, within every bound of the
// package: 100,000 shared strings of three formatted runs each, and a pivot
// cache of 210,000 records, which no preview reads.
class LargePartsTest : public WorkbookTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LargePartsTest, Preview) {
  const bool rich_strings = GetParam();
  tp::Entries extra;
  std::string first_cell = R"(<c r="A1" t="inlineStr"><is><t>x</t></is></c>)";
  if (rich_strings) {
    std::string strings = std::string("<sst xmlns=\"") + kMain + "\" uniqueCount=\"100000\">";
    const std::string format = R"(<rPr><b/><sz val="11"/><color theme="1"/><rFont val="Calibri"/></rPr>)";
    for (int i = 0; i < 100000; ++i) {
      strings += "<si><r>" + format + "<t>a" + std::to_string(i) + "</t></r><r>" + format +
                 "<t xml:space=\"preserve\"> b</t></r><r>" + format + "<t>c</t></r></si>";
    }
    extra.emplace_back("xl/sharedStrings.xml", strings + "</sst>");
    first_cell = R"(<c r="A1" t="s"><v>99999</v></c>)";
  } else {
    std::string records = R"(<pivotCacheRecords xmlns=")" + std::string(kMain) + R"(" count="210000">)";
    for (int i = 0; i < 210000; ++i) {
      records += R"(<r><x v="1"/><n v=")" + std::to_string(i) +
                 R"("/><x v="1"/><n v="2.5"/><s v="k"/><x v="0"/><n v="7"/><b v="1"/><m/></r>)";
    }
    extra.emplace_back("xl/pivotCache/pivotCacheRecords1.xml", records + "</pivotCacheRecords>");
  }
  const auto path = dir_.path() / "large.xlsx";
  tp::write_zip(path, tp::workbook_entries({{"S", tp::worksheet(first_cell)}}, extra));
  const auto json = value_or_error(
      [&] { return nlohmann::json::parse(build_spreadsheet_preview(UniqueFd(::open(path.c_str(), O_RDONLY)), kNoStop)); });
  ASSERT_TRUE(json.is_object()) << json;
  EXPECT_EQ(json["sheets"][0]["rows"][0][0], rich_strings ? "a99999 bc" : "x");
}

INSTANTIATE_TEST_SUITE_P(Parts, LargePartsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "RichSharedStrings" : "PivotCacheRecords"; });

// Parts in every encoding the parser reads, and windows-1252, are decoded
// before their markup is followed. One declared in another encoding is read
// as UTF-8 up to its first byte of 0x80 or more: the preview refuses such a
// part only where it shows it, with the encoding's name; publishing takes
// it as read up to there.
TEST_F(WorkbookTest, PartsInEveryEncodingTheParserReads) {
  const std::string text = "\xC3\xA4\xE3\xB8\xA2";  // ä U+3E22
  const std::string rows = tp::text_cell("A1", text) + tp::text_cell("B1", "plain");
  const std::string declaration = R"(<?xml version="1.0" encoding="UTF-16"?>)";
  const std::string body = tp::worksheet(rows).substr(tp::worksheet(rows).find("?>") + 2);
  const auto declared = [&](const char* encoding, const std::string& cell) {
    return fmt::format(R"(<?xml version="1.0" encoding="{}"?>)", encoding) + body.substr(0, body.find("<c")) +
           tp::text_cell("A1", cell) + body.substr(body.find("</sheetData>"));
  };
  const auto core = [](const char* encoding, const std::string& title) {
    return tp::Entries{{"docProps/core.xml", fmt::format(R"(<?xml version="1.0" encoding="{}"?>)", encoding) +
                                                 R"(<cp:coreProperties xmlns:cp="urn:cp" xmlns:dc="urn:dc"><dc:title>)" +
                                                 title + "</dc:title></cp:coreProperties>"}};
  };
  const struct {
    const char* name;
    std::string sheet;
    tp::Entries extra;
    const char* first_cell;  // or the preview's error
  } cases[] = {
      {"UTF-16LE with a byte-order mark", tp::utf16(tp::worksheet(rows), true, true), {}, "\xC3\xA4\xE3\xB8\xA2"},
      {"UTF-16BE with a byte-order mark", tp::utf16(tp::worksheet(rows), false, true), {}, "\xC3\xA4\xE3\xB8\xA2"},
      {"UTF-16LE without", tp::utf16(tp::worksheet(rows), true, false), {}, "\xC3\xA4\xE3\xB8\xA2"},
      {"UTF-16BE without, declared", tp::utf16(declaration + body, false, false), {}, "\xC3\xA4\xE3\xB8\xA2"},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + tp::worksheet(rows), {}, "\xC3\xA4\xE3\xB8\xA2"},
      {"ISO-8859-1", declared("ISO-8859-1", "caf\xE9"), {}, "caf\xC3\xA9"},
      // The names writers use beside the registered ones.
      {"latin1", declared("latin1", "caf\xE9"), {}, "caf\xC3\xA9"},
      {"l1", declared("l1", "caf\xE9"), {}, "caf\xC3\xA9"},
      {"utf8", declared("utf8", "\xC3\xA4\xE3\xB8\xA2"), {}, "\xC3\xA4\xE3\xB8\xA2"},
      // ISO-8859-1 and US-ASCII by their other registered names.
      {"IBM819", declared("IBM819", "caf\xE9"), {}, "caf\xC3\xA9"},
      {"CP819", declared("CP819", "caf\xE9"), {}, "caf\xC3\xA9"},
      {"csISOLatin1", declared("csISOLatin1", "caf\xE9"), {}, "caf\xC3\xA9"},
      {"iso-ir-100", declared("iso-ir-100", "caf\xE9"), {}, "caf\xC3\xA9"},
      {"us", declared("us", "plain"), {}, "plain"},
      {"ISO646-US", declared("ISO646-US", "plain"), {}, "plain"},
      {"IBM367", declared("IBM367", "plain"), {}, "plain"},
      // The 27 code points of its own at 0x80-0x9F, ISO-8859-1 above.
      {"windows-1252", declared("windows-1252", "\x80 caf\xE9 \x9C\x9F"), {},
       "\xE2\x82\xAC caf\xC3\xA9 \xC5\x93\xC5\xB8"},
      {"windows-1252 core properties", tp::worksheet(rows), core("windows-1252", "Plan"), "\xC3\xA4\xE3\xB8\xA2"},
      {"Shift_JIS core properties", tp::worksheet(rows), core("Shift_JIS", "\x93\xFA\x96\x7B"), "\xC3\xA4\xE3\xB8\xA2"},
      {"Shift_JIS sheet in ASCII", declared("Shift_JIS", "ascii"), {}, "ascii"},
      {"Shift_JIS sheet", declared("Shift_JIS", "\x93\xFA\x96\x7B"), {}, "unsupported XML encoding: Shift_JIS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_.path() / "encoded.xlsx";
    tp::write_zip(path, tp::workbook_entries({{"S", c.sheet}}, c.extra));
    const auto json = value_or_error(
        [&] { return nlohmann::json::parse(build_spreadsheet_preview(UniqueFd(::open(path.c_str(), O_RDONLY)), kNoStop)); });
    if (json.is_object()) {
      EXPECT_EQ(json["sheets"][0]["rows"][0][0], c.first_cell);
    } else {
      EXPECT_EQ(json, c.first_cell);
    }
    const UniqueFd fd(::open(path.c_str(), O_RDONLY));
    EXPECT_EQ(testing::error_of([&] { check_artifact_content(path, fd.get(), kNoStop); }), "<no error>");
  }
  // A document's main part under each other name, its root right: the
  // publish check reads the part, as it reads one declared ISO-8859-1.
  const std::string docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
  for (const char* name : {"IBM819", "CP819", "csISOLatin1", "iso-ir-100", "us", "ISO646-US", "IBM367"}) {
    SCOPED_TRACE(name);
    auto entries = tp::office_entries("word/document.xml", "document", docx, "word/document.xml");
    entries[2].second = fmt::format(R"(<?xml version="1.0" encoding="{}"?>)", name) +
                        R"(<w:document xmlns:w="urn:x"><w:body><w:t>plain</w:t></w:body></w:document>)";
    const auto path = dir_.path() / "encoded.docx";
    tp::write_zip(path, entries);
    const UniqueFd fd(::open(path.c_str(), O_RDONLY));
    EXPECT_EQ(testing::error_of([&] { check_artifact_content(path, fd.get(), kNoStop); }), "<no error>");
  }
}

// Packages that are large or odd: each is decided within its bounds (a
// million entries at once, by the end record's count), a stop ends even the
// opening of a large one, and what a reader limit would once have let
// through (a wrong root behind a long attribute, garbage after a spent
// budget, a second central directory) is refused.
TEST_F(WorkbookTest, PackagesLargeOrOddAreDecidedWithinTheirBounds) {
  const auto book = tp::workbook_entries({{"S", sheet_}});
  const std::string docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
  const auto document = [&](const std::string& main) {
    auto entries = tp::office_entries("word/document.xml", "document", docx, "word/document.xml");
    entries[2].second = main;
    return entries;
  };
  const std::string attribute(2u << 20, 'v');
  // Media, which no check reads: only the directories show the overlap.
  std::vector<std::string> overlapping;
  for (int i = 0; i < 1000; ++i) overlapping.push_back(fmt::format("xl/media/image{}.png", i));
  constexpr const char* kEntries = "too large to preview: more than 4096 entries";
  constexpr const char* kMismatch = "artifact extension/content mismatch: ";
  const std::string two_directories = "invalid Excel workbook: the archive has more than one central directory";
  const std::string inconsistent = "invalid Excel workbook: Zip archive inconsistent";
  const struct {
    const char* name;
    std::function<void(const stdfs::path&)> write;
    const char* preview;  // nothing: not previewed (a document, or a stop's row); "": previews
    std::string publish;
    bool stopped = false;  // asked to stop while the check reads
    const char* file = "odd.xlsx";
  } cases[] = {
      {"a million empty entries",
       [&](const stdfs::path& path) { fs::write_file_atomic(path, tp::many_entries_zip(book, 1'000'000)); }, kEntries,
       "<no error>"},
      {"a stop while 99,990 entries are opened",
       [&](const stdfs::path& path) { fs::write_file_atomic(path, tp::many_entries_zip(book, 99'990)); }, nullptr,
       "cancelled", true},
      {"65,535 entries without a ZIP64 record",
       [&](const stdfs::path& path) { fs::write_file_atomic(path, tp::many_entries_zip(book, 65'535 - book.size())); },
       kEntries, "<no error>"},
      {"two central directories",
       [&](const stdfs::path& path) {
         fs::write_file_atomic(path, tp::two_directories_zip(book, overlapping, "<a>" + std::string(16u << 10, ' ') + "</a>"));
       },
       two_directories.c_str(), kMismatch + two_directories},
      {"a ZIP64 record apart from its directory",
       [&](const stdfs::path& path) {
         fs::write_file_atomic(path, tp::zip64_record_apart_zip(book, overlapping, "<a>" + std::string(16u << 10, ' ') + "</a>"));
       },
       inconsistent.c_str(), kMismatch + inconsistent},
      // A root is decided by its name once read: a long attribute on it or a
      // long comment before it lets the right one pass, and a wrong one stays
      // refused.
      {"a wrong root with a 2 MiB attribute",
       [&](const stdfs::path& path) {
         tp::write_zip(path, document(R"(<w:presentation xmlns:w="urn:x" w:v=")" + attribute + R"("/>)"));
       },
       nullptr, std::string(kMismatch) + "invalid Word document main document root", false, "odd.docx"},
      {"a wrong root behind a 2 MiB comment",
       [&](const stdfs::path& path) {
         tp::write_zip(path, document("<!--" + attribute + R"(--><w:presentation xmlns:w="urn:x"/>)"));
       },
       nullptr, std::string(kMismatch) + "invalid Word document main document root", false, "odd.docx"},
      {"a right root with a 2 MiB attribute",
       [&](const stdfs::path& path) {
         tp::write_zip(path, document(R"(<?xml version="1.0"?><w:document xmlns:w="urn:x" w:v=")" + attribute +
                                      R"("><w:body/></w:document>)"));
       },
       nullptr, "<no error>", false, "report.docx"},
      {"a right root behind a 2 MiB comment",
       [&](const stdfs::path& path) {
         tp::write_zip(path, document("<?xml version=\"1.0\"?>\n<!--" + attribute +
                                      R"(--><?keep this?><w:document xmlns:w="urn:x"><w:body/></w:document>)"));
       },
       nullptr, "<no error>", false, "report.docx"},
      // Read in the part's own encoding: in UTF-16, behind a prefix longer
      // than any name, and behind a comment as long as the part's budget
      // allows the right root passes; in UTF-7, whose bytes below 0x80 are
      // not all what they are in ASCII, not even the root's name is read.
      {"a right root in UTF-16 behind a 2 MiB comment",
       [&](const stdfs::path& path) {
         tp::write_zip(path, document(tp::utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><!--" + attribute +
                                                    R"(--><w:document xmlns:w="urn:x"><w:body/></w:document>)",
                                                true, true)));
       },
       nullptr, "<no error>", false, "report.docx"},
      {"a right root behind a 2 KiB prefix with a 2 MiB attribute",
       [&](const stdfs::path& path) {
         const std::string prefix(2048, 'p');
         tp::write_zip(path, document("<?xml version=\"1.0\"?><" + prefix + ":document xmlns:" + prefix + "=\"urn:x\" " +
                                      prefix + ":v=\"" + attribute + "\"><" + prefix + ":body/></" + prefix +
                                      ":document>"));
       },
       nullptr, "<no error>", false, "report.docx"},
      {"a right root behind a 63.5 MiB comment",
       [&](const stdfs::path& path) {
         auto entries = document("");
         entries.erase(entries.begin() + 2);
         tp::write_zip_with_generated(path, entries,
                                      {{"word/document.xml", "<?xml version=\"1.0\"?><!--", std::string(4096, ' '),
                                        R"(--><w:document xmlns:w="urn:x"><w:body/></w:document>)", 127ull << 19}});
       },
       nullptr, "<no error>", false, "report.docx"},
      {"a UTF-7 part whose comment hides a wrong root",
       [&](const stdfs::path& path) {
         // In UTF-7 the run between "+" and "-" is
         // "--><w:presentation xmlns:w="urn:x"/><!--": the comment ends, and
         // a presentation is the root; read as ASCII it is text of the comment.
         tp::write_zip(path, document(R"(<?xml version="1.0" encoding="UTF-7"?><!--)" + attribute +
                                      " +AC0ALQA+ADwAdwA6AHAAcgBlAHMAZQBuAHQAYQB0AGkAbwBuACAAeABtAGwAbgBzADoAdwA9ACIAdQBy"
                                      "AG4AOgB4ACIALwA+ADwAIQAtAC0- -->"
                                      R"(<w:document xmlns:w="urn:x"><w:body/></w:document>)"));
       },
       nullptr, std::string(kMismatch) + "Word document main document XML is in UTF-7, an encoding the check does not read",
       false, "odd.docx"},
      {"a Shift_JIS part with Japanese text before its root",
       [&](const stdfs::path& path) {
         tp::write_zip(path, document("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><!-- \x93\xFA\x96\x7B -->"
                                      R"(<w:document xmlns:w="urn:x"><w:body/></w:document>)"));
       },
       nullptr,
       std::string(kMismatch) + "Word document main document XML is in Shift_JIS, an encoding the check does not read",
       false, "odd.docx"},
      {"a right root behind a comment past the part's budget",
       [&](const stdfs::path& path) {
         auto entries = document("");
         entries.erase(entries.begin() + 2);
         tp::write_zip_with_generated(path, entries,
                                      {{"word/document.xml", "<?xml version=\"1.0\"?><!--", std::string(4096, ' '),
                                        R"(--><w:document xmlns:w="urn:x"><w:body/></w:document>)", 65ull << 20}});
       },
       nullptr,
       std::string(kMismatch) +
           "invalid Word document main document root: none in the 64 MiB the check reads of a part",
       false, "odd.docx"},
      {"a workbook's content types behind a 2 MiB comment",
       [&](const stdfs::path& path) {
         auto entries = book;
         entries[0].second.insert(entries[0].second.find("?>") + 2, "<!--" + attribute + "-->");
         tp::write_zip(path, entries);
       },
       "too large to preview: an XML comment longer than 1 MB", "<no error>", false, "report.xlsx"},
      {"a part declared UTF8 with a non-ASCII character",
       [&](const stdfs::path& path) {
         tp::write_zip(path, document(R"(<?xml version="1.0" encoding="UTF8"?><w:document xmlns:w="urn:x" w:t="café">)"
                                      R"(<w:body/></w:document>)"));
       },
       nullptr, "<no error>", false, "utf8.docx"},
      {"garbage after content types that spend a budget",
       [&](const stdfs::path& path) {
         auto entries = document("PK\x03\x04 not XML at all");
         entries.erase(entries.begin());
         tp::write_zip_with_generated(
             path, entries,
             {{"[Content_Types].xml",
               R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Override PartName="/word/document.xml" ContentType=")" +
                   docx + R"("/>)",
               std::string(4096, ' '), "</Types>", 65u << 20}});
       },
       nullptr,
       std::string(kMismatch) + "invalid Word document main document XML: not well-formed (invalid token) at line 1, column 2",
       false, "odd.docx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path path = dir_.path() / c.file;
    c.write(path);
    if (c.preview) {
      const auto began = std::chrono::steady_clock::now();
      const auto preview = testing::error_of([&] { build_spreadsheet_preview(UniqueFd(::open(path.c_str(), O_RDONLY)), kNoStop); });
      EXPECT_EQ(preview, *c.preview ? c.preview : "<no error>");
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    }
    const UniqueFd fd(::open(path.c_str(), O_RDONLY));
    if (c.stopped) {
      const auto stopped = testing::stop_after([&](std::stop_token stop) { check_artifact_content(path, fd.get(), stop); },
                                               std::chrono::milliseconds(100));
      EXPECT_EQ(stopped.outcome, c.publish);
      EXPECT_LT(stopped.took, std::chrono::seconds(1)) << stopped.took.count() << " ms";
      continue;
    }
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::error_of([&] { check_artifact_content(path, fd.get(), kNoStop); }), c.publish);
    if (std::string_view(c.name) == "a million empty entries") {
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    }
  }
}

// A stop asked for by another thread while a long part is being read ends
// the preview within a second.
TEST_F(WorkbookTest, AStopDuringALongParseEndsIt) {
  const auto path = dir_.path() / "slow.xlsx";
  tp::write_zip(path, tp::slow_workbook_entries(40), false, 1);
  // Well into the part: the reading has begun, and goes on for seconds.
  const auto stopped = testing::stop_after(
      [&](std::stop_token stop) { build_spreadsheet_preview(UniqueFd(::open(path.c_str(), O_RDONLY)), stop); },
      std::chrono::milliseconds(500));
  EXPECT_EQ(stopped.outcome, "cancelled");
  EXPECT_LT(stopped.took, std::chrono::seconds(1)) << stopped.took.count() << " ms";
}

// A table written column by column (as pandas does through xlsxwriter)
// numbers its strings a column at a time: past the strings kept on opening,
// the preview still shows every column of its rows.
TEST_F(WorkbookTest, TablesWrittenColumnByColumnShowEveryColumn) {
  constexpr int kRows = 50000;
  std::string strings = std::string("<sst xmlns=\"") + kMain + "\" count=\"150000\" uniqueCount=\"150000\">";
  for (const char column : {'a', 'b', 'c'}) {
    for (int r = 0; r < kRows; ++r) strings += fmt::format("<si><t>{}{}</t></si>", column, r);
  }
  std::string rows;
  for (int r = 0; r < kRows; ++r) {
    rows += fmt::format("<row r=\"{}\">", r + 1);
    for (int c = 0; c < 3; ++c) {
      rows += fmt::format(R"(<c r="{}{}" t="s"><v>{}</v></c>)", static_cast<char>('A' + c), r + 1, c * kRows + r);
    }
    rows += "</row>";
  }
  auto entries = tp::workbook_entries({{"Table", tp::worksheet(rows, "A1:C50000")}});
  put_part(entries, "xl/sharedStrings.xml", strings + "</sst>");
  const auto path = dir_.path() / "columns.xlsx";
  tp::write_zip(path, entries);
  const auto json = nlohmann::json::parse(build_spreadsheet_preview(UniqueFd(::open(path.c_str(), O_RDONLY)), kNoStop));
  const auto& shown = json["sheets"][0]["rows"];
  ASSERT_EQ(shown.size(), 500u);
  EXPECT_EQ(shown[0], nlohmann::json::parse(R"(["a0","b0","c0"])"));
  EXPECT_EQ(shown[499], nlohmann::json::parse(R"(["a499","b499","c499"])"));
  const UniqueFd fd(::open(path.c_str(), O_RDONLY));
  EXPECT_EQ(testing::error_of([&] { check_artifact_content(path, fd.get(), kNoStop); }), "<no error>");
}

// Array formulas as xlsxwriter writes them: it cannot calculate, so it
// asks for a calculation on opening (fullCalcOnLoad) and fills the range
// with placeholder zeros.
TEST_F(WorkbookTest, ArrayFormulasFromXlsxWriter) {
  const auto path = dir_.path() / "arrays.xlsx";
  const std::string script = R"py(
import sys, xlsxwriter
book = xlsxwriter.Workbook(sys.argv[1], {"use_future_functions": True})
sheet = book.add_worksheet("F")
sheet.write_column("B1", [3, 1, 2])
sheet.write_array_formula("A1:A3", "{=SORT(B1:B3)}")
sheet.write_array_formula("C1:D2", "{=B1:B2*2}")
sheet.write_array_formula("E1:E1", "{=SUM(B1:B3*B1:B3)}")
sheet.write_formula("F1", "=STDEV.S(B1:B3)")
sheet.write_formula("G1", '="_xlfn.kept"')
book.close()
)py";
  fs::write_file_atomic(dir_.path() / "arrays.py", script);
  // Debian's interpreter, which has Debian's xlsxwriter.
  ASSERT_EQ(std::system(fmt::format("/usr/bin/python3 '{}' '{}'", (dir_.path() / "arrays.py").string(), path.string()).c_str()), 0)
      << "needs python3-xlsxwriter (scripts/install-deps.sh)";
  const auto json = nlohmann::json::parse(build_spreadsheet_preview(UniqueFd(::open(path.c_str(), O_RDONLY)), kNoStop));
  EXPECT_EQ(json["sheets"][0]["rows"], nlohmann::json::parse(R"js([
    ["{=SORT(B1:B3)}", "3", "{=B1:B2*2}", "", "{=SUM(B1:B3*B1:B3)}", "=STDEV.S(B1:B3)", "=\"_xlfn.kept\""],
    ["", "1"],
    ["", "2"]
  ])js")) << json.dump();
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
  // Every integer below 2^53 is exact and shows in plain digits; at and
  // above, the shortest text that reads back to the same number.
  const struct {
    double value;
    const char* text;
  } large[] = {
      {9007199254740991.0, "9007199254740991"},      {9007199254740992.0, "9.007199254740992e+15"},
      {9007199254740994.0, "9.007199254740994e+15"}, {1.234567890123457e19, "1.234567890123457e+19"},
      {1e20, "1e+20"},                               {-9007199254740992.0, "-9.007199254740992e+15"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& l : large) {
    const auto text = format_excel_number(l.value);
    EXPECT_EQ(text, l.text);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, l.value) << text;
  }
  EXPECT_EQ(number_format_kind(164, "yyyy-mm-dd"), 1);
  EXPECT_EQ(number_format_kind(165, "[h]:mm:ss"), 2);
  EXPECT_EQ(number_format_kind(166, "\"Day\" 0.00;[Red]-0.00"), 0);
  EXPECT_EQ(number_format_kind(167, "[$-409]#,##0"), 0);
}

}  // namespace
}  // namespace norva::artifact_tool
