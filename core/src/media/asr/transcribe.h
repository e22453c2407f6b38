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

namespace norva::media::asr {

// A mutex whose waits end at a deadline and which is handed out in the order
// it was asked for; a waiter that gives up leaves the queue.
class FifoTimedMutex {
 public:
  // False when the deadline passed or `stop` was requested first.
  bool lock_until(const Deadline& deadline, std::stop_token stop = {});
  void unlock();
  // How many callers wait in the queue now.
  std::size_t waiting();

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::uint64_t> queue_;  // guarded by mutex_
  std::uint64_t next_ticket_ = 0;    // guarded by mutex_
  bool held_ = false;                // guarded by mutex_
};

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
                             std::uint64_t max_seconds, std::stop_token stop = {},
                             const AsrModelPlan& plan = active_asr_model_plan());

}  // namespace norva::media::asr
