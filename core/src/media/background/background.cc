#include "media/background/background.h"

#include "agent/tools/notes_registry.h"

namespace norva::media {

NotesGenerationReceiver::NotesGenerationReceiver()
    : seen_(agent::NotesRegistry::instance().current_generation()) {}

bool NotesGenerationReceiver::changed(std::stop_token stop) {
  const auto next = agent::NotesRegistry::instance().wait_generation_change(seen_, Deadline::never(), stop);
  if (!next) return false;
  seen_ = *next;
  return true;
}

bool wait_notes_superseded(std::string_view key, NotesGenerationReceiver& receiver, std::uint64_t generation,
                           std::stop_token stop) {
  while (true) {
    if (agent::notes_work_overtaken(generation, key)) return true;
    // The registry keeps its sender for the life of the process, so the wait
    // ends only with a change or a stop.
    if (!receiver.changed(stop)) return false;
  }
}

BackgroundDownloadPermit& BackgroundDownloadPermit::operator=(BackgroundDownloadPermit&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void BackgroundDownloadPermit::release() {
  if (std::exchange(held_, false)) BACKGROUND_DOWNLOAD_GATE().lock_.unlock();
}

std::optional<BackgroundDownloadPermit> BackgroundDownloadGate::acquire(const Deadline& deadline,
                                                                        std::stop_token stop) {
  if (!lock_.lock_until(deadline, std::move(stop))) return std::nullopt;
  return BackgroundDownloadPermit(true);
}

BackgroundDownloadGate& BACKGROUND_DOWNLOAD_GATE() {
  static auto* gate = new BackgroundDownloadGate;  // lives until the process ends
  return *gate;
}

TaskPool& media_blocking_pool() {
  static auto* pool = new TaskPool(4, "media-blocking");  // lives until the process ends
  return *pool;
}

}  // namespace norva::media
