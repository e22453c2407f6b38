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

// Runs `call` as outcome_when_stopped does, asks it to stop once it has run
// for `after`, and gives its outcome and how long it went on after the ask.
struct LateStop {
  std::string outcome;
  std::chrono::milliseconds took{0};
};
inline LateStop stop_after(const std::function<void(std::stop_token)>& call, std::chrono::milliseconds after) {
  const auto began = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point asked;
  LateStop result;
  result.outcome = outcome_when_stopped(call, [&] {
    if (std::chrono::steady_clock::now() - began < after) return false;
    asked = std::chrono::steady_clock::now();
    return true;
  });
  result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  return result;
}

}  // namespace norva::testing
