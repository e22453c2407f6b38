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

}  // namespace norva::testing
