#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "util/sync.h"

namespace norva::shell {

// The Feishu connector's shared state: one connect flow at a time holds
// connect_lock (handed out in the order it was asked for, also to a removal
// and a send that signs the user in again); a running flow remembers the
// generation it started with and ends as cancelled once flow_generation has
// moved past it. Copies share it.
struct FeishuState {
  std::shared_ptr<FifoTimedMutex> connect_lock = std::make_shared<FifoTimedMutex>();
  std::shared_ptr<std::atomic<std::uint64_t>> flow_generation = std::make_shared<std::atomic<std::uint64_t>>(0);

  static FeishuState idle() { return {}; }
  // Ends the connect flow that is running, if any.
  void cancel_connect() const { flow_generation->fetch_add(1); }
};

// The one Google sign-in that may run at a time: while one runs, `cancel`
// holds the stop source its flow listens to. A cancel fires that source and
// leaves an inert one in its place, so the sign-in still counts as running
// until it has ended and cleared the slot itself. Copies share it.
struct GoogleAuthState {
  struct Slot {
    std::mutex mutex;
    std::optional<std::stop_source> cancel;  // guarded by mutex
  };
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();

  static GoogleAuthState empty() { return {}; }
};

}  // namespace norva::shell
