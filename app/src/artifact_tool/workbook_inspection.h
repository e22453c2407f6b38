#pragma once

#include <cstdint>
#include <string_view>

// Bounds that an Excel workbook package must keep before any reader opens it:
// entries, declared expanded size, required parts, well-formed XML parts and
// the shared-string table.
namespace norva::artifact_tool {

inline constexpr std::uint64_t kWorkbookMaxEntries = 4096;
inline constexpr std::uint64_t kWorkbookMaxExpandedBytes = 64ull << 20;
inline constexpr std::uint64_t kWorkbookMaxSharedStrings = 100000;
inline constexpr std::uint64_t kWorkbookMaxScannedCells = 40000;

// Checks the package held in memory. Throws Error with the message.
void inspect_excel_workbook(std::string_view bytes);
// Checks the package in the open file and positions it at its start again.
// Throws Error with the message.
void inspect_excel_workbook_file(int fd);

}  // namespace norva::artifact_tool
