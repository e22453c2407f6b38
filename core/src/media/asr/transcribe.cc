#include "media/asr/transcribe.h"

#include <cerrno>
#include <climits>
#include <system_error>
#include <cstdlib>

#include <fmt/format.h>

#include "media/asr/model_files.h"
#include "media/asr/model_install.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::media::asr {

LocalAsrWorkerSlot& LOCAL_ASR_WORKER() {
  static auto* slot = new LocalAsrWorkerSlot;  // lives until the process ends
  return *slot;
}

std::string transcribe_local(const std::filesystem::path& media_path, std::chrono::seconds time_limit,
                             std::uint64_t max_seconds, std::stop_token stop, const AsrModelPlan& plan) {
  const auto now = Deadline::Clock::now();
  if (time_limit < std::chrono::seconds::zero() ||
      std::chrono::duration_cast<std::chrono::duration<double>>(time_limit).count() >=
          std::chrono::duration_cast<std::chrono::duration<double>>(Deadline::Clock::time_point::max() - now)
              .count()) {
    throw Error("local ASR timeout is too large");
  }
  const Deadline deadline = Deadline::at(now + std::chrono::duration_cast<Deadline::Clock::duration>(time_limit));
  const std::string timed_out = fmt::format("local Whisper small timed out after {}s", time_limit.count());

  const auto helper = local_asr_helper_candidates();
  if (!helper) throw Error("local ASR helper is unavailable; reinstall norva or set NORVA_ASR_HELPER");

  std::string model_dir;
  try {
    model_dir = install_local_asr_model(deadline, stop, plan).model_dir;
  } catch (const Cancelled&) {
    // A stopped download is no failure of the model: the status goes back to
    // "not downloading" without an error, and the call ends as stopped.
    set_local_asr_progress(false, local_asr_progress().downloaded_bytes, std::nullopt);
    throw Cancelled("local ASR transcription cancelled");
  } catch (Error& e) {
    const auto progress = local_asr_progress();
    set_local_asr_progress(false, progress.downloaded_bytes, std::string(e.what()));
    e.add_context("failed to prepare the default local Whisper small model on first use");
    throw;
  }

  std::string path_text;
  {
    char* resolved = ::realpath(media_path.c_str(), nullptr);
    if (resolved == nullptr) {
      throw Error(std::generic_category().message(errno))
          .add_context("failed to resolve media path " + media_path.string());
    }
    path_text = resolved;
    std::free(resolved);
    if (!unicode::is_valid_utf8(path_text)) throw Error("media path is not valid UTF-8: " + path_text);
  }

  auto& slot = LOCAL_ASR_WORKER();
  local_asr_timeout_error(deadline, "waiting for the local ASR worker");
  if (!slot.lock.lock_until(deadline, stop)) {
    if (stop.stop_requested()) throw Cancelled("local ASR transcription cancelled");
    throw Error(timed_out);
  }
  struct Unlock {
    FifoTimedMutex& mutex;
    ~Unlock() { mutex.unlock(); }
  } unlock{slot.lock};

  if (slot.worker && slot.worker->exited()) slot.worker.reset();
  if (!slot.worker) {
    local_asr_timeout_error(deadline, "starting the local ASR worker");
    slot.worker = LocalAsrWorker::start(*helper, model_dir);
    if (deadline.expired()) {
      slot.worker.reset();
      throw Error("local Whisper small timed out while starting");
    }
  }
  local_asr_timeout_error(deadline, "transcribing audio with local Whisper small");
  std::unique_ptr<LocalAsrWorker> worker = std::move(slot.worker);
  if (!worker) throw Error("local ASR worker was not initialized");
  try {
    std::string transcript = worker->transcribe(path_text, max_seconds, deadline, stop);
    slot.worker = std::move(worker);
    return transcript;
  } catch (const Error&) {
    // The worker is dropped on the way out (so is it on a stop).
    if (deadline.expired()) throw Error(timed_out);
    throw;
  }
}

}  // namespace norva::media::asr
