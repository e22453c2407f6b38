#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include "util/deadline.h"
#include "util/stop.h"
#include "util/sync.h"

namespace norva {

// How a receive ended.
enum class RecvStatus {
  Ok,        // value holds the item
  Lagged,    // (broadcast) the receiver fell behind; `lagged` items were lost, the next receive goes on
  Closed,    // closed and drained, or the sending side is gone
  TimedOut,  // the deadline passed first
  Stopped,   // stop was requested first
};

template <class T>
struct Received {
  RecvStatus status = RecvStatus::Closed;
  std::optional<T> value;
  std::uint64_t lagged = 0;

  bool ok() const { return status == RecvStatus::Ok; }
};

enum class SendStatus { Ok, Closed, Full, TimedOut, Stopped };

namespace channel_detail {
inline RecvStatus from_wait(WaitStatus status) {
  return status == WaitStatus::Stopped ? RecvStatus::Stopped : RecvStatus::TimedOut;
}
}  // namespace channel_detail

// A bounded broadcast: every receiver sees every item sent after it subscribed,
// in order. The ring keeps the last `capacity` items; a receiver that falls further
// behind loses the oldest, and its next receive reports Lagged with the number lost
// before it continues with the oldest item still kept. Senders never block.
// Copies of a Broadcast share one channel.
template <class T>
class Broadcast {
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable_any cv;
    // Guarded by mutex: items[i] has sequence number first_seq + i.
    std::deque<T> items;
    std::uint64_t first_seq = 0;
    bool closed = false;
    std::size_t receivers = 0;
  };

 public:
  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept
        : state_(std::move(other.state_)), next_seq_(other.next_seq_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        detach();
        state_ = std::move(other.state_);
        next_seq_ = other.next_seq_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { detach(); }

    Received<T> recv(const Deadline& deadline, std::stop_token stop) {
      if (!state_) return {};
      std::unique_lock lock(state_->mutex);
      const WaitStatus waited = wait_until(state_->cv, lock, deadline, stop, [&] { return ready_locked(); });
      if (waited != WaitStatus::Ready) return {channel_detail::from_wait(waited), std::nullopt, 0};
      return take_locked();
    }

    // Never waits: TimedOut when nothing is there yet.
    Received<T> try_recv() {
      if (!state_) return {};
      std::lock_guard lock(state_->mutex);
      if (!ready_locked()) return {RecvStatus::TimedOut, std::nullopt, 0};
      return take_locked();
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, std::uint64_t next_seq)
        : state_(std::move(state)), next_seq_(next_seq) {}

    std::uint64_t end_seq_locked() const { return state_->first_seq + state_->items.size(); }
    bool ready_locked() const { return state_->closed || next_seq_ < end_seq_locked(); }

    Received<T> take_locked() {
      if (next_seq_ < state_->first_seq) {
        const std::uint64_t lost = state_->first_seq - next_seq_;
        next_seq_ = state_->first_seq;
        return {RecvStatus::Lagged, std::nullopt, lost};
      }
      if (next_seq_ < end_seq_locked()) {
        T value = state_->items[next_seq_ - state_->first_seq];
        ++next_seq_;
        return {RecvStatus::Ok, std::move(value), 0};
      }
      return {RecvStatus::Closed, std::nullopt, 0};
    }

    void detach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }

    std::shared_ptr<State> state_;
    std::uint64_t next_seq_ = 0;
  };

  explicit Broadcast(std::size_t capacity)
      : state_(std::make_shared<State>(capacity == 0 ? throw std::invalid_argument("broadcast capacity 0")
                                                     : capacity)) {}

  // A receiver that sees only items sent from now on.
  Receiver subscribe() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return Receiver(state_, state_->first_seq + state_->items.size());
  }

  // Sends to every current receiver and returns how many there were. Items sent
  // with no receiver are dropped; sending on a closed channel does nothing.
  std::size_t send(T value) {
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return 0;
      receivers = state_->receivers;
      if (receivers == 0) {
        // Nobody can ever read what is already kept: start the ring afresh.
        state_->first_seq += state_->items.size();
        state_->items.clear();
        return 0;
      }
      state_->items.push_back(std::move(value));
      if (state_->items.size() > state_->capacity) {
        state_->items.pop_front();
        ++state_->first_seq;
      }
    }
    state_->cv.notify_all();
    return receivers;
  }

  // Receivers drain what they have not read yet, then get Closed.
  void close() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->cv.notify_all();
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }
  std::size_t capacity() const { return state_->capacity; }

 private:
  std::shared_ptr<State> state_;
};

// A bounded multi-producer multi-consumer queue. Copies share one channel.
// After close() sends fail with Closed, and receivers drain what is queued, then
// get Closed.
template <class T>
class BoundedChannel {
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable_any cv;
    std::deque<T> items;  // guarded by mutex
    bool closed = false;  // guarded by mutex
  };

 public:
  explicit BoundedChannel(std::size_t capacity)
      : state_(std::make_shared<State>(capacity == 0 ? throw std::invalid_argument("channel capacity 0")
                                                     : capacity)) {}

  // Waits for room. The value is consumed only on Ok.
  SendStatus send(T&& value, const Deadline& deadline, std::stop_token stop) {
    {
      std::unique_lock lock(state_->mutex);
      const WaitStatus waited = wait_until(state_->cv, lock, deadline, stop, [&] {
        return state_->closed || state_->items.size() < state_->capacity;
      });
      if (waited == WaitStatus::Stopped) return SendStatus::Stopped;
      if (waited == WaitStatus::TimedOut) return SendStatus::TimedOut;
      if (state_->closed) return SendStatus::Closed;
      state_->items.push_back(std::move(value));
    }
    state_->cv.notify_all();
    return SendStatus::Ok;
  }
  SendStatus send(const T& value, const Deadline& deadline, std::stop_token stop) {
    T copy = value;
    return send(std::move(copy), deadline, std::move(stop));
  }

  // Never waits: Full when there is no room.
  SendStatus try_send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return SendStatus::Closed;
      if (state_->items.size() >= state_->capacity) return SendStatus::Full;
      state_->items.push_back(std::move(value));
    }
    state_->cv.notify_all();
    return SendStatus::Ok;
  }

  Received<T> recv(const Deadline& deadline, std::stop_token stop) {
    Received<T> result;
    {
      std::unique_lock lock(state_->mutex);
      const WaitStatus waited = wait_until(state_->cv, lock, deadline, stop,
                                           [&] { return state_->closed || !state_->items.empty(); });
      if (waited != WaitStatus::Ready) return {channel_detail::from_wait(waited), std::nullopt, 0};
      if (state_->items.empty()) return {RecvStatus::Closed, std::nullopt, 0};
      result = {RecvStatus::Ok, std::move(state_->items.front()), 0};
      state_->items.pop_front();
    }
    state_->cv.notify_all();
    return result;
  }

  // Never waits: TimedOut when nothing is queued.
  Received<T> try_recv() { return recv(Deadline::in(std::chrono::seconds(0)), kNoStop); }

  void close() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->cv.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  std::shared_ptr<State> state_;
};

// A single reply from one thread to another. The receiver gets Closed if the
// sender is destroyed without sending (the replying side failed or gave up).
template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace channel_detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<T> value;     // guarded by mutex
  bool sender_gone = false;   // guarded by mutex
  bool taken = false;         // guarded by mutex
};
}  // namespace channel_detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { finish(); }

  // Returns false when a value was already sent through this sender.
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      state_->sender_gone = true;
    }
    state_->cv.notify_all();
    state_.reset();
    return true;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<channel_detail::OneShotState<T>> state) : state_(std::move(state)) {}
  void finish() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->cv.notify_all();
    state_.reset();
  }
  std::shared_ptr<channel_detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;

  // Ok once (with the value); Closed if the sender went away without sending,
  // or after the value was taken.
  Received<T> recv(const Deadline& deadline, std::stop_token stop) {
    if (!state_) return {};
    std::unique_lock lock(state_->mutex);
    const WaitStatus waited = wait_until(state_->cv, lock, deadline, stop, [&] { return state_->sender_gone; });
    if (waited != WaitStatus::Ready) return {channel_detail::from_wait(waited), std::nullopt, 0};
    if (!state_->value || state_->taken) return {RecvStatus::Closed, std::nullopt, 0};
    state_->taken = true;
    return {RecvStatus::Ok, std::move(state_->value), 0};
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<channel_detail::OneShotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<channel_detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<channel_detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace norva
