#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "media/asr/model_files.h"
#include "util/deadline.h"
#include "util/file_lock.h"

namespace norva::media::asr {

struct LocalAsrModelCheck {
  std::string model_dir;              // display form of the examined folder
  std::vector<std::string> problems;  // file names, in file order
  bool ready = false;                 // no problems
};

// The content of the marker that tells a staging folder of ours from anything else.
inline constexpr std::string_view kAsrStagingMarker = "norva-asr-staging-v1\n";
inline constexpr const char* kAsrStagingMarkerName = ".norva-asr-staging";

// Makes sure the model is complete in its folder, downloading and installing
// it when it is not: under a process-wide mutex and then the install lock file
// beside the model folder (which keeps two running copies apart), staged in a
// marked folder, verified, and moved into place file by file. Removes what a
// crashed earlier attempt left. Every wait is bounded by `deadline`. Returns a
// ready check or throws the installation's error chain; never records the
// error in the progress record (callers do).
LocalAsrModelCheck install_local_asr_model(const Deadline& deadline, std::stop_token stop,
                                           const AsrModelPlan& plan = active_asr_model_plan());

// Verifies the resolved model folder within the deadline.
LocalAsrModelCheck check_local_asr_model(const Deadline& deadline, const AsrModelPlan& plan = active_asr_model_plan());
LocalAsrModelCheck verify_local_asr_model(const LocalAsrModelPaths& paths, const Deadline& deadline,
                                          const AsrModelPlan& plan = active_asr_model_plan());

// Unlocks and closes the install lock file.
void release_asr_install_lock(fs::FileLock& lock);

}  // namespace norva::media::asr
