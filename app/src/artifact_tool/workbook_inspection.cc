#include "artifact_tool/workbook_inspection.h"

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "artifact_tool/file_identity.h"
#include "artifact_tool/package_reader.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::artifact_tool {

using unicode::is_valid_utf8;
using unicode::to_lower;

namespace {

bool is_worksheet_part(const std::string& name) {
  constexpr std::string_view prefix = "xl/worksheets/";
  return name.size() >= 14 && name.compare(0, prefix.size(), prefix) == 0 && name.size() >= 4 &&
         name.compare(name.size() - 4, 4, ".xml") == 0;
}

bool is_xml_part(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || name.size() - dot - 1 != 3) return false;
  const std::string ext = to_lower(name.substr(dot + 1));
  return ext == "xml";
}

// uniqueCount: decimal digits with one optional leading '+', fitting 64 bits.
std::optional<std::uint64_t> parse_unique_count(std::string_view value) {
  if (!is_valid_utf8(value)) return std::nullopt;
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

// Reads one XML part. With `bounded` (the preview), a limit of the reader
// refuses the workbook; without (publishing), reading the part ends there.
// False once the publish check's budget is spent: no part is read further.
bool scan_xml_part(const ZipPackage& package, std::uint64_t index, bool bounded, std::stop_token stop) {
  bool worksheet = false;
  std::uint64_t cells = 0;
  XmlStreamReader::Handler handler;
  handler.on_start = [&](std::string_view name, const XmlStreamReader::Attributes& attributes) {
    const auto local = local_name(name);
    if (local == "worksheet") {
      worksheet = true;
    } else if (local == "sst") {
      // The count is only metadata: the reader keeps the strings a preview
      // shows, however many there are.
      for (const auto& [key, value] : attributes) {
        if (local_name(key) == "uniqueCount" && !parse_unique_count(value)) {
          throw Error("invalid Excel shared string count metadata");
        }
      }
    } else if (local == "c" && worksheet) {
      if (++cells > kWorkbookMaxScannedCells) return false;
    }
    return true;
  };
  // Errors of the handler carry their own message; the reader's get the
  // XML prefix.
  struct HandlerError {
    Error error;
  };
  auto checked = handler;
  checked.on_start = [&](std::string_view name, const XmlStreamReader::Attributes& attributes) {
    try {
      return handler.on_start(name, attributes);
    } catch (Error& e) {
      throw HandlerError{std::move(e)};
    }
  };
  try {
    auto stream = package.open_entry(index);
    XmlStreamReader::read(stream, checked, stop);
  } catch (HandlerError& e) {
    throw e.error;
  } catch (const WorkBudgetSpent&) {
    return false;
  } catch (const UnsupportedXmlEncoding&) {
    // Read up to there; the workbook reader refuses it where it is shown.
  } catch (const ReaderLimit&) {
    if (bounded) throw;
  } catch (const Error& e) {
    throw Error(fmt::format("invalid Excel XML: {}", e.message()));
  }
  return true;
}

}  // namespace

void inspect_excel_package(const ZipPackage& package, bool bounded, std::stop_token stop) {
  const std::uint64_t count = package.entry_count();
  if (bounded && count > kWorkbookMaxEntries) {
    throw TooManyEntries(kWorkbookMaxEntries);
  }
  bool workbook = false, content_types = false, worksheet = false;
  std::uint64_t total = 0;
  const auto entry_at = [&](std::uint64_t index) {
    try {
      return package.entry(index);
    } catch (const Error& e) {
      throw Error(fmt::format("could not inspect Excel workbook: {}", e.message()));
    }
  };
  for (std::uint64_t index = 0; index < count; ++index) {
    const auto entry = entry_at(index);
    workbook = workbook || entry.name == "xl/workbook.xml";
    content_types = content_types || entry.name == "[Content_Types].xml";
    worksheet = worksheet || is_worksheet_part(entry.name);
    if (__builtin_add_overflow(total, entry.size, &total)) throw Error("Excel workbook uncompressed size overflowed");
    if (bounded && total > kWorkbookMaxExpandedBytes) {
      throw TooLargeToPreview(fmt::format("more than {} MB expanded", kWorkbookMaxExpandedBytes >> 20));
    }
  }
  if (!workbook || !content_types || !worksheet) {
    throw Error("invalid Excel workbook: required OOXML workbook entries are missing");
  }
  for (std::uint64_t index = 0; index < count; ++index) {
    const auto entry = entry_at(index);
    if (is_xml_part(entry.name) && !scan_xml_part(package, index, bounded, stop)) return;
  }
}

ZipPackage inspect_excel_workbook(std::string_view bytes, std::stop_token stop) {
  std::optional<ZipPackage> package;
  try {
    package.emplace(ZipPackage::open_memory(bytes, {kWorkbookMaxEntries, stop}));
  } catch (const ReaderLimit&) {
    throw;
  } catch (const Error& e) {
    throw Error(fmt::format("invalid Excel workbook: {}", e.message()));
  }
  inspect_excel_package(*package, true, std::move(stop));
  return std::move(*package);
}

}  // namespace norva::artifact_tool
