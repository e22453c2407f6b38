#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

#include "artifact_tool/artifact_catalogue.h"

// The content of a listed artifact for the front end's preview panel.
namespace norva::artifact_tool {

inline constexpr std::uint64_t kMaxImagePixels = 24'000'000;

// Opens the listed artifact (proving it unchanged) and returns the bytes to
// show: the file itself, or the spreadsheet preview's JSON text. Throws
// Error with the message (Cancelled when the stop is requested while a
// workbook is read).
std::string build_artifact_preview(const ArtifactRecord& record, const std::string& preview_kind,
                                   std::stop_token stop);

// Reads from the file's position to its end under the limit; closes it.
// Throws Error "artifact exceeds the N MB preview limit" past the limit.
std::string read_preview_bytes(UniqueFd file, std::uint64_t limit);

// Checks that an image's signature matches its extension and that its
// header dimensions stay within 24 megapixels. Throws Error with the message.
void check_image_preview(const std::filesystem::path& path, std::string_view bytes);

// The compact JSON of the first sheets of a workbook, bounded in sheets,
// rows, columns, cells and text. Throws TooLargeToPreview ("too large to
// preview: <bound>") for a workbook past the bounds of its reading,
// Cancelled on a stop, Error with the message on a fault.
std::string build_spreadsheet_preview(UniqueFd file, std::stop_token stop);

}  // namespace norva::artifact_tool
