#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/channel.h"
#include "util/deadline.h"

namespace norva::agent {

// A change of one note of a run; forwarded to the front end unchanged as the
// payload of "agent_task:notes_updated".
struct NotesUpdated {
  std::string run_dir;
  std::string note_id;

  bool operator==(const NotesUpdated&) const = default;
};

// Coordinates background note work (media downloads that update archived
// notes after their tool returned) across all tasks of the process:
//   - starting or continuing a task overtakes the work of every earlier
//     generation (supersede_generations, then next_generation);
//   - cancelling or deleting a task releases its run key, which stops the
//     work of that run;
//   - a piece of work runs only once (claim/unclaim);
//   - every change of a run's notes goes out on the notes-updated broadcast.
class NotesRegistry {
 public:
  static constexpr std::size_t kMaxReleasedKeys = 512;
  static constexpr std::size_t kBroadcastCapacity = 128;

  // The process-wide registry, created on first use and never destroyed.
  static NotesRegistry& instance();

  NotesRegistry();
  NotesRegistry(const NotesRegistry&) = delete;
  NotesRegistry& operator=(const NotesRegistry&) = delete;

  void supersede_generations();
  std::uint64_t next_generation();
  void release_key(std::string_view run_key);
  // True when work of that generation for that run must stop.
  bool work_overtaken(std::uint64_t generation, std::string_view run_key) const;
  // The work key "<generation>\0<a>\0<b>" when newly claimed; nothing when
  // someone holds it already.
  std::optional<std::string> claim_key(std::uint64_t generation, std::string_view a,
                                       std::string_view b);
  void unclaim_key(const std::string& key);

  void send_updated(NotesUpdated message);
  Broadcast<NotesUpdated>::Receiver subscribe_updated();

  // The latest generation handed out.
  std::uint64_t current_generation() const { return counter_.load(); }
  // Waits until the generation counter differs from `seen` (a change since
  // the caller last looked) and returns the new value; nothing at the
  // deadline or on stop.
  std::optional<std::uint64_t> wait_generation_change(std::uint64_t seen, const Deadline& deadline,
                                                      std::stop_token stop) const;

 private:
  void publish(std::uint64_t value);

  std::atomic<std::uint64_t> counter_{1};
  std::atomic<std::uint64_t> watermark_{0};

  mutable std::mutex released_mutex_;
  std::set<std::string, std::less<>> released_;  // guarded by released_mutex_
  std::deque<std::string> released_order_;       // guarded by released_mutex_, oldest first

  std::mutex claimed_mutex_;
  std::set<std::string> claimed_;  // guarded by claimed_mutex_

  // The generation channel: keeps only the latest published value.
  mutable std::mutex generation_mutex_;
  mutable std::condition_variable_any generation_cv_;
  std::uint64_t published_ = 0;  // guarded by generation_mutex_

  Broadcast<NotesUpdated> updated_{kBroadcastCapacity};
};

// The process-wide registry's operations under the names the task commands
// and the background work call.
void supersede_notes_generations();
std::uint64_t next_notes_generation();
void release_notes_key(std::string_view key);
bool notes_work_overtaken(std::uint64_t generation, std::string_view key);
std::optional<std::string> claim_notes_key(std::uint64_t generation, std::string_view a,
                                           std::string_view b);
void unclaim_notes_key(const std::string& key);
void send_notes_updated(NotesUpdated message);
Broadcast<NotesUpdated>::Receiver subscribe_notes_updated();

// The same operations under the names some callers use for them.
inline bool notes_generation_current(std::uint64_t generation, std::string_view key) {
  return notes_work_overtaken(generation, key);
}
inline bool background_work_stale(std::uint64_t generation, std::string_view key) {
  return notes_work_overtaken(generation, key);
}
inline void release_claimed_job_key(const std::string& key) { unclaim_notes_key(key); }
inline void announce_note_changed(std::string run_key, std::string note_key) {
  send_notes_updated({std::move(run_key), std::move(note_key)});
}

}  // namespace norva::agent
