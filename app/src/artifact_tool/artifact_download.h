#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "artifact_tool/artifact_catalogue.h"

// Copies of artifacts in the user's Downloads folder: made under a free
// name, never overwriting, and found again later by path and identity token.
namespace norva::artifact_tool {

inline constexpr int kMaxDownloadNumber = 9999;

struct DownloadedCopy {
  std::filesystem::path path;
  std::string identity;
};

// The newly created empty file for a download of the artifact: the name
// itself, else "stem (n).ext" for the first free n up to 9,999.
struct AllocatedDownload {
  std::filesystem::path path;
  UniqueFd file;
};
AllocatedDownload allocate_download_file(const std::filesystem::path& folder, const std::filesystem::path& artifact_path);

// Copies the listed artifact into the folder (created when missing) and
// returns the copy's path and identity token. A failed copy is deleted.
// Throws Error with the message.
DownloadedCopy download_artifact_copy(const ArtifactRecord& record, const std::filesystem::path& downloads,
                                      const std::filesystem::path& artifact_path);

// The identity token of the open copy. Throws Error with the message.
std::string downloaded_file_identity(int copy);

// Whether `file_name` is a name a download of `artifact_name` could get.
bool is_download_name(const std::string& file_name, const std::string& artifact_name);

// What validate_download_path found: the canonical Downloads folder, or
// that the folder does not exist.
struct ValidDownloadPath {
  std::filesystem::path canonical_downloads;
};
struct NoDownloadsFolder {};
// Checks a download path the front end kept for the artifact. `downloads`
// is the Downloads folder as the platform names it (nullopt: unknown).
// Throws Error with the message.
std::variant<ValidDownloadPath, NoDownloadsFolder> validate_download_path(
    const tasks::AgentTaskSnapshot& snapshot, const std::string& artifact_path, const std::string& download_path,
    const std::optional<std::filesystem::path>& downloads);

// The verified copy opened for reading, or nothing when it is gone, moved,
// replaced or a link. Throws Error when the system fails to answer.
std::optional<UniqueFd> open_verified_download(const std::filesystem::path& canonical_downloads,
                                               const std::string& download_path, const std::string& expected_token);

// The stem and extension split of a file name at its last dot: a leading
// dot alone gives no extension; a trailing dot an empty one.
struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};
NameParts split_file_name(const std::string& name);

}  // namespace norva::artifact_tool
