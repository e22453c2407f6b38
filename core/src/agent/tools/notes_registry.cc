#include "agent/tools/notes_registry.h"

#include <fmt/format.h>

#include "agent/runs/utf8_text.h"
#include "util/sync.h"

namespace norva::agent {

NotesRegistry& NotesRegistry::instance() {
  static auto* registry = new NotesRegistry();  // lives as long as the process
  return *registry;
}

NotesRegistry::NotesRegistry() = default;

void NotesRegistry::publish(std::uint64_t value) {
  {
    std::lock_guard lock(generation_mutex_);
    // Concurrent publishers may arrive out of order; the channel only moves up.
    if (value > published_) published_ = value;
  }
  generation_cv_.notify_all();
}

void NotesRegistry::supersede_generations() {
  const std::uint64_t n = counter_.fetch_add(1) + 1;
  std::uint64_t current = watermark_.load();
  while (current < n && !watermark_.compare_exchange_weak(current, n)) {
  }
  publish(n);
}

std::uint64_t NotesRegistry::next_generation() {
  const std::uint64_t n = counter_.fetch_add(1) + 1;
  publish(n);
  return n;
}

void NotesRegistry::release_key(std::string_view run_key) {
  const std::string_view key = utf8::trim(run_key);
  if (key.empty()) return;
  {
    std::lock_guard lock(released_mutex_);
    if (released_.insert(std::string(key)).second) {
      released_order_.emplace_back(key);
      while (released_order_.size() > kMaxReleasedKeys) {
        released_.erase(released_order_.front());
        released_order_.pop_front();
      }
    }
  }
  publish(counter_.fetch_add(1) + 1);
}

bool NotesRegistry::work_overtaken(std::uint64_t generation, std::string_view run_key) const {
  if (watermark_.load() >= generation) return true;
  std::lock_guard lock(released_mutex_);
  return released_.find(run_key) != released_.end();
}

std::optional<std::string> NotesRegistry::claim_key(std::uint64_t generation, std::string_view a,
                                                    std::string_view b) {
  std::string key = fmt::format("{}", generation);
  key.push_back('\0');
  key.append(a);
  key.push_back('\0');
  key.append(b);
  std::lock_guard lock(claimed_mutex_);
  if (!claimed_.insert(key).second) return std::nullopt;
  return key;
}

void NotesRegistry::unclaim_key(const std::string& key) {
  std::lock_guard lock(claimed_mutex_);
  claimed_.erase(key);
}

void NotesRegistry::send_updated(NotesUpdated message) { updated_.send(std::move(message)); }

Broadcast<NotesUpdated>::Receiver NotesRegistry::subscribe_updated() {
  return updated_.subscribe();
}

std::optional<std::uint64_t> NotesRegistry::wait_generation_change(std::uint64_t seen,
                                                                   const Deadline& deadline,
                                                                   std::stop_token stop) const {
  std::unique_lock lock(generation_mutex_);
  if (wait_until(generation_cv_, lock, deadline, stop, [&] { return published_ != seen; }) !=
      WaitStatus::Ready) {
    return std::nullopt;
  }
  return published_;
}

void supersede_notes_generations() { NotesRegistry::instance().supersede_generations(); }
std::uint64_t next_notes_generation() { return NotesRegistry::instance().next_generation(); }
void release_notes_key(std::string_view key) { NotesRegistry::instance().release_key(key); }
bool notes_work_overtaken(std::uint64_t generation, std::string_view key) {
  return NotesRegistry::instance().work_overtaken(generation, key);
}
std::optional<std::string> claim_notes_key(std::uint64_t generation, std::string_view a,
                                           std::string_view b) {
  return NotesRegistry::instance().claim_key(generation, a, b);
}
void unclaim_notes_key(const std::string& key) { NotesRegistry::instance().unclaim_key(key); }
void send_notes_updated(NotesUpdated message) {
  NotesRegistry::instance().send_updated(std::move(message));
}
Broadcast<NotesUpdated>::Receiver subscribe_notes_updated() {
  return NotesRegistry::instance().subscribe_updated();
}

}  // namespace norva::agent
