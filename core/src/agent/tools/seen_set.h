#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace norva::agent {

// A guarded set of names shared by every copy of a run's tool context (the
// run's enabled names).
class SeenSet {
 public:
  // True when the name was not there before.
  bool insert(std::string name) {
    std::lock_guard lock(mutex_);
    return names_.insert(std::move(name)).second;
  }
  bool contains(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return names_.find(name) != names_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> names_;  // guarded by mutex_
};

}  // namespace norva::agent
