#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace norva::commands {

// The Feishu connector's shared state: one connect flow at a time holds
// connect_lock; a running flow remembers the generation it started with and
// ends as cancelled once flow_generation has moved past it. Copies share it.
struct FeishuState {
  std::shared_ptr<std::mutex> connect_lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::atomic<std::uint64_t>> flow_generation = std::make_shared<std::atomic<std::uint64_t>>(0);

  static FeishuState idle() { return {}; }
  // Ends the connect flow that is running, if any.
  void cancel_connect() const { flow_generation->fetch_add(1); }
};

// The Google sign-in flow in progress. This build has no cloud service to
// sign in with, so the state stays empty; it is kept so the commands that
// receive it find it. Copies share it.
struct GoogleAuthState {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

  static GoogleAuthState empty() { return {}; }
};

}  // namespace norva::commands
