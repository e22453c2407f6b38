#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/deadline.h"

namespace norva::shell {

// Fans front-end events out to every connected window's event stream. Each
// window has a queue of its own; a window that falls more than kMaxBacklog
// events behind is dropped (its stream ends and the page reconnects), so a
// stalled page never holds memory or slows anyone else down.
class EventHub {
 public:
  static constexpr std::size_t kMaxBacklog = 4096;

  struct Message {
    std::string event;
    std::string data;
  };

  class Subscriber {
   public:
    enum class Status { Message, Idle, Ended };
    struct Next {
      Status status = Status::Idle;
      Message message;
    };
    // The next message, Idle at the deadline, Ended when the subscriber was
    // dropped, the hub closed or `stop` was requested.
    Next next(const Deadline& deadline, std::stop_token stop);
    bool dropped() const;

   private:
    friend class EventHub;
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<Message> queue_;  // guarded by mutex_
    bool ended_ = false;         // guarded by mutex_
    bool dropped_ = false;       // guarded by mutex_
  };

  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
  void publish(std::string_view event, std::string data);
  // Ends every stream; later subscribers end at once.
  void close();
  std::size_t subscriber_count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;  // guarded by mutex_
  bool closed_ = false;                                   // guarded by mutex_
};

}  // namespace norva::shell
