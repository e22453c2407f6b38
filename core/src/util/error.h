#pragma once

#include <exception>
#include <string>
#include <vector>

namespace norva {

// The one error type of the system. It carries a chain of messages, outermost
// context first; what() prints them joined as "context: cause", which is the
// text callers match on and the front end shows. Each layer that knows what it
// attempted adds one context and rethrows the same object:
//
//   try { page.navigate(url); }
//   catch (Error& e) { e.add_context(fmt::format("open note {}", id)); throw; }
class Error : public std::exception {
 public:
  explicit Error(std::string message);

  // Prepends one context to the chain and returns *this, so that
  // `throw Error(cause).add_context(ctx)` and `e.add_context(ctx); throw;` read alike.
  Error& add_context(std::string context);

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& message() const noexcept { return text_; }
  // Outermost context first, root cause last.
  const std::vector<std::string>& chain() const noexcept { return chain_; }
  const std::string& root_cause() const noexcept { return chain_.back(); }

 private:
  std::vector<std::string> chain_;
  std::string text_;
};

// A wait or an operation ended because its caller asked it to stop.
class Cancelled : public Error {
 public:
  using Error::Error;
};

}  // namespace norva
