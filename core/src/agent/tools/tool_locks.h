#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "util/deadline.h"

namespace norva::agent {

// A mutex that guards nothing but itself, held while one tool's local
// override is run, validated or rewritten. Waiting honours a deadline and a
// stop token.
class ToolMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

   private:
    friend class ToolMutex;
    explicit Guard(ToolMutex* owner) : owner_(owner) {}
    void release();
    ToolMutex* owner_;
  };

  // Nothing when the deadline passed or stop was requested first.
  std::optional<Guard> lock(const Deadline& deadline, std::stop_token stop);
  std::optional<Guard> try_lock();

 private:
  void unlock();

  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool held_ = false;  // guarded by mutex_
};

// The process-wide lock of "<scope>:<name>" (a site id and a tool name).
// Everyone asking for the same key gets the same mutex for the life of the
// process; different keys never block each other. A scope that contains a
// colon can collide with another pair ("a:b"+"c" and "a"+"b:c").
std::shared_ptr<ToolMutex> keyed_tool_lock(std::string_view scope, std::string_view name);

// The same lock under the name the browser-script code uses.
inline std::shared_ptr<ToolMutex> override_lock(std::string_view site_id, std::string_view tool) {
  return keyed_tool_lock(site_id, tool);
}

}  // namespace norva::agent
