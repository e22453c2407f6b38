#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norva::agent {

// Progress of the current tool call. The loop republishes each one as a task
// event of kind tool_progress.
struct ToolProgress {
  std::optional<std::uint64_t> item_index;
  std::optional<std::string> title;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::uint8_t phase = 0;
  std::uint8_t status = 0;

  bool operator==(const ToolProgress&) const = default;
};

namespace detail {
struct ToolEventQueue {
  std::mutex mutex;
  std::deque<ToolProgress> items;  // guarded by mutex
  bool receiver_open = true;       // guarded by mutex
};
}  // namespace detail

// Sending end of one call's unbounded progress queue. Sending never blocks
// and never fails: with the receiver gone the event is dropped.
class ToolEventSender {
 public:
  void send(ToolProgress event) const;

 private:
  friend std::pair<ToolEventSender, class ToolEventReceiver> make_tool_event_channel();
  explicit ToolEventSender(std::shared_ptr<detail::ToolEventQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::ToolEventQueue> queue_;
};

// Receiving end, kept by the loop for the duration of one call.
class ToolEventReceiver {
 public:
  ~ToolEventReceiver();
  ToolEventReceiver(ToolEventReceiver&&) = default;
  ToolEventReceiver& operator=(ToolEventReceiver&&) = default;

  std::optional<ToolProgress> try_receive();
  // Every waiting event, in the order sent.
  std::vector<ToolProgress> drain();

 private:
  friend std::pair<ToolEventSender, ToolEventReceiver> make_tool_event_channel();
  explicit ToolEventReceiver(std::shared_ptr<detail::ToolEventQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::ToolEventQueue> queue_;
};

std::pair<ToolEventSender, ToolEventReceiver> make_tool_event_channel();

}  // namespace norva::agent
