// Listing a task with many artifacts, and previewing and checking large
// workbooks. Goals: 5,000 files listed within 1 s; a 12 MiB workbook
// previewed within 2 s; a sheet of 100,000 rows of 10 columns previewed and
// checked for publishing as fast as its first 40,000 cells allow; a
// workbook holding one attribute value of 1 to 60 MiB previewed (ending at
// the 1 MB markup bound) and checked in well under 2 s, its time flat in the
// attribute's length, in UTF-16 as in UTF-8; text dense with references
// read within twice the time of plain text; 200,000 rows of 10 columns, a
// document part of 1 GiB (within 2 s) and 1,000 overlapping entries
// (refused within 1 s) checked for publishing.

#include <fcntl.h>
#include <zip.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "artifact_tool/artifact_catalogue.h"
#include "artifact_tool/artifact_preview.h"
#include "artifact_tool/content_checks.h"
// The tests' package builders: made in code, as the tests make theirs.
#include "../app/tests/artifact_tool/package_fixtures.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/stop.h"

namespace {

namespace stdfs = std::filesystem;
using namespace norva;
namespace testing_packages = norva::artifact_tool::testing_packages;

// Times the publish-time content check of the file; a check that refuses
// it is timed too, and counted.
void check_repeatedly(benchmark::State& state, const stdfs::path& path) {
  double refused = 0;
  for (auto _ : state) {
    const artifact_tool::UniqueFd fd(::open(path.c_str(), O_RDONLY));
    try {
      artifact_tool::check_artifact_content(path, fd.get(), kNoStop);
    } catch (const Error&) {
      ++refused;
    }
  }
  state.counters["refused"] = refused;
}

void BM_ListFiveThousandArtifacts(benchmark::State& state) {
  norva::testing::TempDir dir;
  const auto run = dir.path() / "run";
  for (int i = 0; i < 5000; ++i) {
    const auto path = run / "outputs" / fmt::format("d{}", i % 50) / fmt::format("file{}.txt", i);
    stdfs::create_directories(path.parent_path());
    fs::write_file_atomic(path, "x");
  }
  tasks::AgentTaskSnapshot task;
  task.task_id = "bench";
  task.run_dir = run.string();
  for (auto _ : state) benchmark::DoNotOptimize(artifact_tool::list_task_artifacts(task));
}
BENCHMARK(BM_ListFiveThousandArtifacts)->Unit(benchmark::kMillisecond);

// A workbook close to the 12 MiB read limit: one sheet of stored
// (uncompressed) inline-string cells.
void BM_PreviewLargeWorkbook(benchmark::State& state) {
  norva::testing::TempDir dir;
  const auto path = dir.path() / "book.xlsx";
  std::string cells;
  for (int r = 1; cells.size() < (11u << 20); ++r) {
    cells += fmt::format(R"(<row r="{0}"><c r="A{0}" t="inlineStr"><is><t>row {0} text</t></is></c><c r="B{0}"><v>{0}.5</v></c></row>)", r);
  }
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"[Content_Types].xml", R"(<Types><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/></Types>)"},
      {"xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Type="t/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + cells + "</sheetData></worksheet>"},
  };
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, data] : entries) {
    const auto index = zip_file_add(archive, name.c_str(), zip_source_buffer(archive, data.data(), data.size(), 0), 0);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  zip_close(archive);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        artifact_tool::build_spreadsheet_preview(artifact_tool::UniqueFd(::open(path.c_str(), O_RDONLY)), kNoStop));
  }
}
BENCHMARK(BM_PreviewLargeWorkbook)->Unit(benchmark::kMillisecond);

// 100,000 rows of 10 number cells, deflated as writers store them (about
// 3 MB on disk, 25 MB of sheet XML).
std::filesystem::path hundred_thousand_rows(const stdfs::path& dir) {
  const auto path = dir / "table.xlsx";
  std::string rows;
  for (int r = 1; r <= 100000; ++r) {
    const std::string number = std::to_string(r);
    rows += "<row r=\"" + number + "\">";
    for (char c = 'A'; c < 'A' + 10; ++c) rows += std::string("<c r=\"") + c + number + "\"><v>" + number + "</v></c>";
    rows += "</row>";
  }
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"[Content_Types].xml", R"(<Types><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/></Types>)"},
      {"_rels/.rels", R"(<Relationships><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
      {"xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Type="t/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", "<worksheet><dimension ref=\"A1:J100000\"/><sheetData>" + rows + "</sheetData></worksheet>"},
  };
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, data] : entries) {
    zip_file_add(archive, name.c_str(), zip_source_buffer(archive, data.data(), data.size(), 0), 0);
  }
  zip_close(archive);
  return path;
}

void BM_PreviewHundredThousandRows(benchmark::State& state) {
  norva::testing::TempDir dir;
  const auto path = hundred_thousand_rows(dir.path());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        artifact_tool::build_spreadsheet_preview(artifact_tool::UniqueFd(::open(path.c_str(), O_RDONLY)), kNoStop));
  }
}
BENCHMARK(BM_PreviewHundredThousandRows)->Unit(benchmark::kMillisecond);

// The publish-time content check of the same workbook.
void BM_CheckHundredThousandRows(benchmark::State& state) {
  norva::testing::TempDir dir;
  const auto path = hundred_thousand_rows(dir.path());
  check_repeatedly(state, path);
}
BENCHMARK(BM_CheckHundredThousandRows)->Unit(benchmark::kMillisecond);

// A small workbook whose one sheet holds a single attribute value of the
// argument's MiB, deflated to a few kilobytes per MiB. In UTF-16 the value
// is of U+3E22, whose bytes 22 3E are a quote and a tag's end in ASCII.
stdfs::path long_attribute(const stdfs::path& dir, std::size_t mib, bool utf16 = false) {
  const auto path = dir / "long.xlsx";
  std::string sheet;
  if (utf16) {
    std::string units = "\xFF\xFE";  // the byte-order mark
    units += testing_packages::utf16("<worksheet><sheetData><row r=\"1\" x=\"", true, false);
    std::string value = "\x22\x3E";
    while (value.size() < (mib << 20)) value += value;
    value.resize(mib << 20);
    sheet = units + value + testing_packages::utf16("\"/></sheetData></worksheet>", true, false);
  } else {
    sheet = "<worksheet><sheetData><row r=\"1\" x=\"" + std::string(mib << 20, 'a') + "\"/></sheetData></worksheet>";
  }
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"[Content_Types].xml", R"(<Types><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/></Types>)"},
      {"xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Type="t/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", sheet},
  };
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, data] : entries) {
    zip_file_add(archive, name.c_str(), zip_source_buffer(archive, data.data(), data.size(), 0), 0);
  }
  zip_close(archive);
  return path;
}

void BM_PreviewLongAttribute(benchmark::State& state) {
  norva::testing::TempDir dir;
  const auto path = long_attribute(dir.path(), static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  double failed = 0;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(
          artifact_tool::build_spreadsheet_preview(artifact_tool::UniqueFd(::open(path.c_str(), O_RDONLY)), kNoStop));
    } catch (const Error&) {
      ++failed;
    }
  }
  state.counters["failed"] = failed;
}
// Arguments: MiB, and 1 for the UTF-16 form.
BENCHMARK(BM_PreviewLongAttribute)
    ->ArgsProduct({{1, 4, 16, 60}, {0, 1}})
    ->ArgNames({"mib", "utf16"})
    ->Unit(benchmark::kMillisecond);

void BM_CheckLongAttribute(benchmark::State& state) {
  norva::testing::TempDir dir;
  const auto path = long_attribute(dir.path(), static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  check_repeatedly(state, path);
}
BENCHMARK(BM_CheckLongAttribute)
    ->ArgsProduct({{1, 4, 16, 60}, {0, 1}})
    ->ArgNames({"mib", "utf16"})
    ->Unit(benchmark::kMillisecond);

// A workbook with a document part of 16 MiB of text: plain words (0) or as
// dense with references as a writer escaping every '&' and '<' makes it
// (1). The preview's inspection reads the part whole; the figure per MiB is
// the time over 16.
void BM_PreviewText(benchmark::State& state) {
  norva::testing::TempDir dir;
  const auto path = dir.path() / "text.xlsx";
  const std::string piece = state.range(0) != 0 ? "R&amp;D &lt;b&gt; &#x4E2D; " : "plain words of text here ";
  std::string text = "<Properties><p>";
  while (text.size() < (16u << 20)) text += piece;
  text += "</p></Properties>";
  auto entries = testing_packages::workbook_entries(
      {{"S", testing_packages::worksheet(testing_packages::text_cell("A1", "x"))}}, {{"docProps/custom.xml", text}});
  testing_packages::write_zip(path, entries, false, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        artifact_tool::build_spreadsheet_preview(artifact_tool::UniqueFd(::open(path.c_str(), O_RDONLY)), kNoStop));
  }
}
BENCHMARK(BM_PreviewText)->Arg(0)->Arg(1)->ArgName("references")->Unit(benchmark::kMillisecond);

// The publish check of a workbook with 1,000 more entries whose data
// overlap (each runs over all later headers to one 16 KiB kernel): refused.
void BM_CheckOverlappingEntries(benchmark::State& state) {
  norva::testing::TempDir dir;
  const auto path = dir.path() / "overlap.xlsx";
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back(fmt::format("xl/worksheets/extra{}.xml", i));
  const auto book = testing_packages::workbook_entries(
      {{"S", testing_packages::worksheet(testing_packages::text_cell("A1", "x"))}});
  fs::write_file_atomic(path, testing_packages::overlapping_zip(book, names, "<a>" + std::string(16u << 10, ' ') + "</a>", false));
  check_repeatedly(state, path);
}
BENCHMARK(BM_CheckOverlappingEntries)->Unit(benchmark::kMillisecond);

// The publish check of a workbook with one honest document part of 1 GiB
// (deflated, about 1 MB on disk): the check reads its budget and passes.
void BM_CheckGiantDocumentPart(benchmark::State& state) {
  norva::testing::TempDir dir;
  const auto path = dir.path() / "giant.xlsx";
  testing_packages::write_zip_with_generated(
      path, testing_packages::workbook_entries({{"S", testing_packages::worksheet(testing_packages::text_cell("A1", "x"))}}),
      {{"docProps/custom.xml", "<Properties>", "<property name=\"p\"><lpwstr>v</lpwstr></property>", "</Properties>",
        1ull << 30}});
  check_repeatedly(state, path);
}
BENCHMARK(BM_CheckGiantDocumentPart)->Unit(benchmark::kMillisecond);

// 200,000 rows of 10 number cells (about 70 MB of sheet XML, past the
// preview's 64 MB bound): the publish-time check.
void BM_CheckTwoHundredThousandRows(benchmark::State& state) {
  norva::testing::TempDir dir;
  const auto path = dir.path() / "wide.xlsx";
  {
    std::string rows;
    for (int r = 1; r <= 200000; ++r) {
      const std::string number = std::to_string(r);
      rows += "<row r=\"" + number + "\">";
      for (char c = 'A'; c < 'A' + 10; ++c) {
        rows += std::string("<c r=\"") + c + number + "\"><v>" + number + ".25</v></c>";
      }
      rows += "</row>";
    }
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"[Content_Types].xml", R"(<Types><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/></Types>)"},
        {"xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
        {"xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Type="t/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
        {"xl/worksheets/sheet1.xml", "<worksheet><dimension ref=\"A1:J200000\"/><sheetData>" + rows + "</sheetData></worksheet>"},
    };
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const auto& [name, data] : entries) {
      zip_file_add(archive, name.c_str(), zip_source_buffer(archive, data.data(), data.size(), 0), 0);
    }
    zip_close(archive);
  }
  check_repeatedly(state, path);
}
BENCHMARK(BM_CheckTwoHundredThousandRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
