#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "media/asr/transcribe.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/task_pool.h"

// Coordination of background media work: when it is no longer wanted
// (superseded generations, released run keys), the one-at-a-time gate of
// background video downloads, and the pool that runs blocking media work.
namespace norva::media {

// What a background job has seen of the notes registry's generation channel.
// Made when the job starts; each job keeps its own.
class NotesGenerationReceiver {
 public:
  NotesGenerationReceiver();
  // Waits for a generation newer than the last one seen; false on stop.
  bool changed(std::stop_token stop);

 private:
  std::uint64_t seen_;
};

// Returns once the work of `generation` for `key` is superseded or its key
// released (tested first, then after every generation change), or when `stop`
// is requested. True when the work is no longer wanted.
bool wait_notes_superseded(std::string_view key, NotesGenerationReceiver& receiver, std::uint64_t generation,
                           std::stop_token stop);

// Names some callers use for the same wait.
inline bool wait_background_cancelled(std::uint64_t generation, std::string_view key,
                                      NotesGenerationReceiver& receiver, std::stop_token stop) {
  return wait_notes_superseded(key, receiver, generation, stop);
}
inline bool wait_until_cancelled(std::uint64_t generation, std::string_view key, NotesGenerationReceiver& receiver,
                                 std::stop_token stop) {
  return wait_notes_superseded(key, receiver, generation, stop);
}

// Runs `work` with a stop token that is stopped as soon as its generation is
// superseded or its key released (or `stop` is requested). Returns the
// work's result, or nothing when the work was overtaken; in that case the
// work's own outcome (a Cancelled from the stop, say) is dropped.
template <class Work>
auto race_notes_superseded(std::string_view key, std::uint64_t generation, Work work, std::stop_token stop)
    -> std::optional<std::invoke_result_t<Work&, std::stop_token>> {
  NotesGenerationReceiver receiver;
  std::stop_source work_stop;
  std::stop_callback forward(stop, [&] { work_stop.request_stop(); });
  std::atomic<bool> overtaken = false;
  std::jthread watcher([&, key = std::string(key)](std::stop_token watcher_stop) {
    if (wait_notes_superseded(key, receiver, generation, watcher_stop)) {
      overtaken = true;
      work_stop.request_stop();
    }
  });
  try {
    auto result = work(work_stop.get_token());
    watcher.request_stop();
    watcher.join();
    if (overtaken) return std::nullopt;
    return result;
  } catch (...) {
    watcher.request_stop();
    watcher.join();
    if (overtaken) return std::nullopt;
    throw;
  }
}

// The one permit of the process-wide background download gate; given back
// when dropped.
class BackgroundDownloadPermit {
 public:
  BackgroundDownloadPermit() = default;
  BackgroundDownloadPermit(BackgroundDownloadPermit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  BackgroundDownloadPermit& operator=(BackgroundDownloadPermit&& other) noexcept;
  BackgroundDownloadPermit(const BackgroundDownloadPermit&) = delete;
  BackgroundDownloadPermit& operator=(const BackgroundDownloadPermit&) = delete;
  ~BackgroundDownloadPermit() { release(); }
  void release();
  explicit operator bool() const { return held_; }

 private:
  friend class BackgroundDownloadGate;
  explicit BackgroundDownloadPermit(bool held) : held_(held) {}
  bool held_ = false;
};

// One background video download at a time in the whole process; waiters are
// served in arrival order.
class BackgroundDownloadGate {
 public:
  // Nothing when the deadline passed or `stop` was requested first.
  std::optional<BackgroundDownloadPermit> acquire(const Deadline& deadline,
                                                  std::stop_token stop);
  // How many callers wait for the permit now.
  std::size_t waiting() { return lock_.waiting(); }

 private:
  friend class BackgroundDownloadPermit;
  asr::FifoTimedMutex lock_;
};

BackgroundDownloadGate& BACKGROUND_DOWNLOAD_GATE();
inline BackgroundDownloadGate& background_download_gate() { return BACKGROUND_DOWNLOAD_GATE(); }

// The pool that runs blocking media work (demuxing, file work).
TaskPool& media_blocking_pool();

// A blocking task that could not run to its end (it threw something that is
// not an Error, or the pool dropped it).
class BlockingTaskFailed : public Error {
 public:
  using Error::Error;
};

// Runs `fn` on the blocking pool and waits for it. The result or the Error
// `fn` throws comes back as is; a failure of the task itself is
// BlockingTaskFailed "background task failed". A stop ends the wait with
// Cancelled (the work runs on to its end).
template <class Fn>
auto spawn_blocking_media(Fn fn, std::stop_token stop) -> std::invoke_result_t<Fn&> {
  auto future = media_blocking_pool().submit(std::move(fn));
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (stop.stop_requested()) throw Cancelled("media task cancelled");
  }
  try {
    return future.get();
  } catch (const Error&) {
    throw;
  } catch (const Cancelled&) {
    throw;  // a stop inside the task is a stop, not a failed task
  } catch (const std::exception& e) {
    throw BlockingTaskFailed(std::string("background task failed: ") + e.what());
  } catch (...) {
    throw BlockingTaskFailed("background task failed");
  }
}

}  // namespace norva::media
