#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

// The hook the step loop asks after every executed tool call whether the
// browser behind the run was lost. The desktop task layer implements it (it
// knows the task's site and which tools need the browser); without a hook no
// recovery is attempted.
namespace norva::agent {

struct RecoveryNotNeeded {
  bool operator==(const RecoveryNotNeeded&) const = default;
};
// The browser was reconnected and the run's page re-bound: the loop runs the
// same call once more.
struct RecoveryRecovered {
  bool operator==(const RecoveryRecovered&) const = default;
};
// Browser tools cannot be used any more in this run.
struct RecoveryUnavailable {
  std::string reason;
  bool operator==(const RecoveryUnavailable&) const = default;
};
using RecoveryOutcome = std::variant<RecoveryNotNeeded, RecoveryRecovered, RecoveryUnavailable>;

enum class AlreadyRetried { No, Yes };

class BrowserRecovery {
 public:
  virtual ~BrowserRecovery() = default;
  // Called on the loop's thread after the call `tool_name` (the model's call
  // `call_id`) ran; may block while reconnecting, but must return when `stop`
  // is requested.
  virtual RecoveryOutcome recover(std::string_view tool_name, AlreadyRetried retried, std::stop_token stop,
                                  std::string_view call_id = {}) = 0;
};

}  // namespace norva::agent
