#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Removing a deleted task's directories from disk.
namespace norva::runner {

// Forgets cached media of files under the given directories; the number of
// notes it changed.
using ForgetMedia = std::function<std::size_t(const std::vector<std::filesystem::path>& directories)>;

// Removes each directory with everything under it. The paths come from files
// (tasks.json, the conversation), so only a real directory strictly beneath
// the runs root is removed; any other path is kept with one line on standard
// error. A missing directory counts as removed; a failure writes "failed to
// delete task artifacts at <path>: <cause>" and the job goes on. Then
// `forget_media` (when given) drops cached media under the directories.
void cleanup_task_artifacts(const std::vector<std::string>& directories, std::string_view task_id,
                            const ForgetMedia& forget_media = {});
inline void delete_task_directories(const std::vector<std::string>& directories, std::string_view task_id,
                                    const ForgetMedia& forget_media = {}) {
  cleanup_task_artifacts(directories, task_id, forget_media);
}

// True when `path` names a directory that is not a link and whose canonical
// path lies strictly beneath the canonical `root`.
bool is_removable_task_directory(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace norva::runner
