#include "artifact_tool/content_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "artifact_tool/file_identity.h"
#include "artifact_tool/package_reader.h"
#include "artifact_tool/workbook_inspection.h"
#include "artifact_tool/xlsx_reader.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::artifact_tool {

using unicode::is_valid_utf8;

namespace {

constexpr std::string_view kMismatch = "artifact extension/content mismatch: ";
// What the publish check reads of each part that decides what a package is
// (content types; for Word and PowerPoint the relationships and the main
// part), in inflated bytes, and of a workbook's book, relationships, shared
// strings, styles and first sheet together: a part read before another
// cannot spend what that one needs.
constexpr std::uint64_t kPackageReadBytes = 64ull << 20;
// The most entries the publish check reads: each costs the opening its
// central and local headers (a million empty entries, 92 MB, took 24 s and
// 379 MB). Past it the package is a limit of the check, which passes it.
constexpr std::uint64_t kPublishMaxEntries = 100'000;
constexpr std::size_t kPdfTailBytes = 1024;

Error mismatch(std::string_view text) { return Error(std::string(kMismatch) + std::string(text)); }

void seek_start(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) throw Error(system_error_text(errno));
}

std::string read_exactly(int fd, std::size_t size) {
  std::string bytes = read_fd(fd, size);
  if (bytes.size() != size) throw Error("failed to fill whole buffer");
  return bytes;
}

void check_pdf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw Error(system_error_text(errno));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length < 8) throw mismatch("invalid PDF header");
  seek_start(fd);
  if (read_exactly(fd, 5) != "%PDF-") throw mismatch("invalid PDF header");
  const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPdfTailBytes));
  if (::lseek(fd, -static_cast<off_t>(tail), SEEK_END) < 0) throw Error(system_error_text(errno));
  if (read_exactly(fd, tail).find("%%EOF") == std::string::npos) throw mismatch("PDF end marker is missing");
}

enum class PartKind { kContentTypes, kRelationships, kMainDocument };

std::string_view part_name(PartKind kind) {
  switch (kind) {
    case PartKind::kContentTypes: return "content types";
    case PartKind::kRelationships: return "relationships";
    case PartKind::kMainDocument: return "main document";
  }
  return "";
}

// Reads one part that decides what the package is, within a budget of its
// own (so that a part read before it cannot spend what it needs), requiring
// a single root of the given local name and balanced elements;
// `element_test` sees every start and empty element. A limit of the reader
// (a bound of its cost, the budget) ends the reading once the root was
// read: the part is taken as it is, and the call answers false; before the
// root it is a mismatch, since then nothing says what the part is. Damage
// and lies (malformed XML, a document type declaration, a wrong root, data
// past its declared size) are mismatches.
bool read_deciding_part(ZipPackage& package, const std::string& entry, const std::string& label, PartKind kind,
                        std::string_view root,
                        const std::function<void(std::string_view, const XmlStreamReader::Attributes&)>& element_test,
                        std::stop_token stop) {
  const auto part = part_name(kind);
  ReadBudget budget(kPackageReadBytes);
  package.use_budget(&budget);
  struct Unbudgeted {
    ZipPackage& package;
    ~Unbudgeted() { package.use_budget(nullptr); }
  } unbudgeted{package};
  std::optional<ZipEntryStream> stream;
  std::uint64_t index = 0;
  try {
    const auto found = package.find(entry);
    if (!found) throw Error("entry not found");
    index = *found;
    stream.emplace(package.open_entry(index));
  } catch (const Error& e) {
    throw Error(fmt::format("could not open {} {}: {}", label, part, e.message()));
  }
  std::uint64_t depth = 0;
  bool root_seen = false;
  struct HandlerError {
    Error error;
  };
  XmlStreamReader::Handler handler;
  handler.on_start = [&](std::string_view name, const XmlStreamReader::Attributes& attributes) {
    try {
      const auto local = local_name(name);
      if (depth == 0) {
        if (root_seen || local != root) throw mismatch(fmt::format("invalid {} {} root", label, part));
        root_seen = true;
      }
      if (element_test) element_test(local, attributes);
      if (depth == std::numeric_limits<std::uint64_t>::max()) {
        throw Error(fmt::format("{} {} XML is too deeply nested", label, part));
      }
      ++depth;
    } catch (Error& e) {
      throw HandlerError{std::move(e)};
    }
    return true;
  };
  handler.on_end = [&](std::string_view) {
    if (depth == 0) throw HandlerError{mismatch(fmt::format("invalid {} {} XML", label, part))};
    --depth;
    return true;
  };
  try {
    XmlStreamReader::read(*stream, handler, stop);
  } catch (HandlerError& e) {
    throw e.error;
  } catch (const ReaderLimit& limit) {
    if (root_seen) return false;
    // Cut before the reader saw the root: its name, once read, decides. A
    // right root is taken as it is, as after any limit; a wrong one is a lie.
    // The part is read again from its start, in its own encoding, within a
    // budget of the part's size again: what the reader read of it is not
    // counted twice. Where that reading ends before the root, what ended it
    // is named: the budget, or the encoding the part is in.
    std::optional<std::string> first;
    std::string why = limit.message();
    ReadBudget again_budget(kPackageReadBytes);
    package.use_budget(&again_budget);
    try {
      ZipEntryStream again = package.open_entry(index);
      first = first_element_local_name(again, stop);
    } catch (const UnsupportedXmlEncoding& e) {
      throw mismatch(fmt::format("{} {} XML is in {}, an encoding the check does not read", label, part, e.encoding()));
    } catch (const WorkBudgetSpent&) {
      throw mismatch(fmt::format("invalid {} {} root: none in the {} MiB the check reads of a part", label, part,
                                 kPackageReadBytes >> 20));
    } catch (const ReaderLimit& again_limit) {
      why = again_limit.message();
    } catch (const Error& e) {
      throw mismatch(fmt::format("invalid {} {} XML: {}", label, part, e.message()));
    }
    if (first) {
      if (*first != root) throw mismatch(fmt::format("invalid {} {} root", label, part));
      return false;
    }
    constexpr std::string_view kPreviewPrefix = "too large to preview: ";
    if (why.starts_with(kPreviewPrefix)) why.erase(0, kPreviewPrefix.size());
    throw mismatch(fmt::format("invalid {} {} root: none before a limit of the check ({})", label, part, why));
  } catch (const Error& e) {
    throw mismatch(fmt::format("invalid {} {} XML: {}", label, part, e.message()));
  }
  if (!root_seen || depth != 0) throw mismatch(fmt::format("incomplete {} {} XML", label, part));
  return true;
}

// ASCII letters compared without case, as package part names and
// extensions are.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The main part's type: an Override that names it, or else the Default of
// its extension.
void check_content_types(ZipPackage& package, const std::string& label, const std::string& main_part,
                         const std::string& content_type, std::stop_token stop) {
  std::optional<bool> override_matched;  // set once an Override names the part
  bool default_matched = false;
  const std::string part_name_value = "/" + main_part;
  const auto dot = main_part.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : main_part.substr(dot + 1);
  const bool whole = read_deciding_part(
      package, "[Content_Types].xml", label, PartKind::kContentTypes, "Types",
      [&](std::string_view local, const XmlStreamReader::Attributes& attributes) {
        if (local != "Override" && local != "Default") return;
        bool part = false, type = false;
        for (const auto& [key, value] : attributes) {
          const auto name = local_name(key);
          if (local == "Override" && name == "PartName") part = same_ignoring_case(value, part_name_value);
          if (local == "Default" && name == "Extension") part = same_ignoring_case(value, extension);
          if (name == "ContentType" && value == content_type) type = true;
        }
        if (!part) return;
        if (local == "Override") {
          override_matched = override_matched.value_or(false) || type;
        } else {
          default_matched = default_matched || type;
        }
      },
      stop);
  // A part cut by a limit of the reader is no lie: what was read decides.
  if (whole && !override_matched.value_or(default_matched)) {
    throw mismatch(fmt::format("{} main content type is missing or invalid", label));
  }
}

struct PackageSummary {
  bool relationships = false, content_types = false, main_part = false;
};

// Opens the package for the publish check. Nothing: it holds more entries
// than the check reads, a limit of the check, which passes it.
std::optional<ZipPackage> open_for_check(int fd, const std::string& label, std::stop_token stop) {
  try {
    return ZipPackage::open_fd(fd, {kPublishMaxEntries, std::move(stop)});
  } catch (const ReaderLimit&) {
    return std::nullopt;
  } catch (const Error& e) {
    throw mismatch(fmt::format("invalid {}: {}", label, e.message()));
  }
}

}  // namespace

void check_ooxml_package(int fd, const std::string& label, const std::string& main_part,
                         const std::string& root_element, const std::string& content_type, std::stop_token stop) {
  // The parts that decide what the package is are read within budgets of
  // their own; the number of entries and their declared sizes say nothing
  // of that (a presentation with a video, a document of photographs).
  std::optional<ZipPackage> package = open_for_check(fd, label, stop);
  if (!package) return;
  const std::uint64_t count = package->entry_count();
  PackageSummary seen;
  std::uint64_t total = 0;
  for (std::uint64_t index = 0; index < count; ++index) {
    ZipEntryInfo entry;
    try {
      entry = package->entry(index);
    } catch (const Error& e) {
      throw Error(fmt::format("could not inspect {}: {}", label, e.message()));
    }
    seen.relationships = seen.relationships || entry.name == "_rels/.rels";
    seen.content_types = seen.content_types || entry.name == "[Content_Types].xml";
    seen.main_part = seen.main_part || entry.name == main_part;
    if (__builtin_add_overflow(total, entry.size, &total)) throw Error(fmt::format("{} expanded size overflowed", label));
  }
  if (!seen.relationships || !seen.content_types || !seen.main_part) {
    throw mismatch(fmt::format("{} is missing required OOXML entries", label));
  }
  check_content_types(*package, label, main_part, content_type, stop);

  bool targeted = false;
  const bool whole = read_deciding_part(*package, "_rels/.rels", label, PartKind::kRelationships, "Relationships",
                                        [&](std::string_view local, const XmlStreamReader::Attributes& attributes) {
                                          if (local != "Relationship") return;
                                          std::string target, type;
                                          for (const auto& [key, value] : attributes) {
                                            if (local_name(key) == "Target") target = value;
                                            if (local_name(key) == "Type") type = value;
                                          }
                                          constexpr std::string_view kSuffix = "/officeDocument";
                                          const bool office = type.size() >= 15 && type.ends_with(kSuffix);
                                          if (target.starts_with('/')) target.erase(0, 1);
                                          targeted = targeted || (office && target == main_part);
                                        },
                                        stop);
  if (whole && !targeted) throw mismatch(fmt::format("{} package does not target its main document", label));
  read_deciding_part(*package, main_part, label, PartKind::kMainDocument, root_element, nullptr, stop);
}

void check_excel_workbook(int fd, const std::string& content_type, std::stop_token stop) {
  // A limit of the reader says nothing about what the file is: past one,
  // the check ends there and the workbook passes, while damage (CRC, entries
  // longer than declared or overlapping, malformed XML) and entities are
  // still refused. The package is opened once for every stage.
  std::optional<ZipPackage> package = open_for_check(fd, "Excel workbook", stop);
  if (!package) return;
  {
    ReadBudget scan(kPublishScanBytes);
    package->use_budget(&scan);
    try {
      inspect_excel_package(*package, false, stop);
    } catch (const Error& e) {
      throw mismatch(e.message());
    }
  }
  // The parts that decide what the workbook is: its content types within a
  // budget of their own, then its book and first sheet within another.
  check_content_types(*package, "Excel workbook", "xl/workbook.xml", content_type, stop);
  ReadBudget budget(kPackageReadBytes);
  package->use_budget(&budget);
  std::optional<XlsxWorkbook> workbook;
  try {
    workbook.emplace(XlsxWorkbook::open(std::move(*package), stop));
  } catch (const ReaderLimit&) {
    return;
  } catch (const Error& e) {
    throw mismatch(fmt::format("could not open Excel workbook: {}", e.message()));
  }
  // The first sheet that holds cells: a chart sheet may come first.
  const auto& names = workbook->sheet_names();
  const auto first = std::find_if(names.begin(), names.end(),
                                  [&](const std::string& name) { return workbook->is_worksheet(name); });
  if (first == names.end()) throw mismatch("Excel workbook has no worksheets");
  // Reading the first cells shows that the sheet is one; the rest of a
  // large sheet adds only cost, so the read stops where the preview's does.
  std::uint64_t cells = 0;
  try {
    workbook->read_cells(*first, [](const SheetDimension&) {},
                         [&](const SheetCell&) { return ++cells < kWorkbookMaxScannedCells; });
  } catch (const ReaderLimit&) {
    return;
  } catch (const Error& e) {
    throw mismatch(fmt::format("could not read Excel worksheet: {}", e.message()));
  }
}

void check_artifact_content(const std::filesystem::path& path, int fd, std::stop_token stop) {
  struct OoxmlRule {
    const char* extension;
    const char* label;
    const char* main_part;
    const char* root;
    const char* content_type;
  };
  static const OoxmlRule kRules[] = {
      {"docx", "Word document", "word/document.xml", "document",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"},
      {"docm", "Word document", "word/document.xml", "document", "application/vnd.ms-word.document.macroEnabled.main+xml"},
      {"pptx", "PowerPoint presentation", "ppt/presentation.xml", "presentation",
       "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"},
      {"pptm", "PowerPoint presentation", "ppt/presentation.xml", "presentation",
       "application/vnd.ms-powerpoint.presentation.macroEnabled.main+xml"},
      {"xlsx", "Excel workbook", "xl/workbook.xml", "", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"},
      {"xlsm", "Excel workbook", "xl/workbook.xml", "", "application/vnd.ms-excel.sheet.macroEnabled.main+xml"},
  };
  std::exception_ptr failure;
  const auto ext = lower_extension(path.filename());
  try {
    if (ext && is_valid_utf8(*ext)) {
      if (*ext == "pdf") {
        check_pdf(fd);
      } else {
        for (const auto& rule : kRules) {
          if (*ext != rule.extension) continue;
          if (std::string_view(rule.root).empty()) {
            check_excel_workbook(fd, rule.content_type, stop);
          } else {
            check_ooxml_package(fd, rule.label, rule.main_part, rule.root, rule.content_type, stop);
          }
        }
      }
    }
  } catch (const Error&) {
    failure = std::current_exception();
  } catch (const Cancelled&) {
    failure = std::current_exception();  // a stop leaves the file at its start too
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) throw Error(system_error_text(errno));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace norva::artifact_tool
