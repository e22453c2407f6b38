#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "util/deadline.h"
#include "util/error.h"

namespace norva::media::asr::detail {

// Runs blocking file work on a thread of its own and waits for it until the
// deadline. Nothing at the deadline: the work runs on to its end in the
// background and its result is dropped, so `fn` must own what it touches.
// An Error of the work is rethrown unchanged; anything else it throws becomes
// Error `task_failed` with the exception's text as its cause.
template <class Fn>
auto run_until(Fn fn, const Deadline& deadline, const std::string& task_failed)
    -> std::optional<decltype(fn())> {
  using Result = decltype(fn());
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  std::thread([promise, fn = std::move(fn)]() mutable {
    try {
      promise->set_value(fn());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }).detach();
  if (!deadline.is_never() && future.wait_until(deadline.time_point()) != std::future_status::ready) {
    return std::nullopt;
  }
  try {
    return future.get();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what()).add_context(task_failed);
  }
}

}  // namespace norva::media::asr::detail
