// Workbook and package readers of the artifact checks and previews: the
// spreadsheet preview (which runs the workbook inspection first), the
// structural checks of Word, PowerPoint and Excel packages, and the ZIP
// reader under them. The first byte chooses the reader; the rest is the
// file.
//
// Invariants: a bad file gives norva::Error; a package the inspection passes
// keeps its entry and expanded-size limits; the preview is JSON within its
// bounds (sheets, rows, columns, text).

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "artifact_tool/artifact_preview.h"
#include "artifact_tool/content_checks.h"
#include "artifact_tool/file_identity.h"
#include "artifact_tool/package_reader.h"
#include "artifact_tool/workbook_inspection.h"
#include "fuzz_support.h"
#include "util/error.h"
#include "util/stop.h"

namespace {

using namespace norva::artifact_tool;

UniqueFd memory_file(std::string_view bytes) {
  const int fd = ::memfd_create("norva-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return UniqueFd(fd);
}

void check_preview(std::string_view bytes) {
  std::string preview;
  try {
    preview = build_spreadsheet_preview(memory_file(bytes), norva::kNoStop);
  } catch (const norva::Error&) {
    return;
  }
  const auto value = nlohmann::json::parse(preview, nullptr, false);
  NORVA_FUZZ_CHECK(value.is_object(), preview);
  const auto& sheets = value.at("sheets");
  NORVA_FUZZ_CHECK(sheets.is_array() && sheets.size() <= 5);
  std::size_t text = 0;
  for (const auto& sheet : sheets) {
    const auto& rows = sheet.at("rows");
    NORVA_FUZZ_CHECK(rows.size() <= 500);
    for (const auto& row : rows) {
      NORVA_FUZZ_CHECK(row.size() <= 80);
      for (const auto& cell : row) text += cell.get_ref<const std::string&>().size();
    }
  }
  NORVA_FUZZ_CHECK(text <= (2u << 20));
  // The inspection passed: the package keeps its limits.
  const auto package = ZipPackage::open_memory(bytes, {kWorkbookMaxEntries, norva::kNoStop});
  NORVA_FUZZ_CHECK(package.entry_count() <= kWorkbookMaxEntries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, bytes] = norva::fuzz::select(data, size);
  switch (selector % 4) {
    case 0:
      check_preview(bytes);
      break;
    case 1:
    case 2: {
      static const char* const kNames[] = {"report.docx", "slides.pptx", "table.xlsx", "paper.pdf"};
      const auto file = memory_file(bytes);
      try {
        check_artifact_content(kNames[(selector >> 2) % 4], file.get(), norva::kNoStop);
      } catch (const norva::Error&) {
      }
      break;
    }
    case 3:
      try {
        const auto package = inspect_excel_workbook(bytes, norva::kNoStop);
        NORVA_FUZZ_CHECK(package.entry_count() <= kWorkbookMaxEntries);
        std::uint64_t declared = 0;
        for (std::uint64_t i = 0; i < package.entry_count(); ++i) declared += package.entry(i).size;
        NORVA_FUZZ_CHECK(declared <= kWorkbookMaxExpandedBytes);
      } catch (const norva::Error&) {
      }
      break;
  }
  return 0;
}
