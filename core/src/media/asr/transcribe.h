#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "media/asr/model_files.h"
#include "media/asr/worker.h"
#include "util/deadline.h"
#include "util/sync.h"

namespace norva::media::asr {

// The first-come lock of the recognition worker (now shared, in util/sync.h).
using FifoTimedMutex = norva::FifoTimedMutex;

// The one recognition worker of the process, shared by every caller of local
// transcription (media and voice input). Only the holder of `lock` touches
// `worker`.
struct LocalAsrWorkerSlot {
  FifoTimedMutex lock;
  std::unique_ptr<LocalAsrWorker> worker;
};
LocalAsrWorkerSlot& LOCAL_ASR_WORKER();

// Transcribes one media file on the device within `time_limit`: installs the
// model on first use, finds the helper, resolves the path, takes the shared
// worker (starting one when none runs) and sends the request. A worker whose
// request did not succeed is dropped, which ends its process.
std::string transcribe_local(const std::filesystem::path& media_path, std::chrono::seconds time_limit,
                             std::uint64_t max_seconds, std::stop_token stop,
                             const AsrModelPlan& plan = active_asr_model_plan());

}  // namespace norva::media::asr
