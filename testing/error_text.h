#pragma once

#include <functional>
#include <string>

#include "util/error.h"

namespace norva::testing {

// The message of the Error that `work` throws, or "<no error>".
inline std::string error_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

// The message of the stop (Cancelled) that `work` ends with, or "<no stop>":
// a stop is no Error, and error_of lets it through.
inline std::string stop_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const Cancelled& e) {
    return e.what();
  }
  return "<no stop>";
}

}  // namespace norva::testing
