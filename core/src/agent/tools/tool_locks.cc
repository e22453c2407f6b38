#include "agent/tools/tool_locks.h"

#include <map>
#include <string>

#include "util/sync.h"

namespace norva::agent {

ToolMutex::Guard& ToolMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void ToolMutex::Guard::release() {
  if (owner_) std::exchange(owner_, nullptr)->unlock();
}

std::optional<ToolMutex::Guard> ToolMutex::lock(const Deadline& deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (wait_until(cv_, lock, deadline, stop, [&] { return !held_; }) != WaitStatus::Ready) {
    return std::nullopt;
  }
  held_ = true;
  return Guard(this);
}

std::optional<ToolMutex::Guard> ToolMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(this);
}

void ToolMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  cv_.notify_all();
}

std::shared_ptr<ToolMutex> keyed_tool_lock(std::string_view scope, std::string_view name) {
  static std::mutex registry_mutex;
  // Never shrinks: a key keeps its mutex after its last user is gone.
  static auto* registry = new std::map<std::string, std::shared_ptr<ToolMutex>>();
  std::string key;
  key.reserve(scope.size() + 1 + name.size());
  key.append(scope).append(":").append(name);
  std::lock_guard lock(registry_mutex);
  auto& slot = (*registry)[key];
  if (!slot) slot = std::make_shared<ToolMutex>();
  return slot;
}

}  // namespace norva::agent
