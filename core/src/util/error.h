#pragma once

#include <exception>
#include <string>
#include <utility>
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

// A wait or an operation ended because its caller asked it to stop. A stop is
// not a failure: it derives from neither Error nor std::exception, so no
// failure handler (catch (const Error&), catch (const std::exception&)) can
// take one and turn it into data; it unwinds to the code that asked for the
// stop. A place that must act on any outcome (a clean-up, a last-chance log)
// says so with a catch of its own: catch (const Cancelled&) or catch (...).
class Cancelled {
 public:
  explicit Cancelled(std::string message) : text_(std::move(message)) {}
  virtual ~Cancelled() = default;
  Cancelled(const Cancelled&) = default;
  Cancelled& operator=(const Cancelled&) = default;

  // As Error::add_context: "context: stop text".
  Cancelled& add_context(const std::string& context) {
    text_ = context + ": " + text_;
    return *this;
  }

  const char* what() const noexcept { return text_.c_str(); }
  const std::string& message() const noexcept { return text_; }

 private:
  std::string text_;
};

}  // namespace norva
