#include "util/error.h"

#include <utility>

namespace norva {

Error::Error(std::string message) : chain_{message}, text_(std::move(message)) {}

Error& Error::add_context(std::string context) {
  text_ = context + ": " + text_;
  chain_.insert(chain_.begin(), std::move(context));
  return *this;
}

}  // namespace norva
