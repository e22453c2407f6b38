#include "util/work_threads.h"

#include <atomic>
#include <utility>

#include "util/error.h"

namespace norva {

namespace {

void join_unless_self(std::jthread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // its own work ends the owner: it cannot wait for itself
  } else {
    thread.join();
  }
}

}  // namespace

WorkThreads::~WorkThreads() { stop_and_join(); }

bool WorkThreads::start(std::function<void(std::stop_token)> work) {
  std::list<Entry> ended;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    for (auto it = threads_.begin(); it != threads_.end();) {
      const auto next = std::next(it);
      if (it->ended->load()) ended.splice(ended.end(), threads_, it);
      it = next;
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([work = std::move(work), flag](std::stop_token stop) mutable {
      try {
        work(std::move(stop));
      } catch (const Cancelled&) {
        // A stopped piece of work has simply ended.
      }
      work = nullptr;  // what the work holds goes before the thread counts as ended
      flag->store(true);
    });
    threads_.push_back(Entry{std::move(thread), std::move(flag)});
  }
  for (Entry& entry : ended) join_unless_self(entry.thread);
  return true;
}

void WorkThreads::stop_and_join() {
  std::list<Entry> running;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    running.swap(threads_);
  }
  stop_all_.request_stop();
  for (Entry& entry : running) entry.thread.request_stop();
  for (Entry& entry : running) join_unless_self(entry.thread);
}

std::size_t WorkThreads::size() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

WorkThreads& background_work_threads() {
  static WorkThreads* const threads = new WorkThreads();
  return *threads;
}

}  // namespace norva
