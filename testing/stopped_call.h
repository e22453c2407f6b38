#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "util/error.h"

namespace norva::testing {

// Runs `call` with a stop token on a thread of its own, asks it to stop once
// `reached` holds (or after a minute), and waits for it: "cancelled" when the
// call ended by the stop, "returned" when it returned, else its error text.
inline std::string outcome_when_stopped(const std::function<void(std::stop_token)>& call,
                                        const std::function<bool()>& reached) {
  std::stop_source stop;
  std::string outcome = "no call";
  std::thread thread([&] {
    try {
      call(stop.get_token());
      outcome = "returned";
    } catch (const Cancelled&) {
      outcome = "cancelled";
    } catch (const Error& error) {
      outcome = error.what();
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!reached() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop.request_stop();
  thread.join();
  return outcome;
}

}  // namespace norva::testing
