#include "agent/sandbox/after_calls.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "util/log.h"

namespace norva::agent {
namespace {

// Set once the thread is gone at exit: work asked for after that (a static
// object that goes later and ends its sandbox or copy) is given up, as the
// next start sweeps what it would have removed.
std::atomic<bool> g_gone{false};

class AfterCalls {
 public:
  AfterCalls() : worker_([this](std::stop_token stop) { run(stop); }) {}
  ~AfterCalls() {
    g_gone = true;
    worker_.request_stop();
    wake_.notify_all();
  }

  void add(std::function<void(std::stop_token)> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void run(const std::stop_token& stop) {
    while (true) {
      std::function<void(std::stop_token)> job;
      {
        std::unique_lock lock(mutex_);
        if (!wake_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job(stop);
      } catch (const std::exception& e) {
        log::logger("norva_core::agent::shell")->warn("work after a shell call failed: {}", e.what());
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void(std::stop_token)>> jobs_;  // guarded by mutex_
  std::jthread worker_;  // last: stopped and joined before the rest goes
};

}  // namespace

void after_the_answer(std::function<void(std::stop_token)> job) {
  if (g_gone) return;
  static AfterCalls after;
  after.add(std::move(job));
}

}  // namespace norva::agent
