#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cdp/page_session.h"
#include "util/error.h"

namespace norva::cdp {

// What a recorder remembers of the page between captures.
struct DebugSnapshotState {
  std::optional<std::uint64_t> last_dom_hash;
  std::optional<std::uint64_t> last_screenshot_hash;
  std::string last_url;
  std::uint64_t seq = 0;  // number of the last snapshot handed to the writer
  std::int64_t last_watch_version = -1;
  bool watch_seen = false;
  bool accessibility_enabled = false;
};

// The debug-snapshot trail of one site-tool run: a numbered directory per
// distinct page state under `snapshots_dir`, one index.jsonl line each. Captures
// of one recorder run one at a time, in the order they asked for its lock.
class DebugSnapshotRecorder {
 public:
  explicit DebugSnapshotRecorder(std::filesystem::path snapshots_dir) : snapshots_dir_(std::move(snapshots_dir)) {}
  DebugSnapshotRecorder(const DebugSnapshotRecorder&) = delete;
  DebugSnapshotRecorder& operator=(const DebugSnapshotRecorder&) = delete;

  const std::filesystem::path& snapshots_dir() const { return snapshots_dir_; }

  // Exclusive access to the state, first come first served.
  class Lock {
   public:
    Lock(Lock&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), ticket_(other.ticket_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock();
    DebugSnapshotState& state() const { return owner_->state_; }

   private:
    friend class DebugSnapshotRecorder;
    Lock(DebugSnapshotRecorder* owner, std::uint64_t ticket) : owner_(owner), ticket_(ticket) {}
    DebugSnapshotRecorder* owner_;
    std::uint64_t ticket_;
  };

  // Waits for the lock without a time limit; nothing when `stop` fires first.
  std::optional<Lock> lock(std::stop_token stop);

 private:
  void unlock(std::uint64_t ticket);

  const std::filesystem::path snapshots_dir_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::uint64_t> queue_;  // guarded by mutex_: the holder first, then waiters in arrival order
  std::uint64_t next_ticket_ = 0;    // guarded by mutex_
  DebugSnapshotState state_;         // touched only by the lock holder
};

// SipHash-1-3 with the all-zero key over exactly `bytes`: an in-memory change
// fingerprint, never written anywhere.
std::uint64_t stable_hash(std::string_view bytes);

enum class ForceSnapshot : bool { No, Yes };

// One capture, with the recorder's lock held by the caller: a cheap DOM-watch
// test first (skipped when forced), then the HTML and viewport fingerprints, then
// the full-page picture, the accessibility tree and the files. Never fails: a
// failed write is one warning and a gap in the numbering.
void capture_debug_snapshot(const DebugSnapshotRecorder& recorder, DebugSnapshotState& state,
                            const PageSession& session, ForceSnapshot force, std::stop_token stop);

// A forced capture of the page into `recorder`. Never fails.
void record_debug_snapshot(DebugSnapshotRecorder& recorder, const PageSession& session, std::stop_token stop);

enum class DebugSnapshots : bool { Off, On };

// Runs `work` with a recorder attached to `session` (when `enabled`), writing into
// `tool_dir`/snapshots, and takes a final forced snapshot when the work ends,
// whether it succeeded or failed. Work abandoned by a stop (Cancelled) gets no
// final snapshot. Either way the recorder is detached before this returns: a
// recorder that is replaced or abandoned records nothing more.
template <class Work>
auto with_debug_snapshots(const std::shared_ptr<PageSession>& session, const std::filesystem::path& tool_dir,
                          DebugSnapshots enabled, Work&& work, std::stop_token stop) -> decltype(work()) {
  if (enabled == DebugSnapshots::Off) return work();
  auto recorder = std::make_shared<DebugSnapshotRecorder>(tool_dir / "snapshots");
  session->set_debug_snapshot_dir(recorder);
  struct Detach {
    PageSession& page;
    ~Detach() { page.clear_debug_snapshot_dir(); }
  } detach{*session};
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      record_debug_snapshot(*recorder, *session, stop);
    } else {
      auto result = work();
      record_debug_snapshot(*recorder, *session, stop);
      return result;
    }
  } catch (const Cancelled&) {
    throw;  // a stop takes no final snapshot
  } catch (...) {
    record_debug_snapshot(*recorder, *session, stop);
    throw;
  }
}

}  // namespace norva::cdp
