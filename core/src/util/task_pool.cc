#include "util/task_pool.h"

#include <exception>

#include "util/error.h"
#include "util/log.h"

namespace norva {

TaskPool::TaskPool(std::size_t threads, std::string name) : name_(std::move(name)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run_worker(); });
}

TaskPool::~TaskPool() {
  std::deque<std::function<void(std::stop_token)>> dropped;
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
    dropped.swap(queue_);
  }
  stop_.request_stop();
  cv_.notify_all();
  for (auto& thread : threads_) thread.join();
  // `dropped` dies here, outside the lock: its packaged tasks break their promises.
}

void TaskPool::spawn(std::function<void(std::stop_token)> fn) {
  enqueue([fn = std::move(fn), name = name_](std::stop_token stop) {
    try {
      fn(std::move(stop));
    } catch (const std::exception& e) {
      log::logger("norva_core::util::task_pool")->error("spawned task failed pool={} error={}", name, e.what());
    } catch (const Cancelled&) {
      // A stopped task has simply ended.
    }
  });
}

void TaskPool::enqueue(std::function<void(std::stop_token)> work) {
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return;  // dropped: a submit() future reports broken_promise
    queue_.push_back(std::move(work));
  }
  cv_.notify_one();
}

void TaskPool::run_worker() {
  const std::stop_token stop = stop_.get_token();
  for (;;) {
    std::function<void(std::stop_token)> work;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return shutting_down_ || !queue_.empty(); });
      if (shutting_down_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work(stop);
  }
}

}  // namespace norva
