#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "artifact_tool/artifact_catalogue.h"

// Saving a copy of an artifact at a place the user picks.
namespace norva::artifact_tool {

// Copies the listed artifact to the destination through a temporary file
// beside it, moved over the destination in one step. Refuses the artifact's
// own file (a hard link to it included). Throws Error with the message.
void save_artifact_copy(const ArtifactRecord& record, const std::filesystem::path& artifact_path,
                        const std::filesystem::path& destination);

// Shows the desktop's save dialog (zenity) with the proposed file name and
// returns the chosen path, or nothing when the user cancelled. Throws Error
// "save dialog failed: ..." when the dialog cannot be shown, and
// "invalid save destination: ..." for an answer that is not a local path.
std::optional<std::filesystem::path> choose_save_destination(const std::string& proposed_name);

// Shows the desktop's folder dialog (zenity), opened at `start` when it is
// given, and returns the chosen folder, or nothing when the user cancelled.
// Throws Error "folder dialog failed: ..." when the dialog cannot be shown,
// and "invalid folder: ..." for an answer that is not a local path.
std::optional<std::filesystem::path> choose_folder(const std::string& start);

}  // namespace norva::artifact_tool
