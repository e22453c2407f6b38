#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>

#include "artifact_tool/package_reader.h"

// What an Excel workbook package must be before any reader opens it (a ZIP
// with the required parts, well-formed XML parts without document type
// declarations, entries no longer than they declare), and the bounds that
// keep its preview cheap (entries, declared expanded size). A bound passed is
// no fault of the file: only the preview refuses it, as TooLargeToPreview.
namespace norva::artifact_tool {

inline constexpr std::uint64_t kWorkbookMaxEntries = 4096;
inline constexpr std::uint64_t kWorkbookMaxExpandedBytes = 64ull << 20;
inline constexpr std::uint64_t kWorkbookMaxScannedCells = 40000;
// What the publish check reads of a package's XML parts to find their
// faults, in inflated bytes: past it the parts are taken as they are. The
// parts that decide what the workbook is (content types, workbook, first
// sheet) are read after this scan, within a budget of their own.
inline constexpr std::uint64_t kPublishScanBytes = 64ull << 20;

// The inspection of an opened package. With `bounded` (the preview) a bound
// passed refuses it (TooLargeToPreview); without (publishing) only faults
// do, and a part past a limit of the reader (its bounds, the budget the
// package's entries take from) is read up to there. A part declared in an
// encoding the reader does not decode is read up to its first byte it
// cannot: the preview refuses only the parts it shows, which its workbook
// reader reads. Throws Cancelled on a stop, Error with the message on a
// fault.
void inspect_excel_package(const ZipPackage& package, bool bounded, std::stop_token stop);
// The preview's inspection of the package held in memory, opened within the
// preview's bounds; returns the package, which reads from `bytes`.
ZipPackage inspect_excel_workbook(std::string_view bytes, std::stop_token stop);

}  // namespace norva::artifact_tool
