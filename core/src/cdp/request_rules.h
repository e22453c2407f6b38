#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/page_session.h"

namespace norva::cdp {

// Decides the requests of one tab in the browser itself, before anything is
// sent: while the rule lives, the tab's requests of the given resource types
// (every type when empty) are paused, and each goes on only when `allow`
// holds for its URL; the others fail as blocked by the client. `allow` runs on
// the transport's I/O thread and must not block.
//
// With ChildTargets::Yes the tab's workers and out-of-process frames are
// attached as they start (held until the rule is in place there too) and
// decided by the same rule.
class RequestRule {
 public:
  enum class ChildTargets : bool { No, Yes };
  using Allow = std::function<bool(std::string_view url)>;

  // Throws the protocol's error when interception can't be switched on.
  RequestRule(const PageClient& tab, std::vector<std::string> resource_types, Allow allow, ChildTargets children,
              std::stop_token stop);
  ~RequestRule();
  RequestRule(const RequestRule&) = delete;
  RequestRule& operator=(const RequestRule&) = delete;

  // The first URL refused so far.
  std::optional<std::string> first_refused() const;

  struct State;

 private:
  // Stops deciding and lets the tab's requests go again.
  void release();

  PageClient tab_;
  std::shared_ptr<State> state_;
};

// Every request allowed: none.
inline bool refuse_every_request(std::string_view) { return false; }

}  // namespace norva::cdp
