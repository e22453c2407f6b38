#include "runner/artifact_cleanup.h"

#include <iostream>

#include <fmt/format.h>

#include "agent/runs/run_dir.h"

namespace norva::runner {

namespace stdfs = std::filesystem;

bool is_removable_task_directory(const stdfs::path& path, const stdfs::path& root) {
  std::error_code ec;
  if (stdfs::is_symlink(path, ec) || !stdfs::is_directory(path, ec)) return false;
  const stdfs::path canonical_root = stdfs::canonical(root, ec);
  if (ec) return false;
  const stdfs::path canonical = stdfs::canonical(path, ec);
  if (ec || canonical == canonical_root) return false;
  const stdfs::path relative = canonical.lexically_relative(canonical_root);
  return !relative.empty() && *relative.begin() != "..";
}

void cleanup_task_artifacts(const std::vector<std::string>& directories, std::string_view task_id,
                            const ForgetMedia& forget_media) {
  const stdfs::path root = agent::runs_root_dir();
  std::vector<stdfs::path> paths;
  for (const std::string& directory : directories) {
    const stdfs::path path(directory);
    paths.push_back(path);
    std::error_code ec;
    if (!stdfs::exists(stdfs::symlink_status(path, ec))) continue;  // already gone
    if (!is_removable_task_directory(path, root)) {
      std::cerr << fmt::format("kept task artifacts at {}: not a directory inside the runs folder\n", directory);
      continue;
    }
    stdfs::remove_all(path, ec);
    if (ec) std::cerr << fmt::format("failed to delete task artifacts at {}: {}\n", directory, ec.message());
  }
  if (!forget_media) return;
  const std::size_t forgotten = forget_media(paths);
  if (forgotten > 0) {
    std::cerr << fmt::format("forgot cached media for {} notes under deleted task {}\n", forgotten, task_id);
  }
}

}  // namespace norva::runner
