#include "agent/tools/tool_progress.h"

namespace norva::agent {

void ToolEventSender::send(ToolProgress event) const {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  if (!queue_->receiver_open) return;
  queue_->items.push_back(std::move(event));
}

ToolEventReceiver::~ToolEventReceiver() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_open = false;
  queue_->items.clear();
}

std::optional<ToolProgress> ToolEventReceiver::try_receive() {
  std::lock_guard lock(queue_->mutex);
  if (queue_->items.empty()) return std::nullopt;
  ToolProgress event = std::move(queue_->items.front());
  queue_->items.pop_front();
  return event;
}

std::vector<ToolProgress> ToolEventReceiver::drain() {
  std::lock_guard lock(queue_->mutex);
  std::vector<ToolProgress> out(std::make_move_iterator(queue_->items.begin()),
                                std::make_move_iterator(queue_->items.end()));
  queue_->items.clear();
  return out;
}

std::pair<ToolEventSender, ToolEventReceiver> make_tool_event_channel() {
  auto queue = std::make_shared<detail::ToolEventQueue>();
  return {ToolEventSender(queue), ToolEventReceiver(queue)};
}

}  // namespace norva::agent
