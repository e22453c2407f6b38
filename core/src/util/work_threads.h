#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace norva {

// The owner of work threads nobody waits for while they run (background
// downloads that outlive the tool call that started them). Each thread gets
// a stop token of its own; stop_and_join() requests every stop and waits for
// the threads, so that shutdown leaves no such work half done. Threads whose
// work has ended are joined as new ones start.
class WorkThreads {
 public:
  WorkThreads() = default;
  // Stops and joins what still runs.
  ~WorkThreads();
  WorkThreads(const WorkThreads&) = delete;
  WorkThreads& operator=(const WorkThreads&) = delete;

  // Runs `work` on a thread of its own. False when the owner was stopped
  // already (the work is dropped). Throws std::system_error when no thread
  // can be started.
  bool start(std::function<void(std::stop_token)> work);
  // Requests the stop of every thread and waits for each, but for the
  // calling thread itself when it is one of them. Later start() calls run
  // nothing.
  void stop_and_join();
  // The threads not yet joined (some may have ended).
  std::size_t size() const;
  // The owner's own stop, requested by stop_and_join(): what a piece of
  // background work hands on (a tool context built for a background job)
  // stops with the owner.
  std::stop_token stop_token() const { return stop_all_.get_token(); }

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  mutable std::mutex mutex_;
  std::list<Entry> threads_;  // guarded by mutex_
  bool stopped_ = false;      // guarded by mutex_
  std::stop_source stop_all_;
};

// The process's owner of background work threads; the application stops and
// joins it at shutdown. Never destroyed: threads still running when the
// process ends are not joined by a static destructor.
WorkThreads& background_work_threads();

}  // namespace norva
