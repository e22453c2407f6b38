#include "artifact_tool/workbook_inspection.h"

#include <unistd.h>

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

std::string shared_string_limit_message() {
  return fmt::format("Excel workbook exceeds the {} shared string preview limit", kWorkbookMaxSharedStrings);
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

void scan_xml_part(const ZipPackage& package, std::uint64_t index) {
  bool worksheet = false;
  bool shared_strings = false;
  std::uint64_t strings = 0;
  std::uint64_t cells = 0;
  XmlStreamReader::Handler handler;
  handler.on_start = [&](std::string_view name, const XmlStreamReader::Attributes& attributes) {
    const auto local = local_name(name);
    if (local == "worksheet") {
      worksheet = true;
    } else if (local == "sst") {
      for (const auto& [key, value] : attributes) {
        if (local_name(key) != "uniqueCount") continue;
        const auto count = parse_unique_count(value);
        if (!count) throw Error("invalid Excel shared string count metadata");
        if (*count > kWorkbookMaxSharedStrings) throw Error(shared_string_limit_message());
      }
      shared_strings = true;
    } else if (local == "si" && shared_strings) {
      if (++strings > kWorkbookMaxSharedStrings) throw Error(shared_string_limit_message());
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
    XmlStreamReader::read(stream, checked);
  } catch (HandlerError& e) {
    throw e.error;
  } catch (const XmlTooComplex&) {
    throw;
  } catch (const Error& e) {
    throw Error(fmt::format("invalid Excel XML: {}", e.message()));
  }
}

void inspect_package(const ZipPackage& package) {
  const std::uint64_t count = package.entry_count();
  if (count > kWorkbookMaxEntries) {
    throw Error(fmt::format("Excel workbook exceeds the {} entry preview limit", kWorkbookMaxEntries));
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
    if (total > kWorkbookMaxExpandedBytes) {
      throw Error(fmt::format("Excel workbook exceeds the {} MB expanded preview limit",
                              kWorkbookMaxExpandedBytes >> 20));
    }
  }
  if (!workbook || !content_types || !worksheet) {
    throw Error("invalid Excel workbook: required OOXML workbook entries are missing");
  }
  for (std::uint64_t index = 0; index < count; ++index) {
    const auto entry = entry_at(index);
    if (is_xml_part(entry.name)) scan_xml_part(package, index);
  }
}

}  // namespace

void inspect_excel_workbook(std::string_view bytes) {
  std::optional<ZipPackage> package;
  try {
    package.emplace(ZipPackage::open_memory(bytes));
  } catch (const Error& e) {
    throw Error(fmt::format("invalid Excel workbook: {}", e.message()));
  }
  inspect_package(*package);
}

void inspect_excel_workbook_file(int fd) {
  {
    std::optional<ZipPackage> package;
    try {
      package.emplace(ZipPackage::open_fd(fd));
    } catch (const Error& e) {
      throw Error(fmt::format("invalid Excel workbook: {}", e.message()));
    }
    inspect_package(*package);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    throw Error(fmt::format("could not reset Excel workbook: {}", system_error_text(errno)));
  }
}

}  // namespace norva::artifact_tool
