#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>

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

// The preview's inspection of the package held in memory. Throws
// TooLargeToPreview past a bound, Cancelled on a stop, Error with the message
// on a fault.
void inspect_excel_workbook(std::string_view bytes, std::stop_token stop);
// The publish-time inspection of the package in the open file, which it
// positions at its start again: the faults only. A part past a limit of the
// reader (its bounds, kPublishScanBytes over all parts) is read up to there.
// Throws Cancelled on a stop, Error with the message on a fault.
void inspect_excel_workbook_file(int fd, std::stop_token stop);

}  // namespace norva::artifact_tool
