#pragma once

#include <memory>
#include <optional>
#include <string>

#include "runtime/norva_runtime.h"

namespace norva::runner {

// Holds a run's new tab until the task record names it: released while still
// armed (the run stopped, failed or was abandoned first), it closes the tab in
// the background and returns at once. Move-only.
class TaskTabGuard {
 public:
  TaskTabGuard() = default;
  TaskTabGuard(std::string target_id, std::shared_ptr<const runtime::NorvaRuntime> runtime)
      : target_id_(std::move(target_id)), runtime_(std::move(runtime)) {}
  TaskTabGuard(TaskTabGuard&& other) noexcept
      : target_id_(std::exchange(other.target_id_, std::nullopt)), runtime_(std::move(other.runtime_)) {}
  TaskTabGuard& operator=(TaskTabGuard&& other) noexcept;
  TaskTabGuard(const TaskTabGuard&) = delete;
  TaskTabGuard& operator=(const TaskTabGuard&) = delete;
  ~TaskTabGuard() { release(); }

  // The tab now belongs to the task record; returns its id.
  std::optional<std::string> disarm() { return std::exchange(target_id_, std::nullopt); }
  const std::optional<std::string>& target_id() const { return target_id_; }

 private:
  void release() noexcept;
  std::optional<std::string> target_id_;
  std::shared_ptr<const runtime::NorvaRuntime> runtime_;
};

}  // namespace norva::runner
