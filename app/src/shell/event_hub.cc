#include "shell/event_hub.h"

#include <algorithm>

#include "util/sync.h"

namespace norva::shell {

EventHub::Subscriber::Next EventHub::Subscriber::next(const Deadline& deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const WaitStatus waited = wait_until(cv_, lock, deadline, stop, [&] { return ended_ || !queue_.empty(); });
  if (waited == WaitStatus::Stopped) return {Status::Ended, {}};
  if (!queue_.empty() && !dropped_) {
    Next next{Status::Message, std::move(queue_.front())};
    queue_.pop_front();
    return next;
  }
  if (ended_) return {Status::Ended, {}};
  return {Status::Idle, {}};
}

bool EventHub::Subscriber::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe() {
  auto subscriber = std::make_shared<Subscriber>();
  std::lock_guard lock(mutex_);
  if (closed_) {
    subscriber->ended_ = true;
  } else {
    subscribers_.push_back(subscriber);
  }
  return subscriber;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard lock(mutex_);
  std::erase(subscribers_, subscriber);
}

void EventHub::publish(std::string_view event, std::string data) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [&](const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard sub_lock(subscriber->mutex_);
    if (subscriber->ended_) return true;
    if (subscriber->queue_.size() >= kMaxBacklog) {
      // Too far behind: the window reconnects and reloads what it shows.
      subscriber->queue_.clear();
      subscriber->ended_ = true;
      subscriber->dropped_ = true;
      subscriber->cv_.notify_all();
      return true;
    }
    subscriber->queue_.push_back(Message{std::string(event), data});
    subscriber->cv_.notify_all();
    return false;
  });
}

void EventHub::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& subscriber : subscribers_) {
    std::lock_guard sub_lock(subscriber->mutex_);
    subscriber->ended_ = true;
    subscriber->cv_.notify_all();
  }
  subscribers_.clear();
}

std::size_t EventHub::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

}  // namespace norva::shell
