#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace norva::runner {

// Whether the chosen provider can serve a task at all, before anything is
// made. Throws Error holding the coded reply: "preflight_model_config" with
// the credential check's text, or "preflight_auth" for the hosted provider,
// which needs the cloud service (not configured in this build).
void task_preflight(const std::optional<std::string>& provider, const std::optional<std::string>& model);

// A run's start writes its records, folders and placeholders (a few dozen
// KiB in whole blocks) before any tool runs; below this much free space it
// would fail part way, leaving a task that can only fail.
inline constexpr std::uintmax_t kRunStartHeadroom = std::uintmax_t{1} << 20;

// Refuses a start on a disk that cannot hold a run's start: throws Error with
// "preflight_disk_full" naming the runs folder when the disk that holds
// `folder` (or its nearest existing parent) has less than `headroom` bytes
// free. A disk whose space cannot be read passes: the writes say more.
void check_run_disk_space(const std::filesystem::path& folder, std::uintmax_t headroom = kRunStartHeadroom);

// The coded error of a full disk under the runs folder.
std::string disk_full_error();
// The same for a run that met a full disk: it names the runs folder when the
// run's folder lies in it, else the one that holds the run's conversation
// folder (a runs folder chosen before the current one).
std::string disk_full_error(const std::filesystem::path& run_dir);

}  // namespace norva::runner
