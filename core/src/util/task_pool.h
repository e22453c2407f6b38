#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace norva {

// A fixed set of worker threads running queued work. Work that takes a
// std::stop_token is handed the pool's token, which is stopped when the pool is
// destroyed; work should watch it in long waits.
//
// Destruction stops the token, drops work that has not started (the futures of
// dropped submit() calls report std::future_errc::broken_promise), and joins the
// workers once their current work returns.
class TaskPool {
 public:
  // `name` appears in the log line of a spawn()ed task that throws.
  explicit TaskPool(std::size_t threads, std::string name = "pool");
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs fn on a worker; the future carries its result or its exception.
  template <class Fn>
  auto submit(Fn fn) {
    using Result = decltype(invoke_with_stop(fn, std::stop_token{}));
    auto task = std::make_shared<std::packaged_task<Result(std::stop_token)>>(
        [fn = std::move(fn)](std::stop_token stop) mutable { return invoke_with_stop(fn, stop); });
    std::future<Result> future = task->get_future();
    enqueue([task](std::stop_token stop) { (*task)(stop); });
    return future;
  }

  // Runs fn on a worker with nobody waiting for it; an exception it throws is logged.
  void spawn(std::function<void(std::stop_token)> fn);
  void spawn(std::function<void()> fn) {
    spawn([fn = std::move(fn)](std::stop_token) { fn(); });
  }

  std::size_t thread_count() const { return threads_.size(); }
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  template <class Fn>
  static decltype(auto) invoke_with_stop(Fn& fn, std::stop_token stop) {
    if constexpr (std::is_invocable_v<Fn&, std::stop_token>) {
      return fn(std::move(stop));
    } else {
      return fn();
    }
  }

  void enqueue(std::function<void(std::stop_token)> work);
  void run_worker();

  std::string name_;
  std::stop_source stop_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::function<void(std::stop_token)>> queue_;  // guarded by mutex_
  bool shutting_down_ = false;                              // guarded by mutex_
  std::vector<std::jthread> threads_;  // last: joined before the queue they read goes away
};

}  // namespace norva
