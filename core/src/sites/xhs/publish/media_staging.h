#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The images of a publication: checked, hashed and copied into the action's
// evidence directory before the browser sees them. The browser is only ever
// given the staged copies, so every later step can prove that the editor
// holds byte for byte what was checked.
namespace norva::sites::xhs::publish {

// One image of a publication. The checks give entries whose staged_path is
// still the source; staging gives new entries naming the copy.
struct StagedMedia {
  std::filesystem::path source_path;  // canonical form of the caller's path
  std::filesystem::path staged_path;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t bytes = 0;

  // {"bytes", "sha256", "source_path", "staged_path"}.
  nlohmann::json to_json() const;
};

// The path as text, with what is not valid UTF-8 replaced.
std::string path_to_string(const std::filesystem::path& path);

// "image/jpeg", "image/png" or "image/webp" by the extension (any case);
// nothing for any other extension or none.
std::optional<std::string> image_mime_for_path(const std::filesystem::path& path);

// SHA-256 of the file's contents, read in 64 KiB blocks. Throws Error with
// the system's text when the file cannot be opened or read.
std::string sha256_file_hex(const std::filesystem::path& path);

// Checks one image and returns its entry. The path is resolved (links
// followed) and must then lie in a folder a user uploads from: below the
// runs folder (files a run produced) or below the home folder with no hidden
// folder on the way and outside the data directory. Throws:
//   "media file does not exist: <path as given>" (the system error as cause)
//   "media file is outside the allowed upload folders: <canonical path>"
//   "media path is not a file: <canonical path>"
//   "unsupported image extension: .<ext>"
//   "image size must be between 1 byte and 20 MiB: <canonical path>"
// Nothing is read before the folder check passed.
StagedMedia check_publish_image(std::string_view path);

// check_publish_image of each path in order; the first failure ends it.
std::vector<StagedMedia> check_media_files(const std::vector<std::string>& paths);

// Stages every entry into <evidence_dir>/media, in order. Copies staged
// before a failure stay.
std::vector<StagedMedia> stage_media_files(const std::filesystem::path& evidence_dir,
                                           const std::vector<StagedMedia>& entries);

// Stages one image as <media_dir>/NN.ext. An existing copy with the recorded
// hash is kept; one with another hash throws "staged media hash changed:
// <staged path>". A new copy goes through a fresh ".NN.<uuid>.tmp", flushed
// before it is renamed into place, so no partial NN.ext ever exists.
StagedMedia stage_publish_media(std::size_t index, const StagedMedia& entry, const std::filesystem::path& media_dir);

// The upload signature the browser must report for the staged files:
// [{"bytes", "mime", "name", "sha256"}] in order.
nlohmann::json collect_media_entries(const std::vector<StagedMedia>& staged);

}  // namespace norva::sites::xhs::publish
