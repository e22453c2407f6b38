#pragma once

#include <atomic>
#include <memory>

#include "testing/fixture_server.h"

namespace norva::testing {

// The Xiaohongshu sign-in of a fixture server, switched by the test. install()
// serves the explore page (fixtures/sites/xhs/explore_login_flip.html) at
// /explore and the state at GET /api/fixture/xhs-login ({"login": "in"} or
// {"login": "out"}); the page shows the sidebar's 登录 button or its 我 entry
// from the state when it loads and follows later changes while it stays open.
// Other routes of the test can ask signed_in() to serve their signed-out or
// signed-in variant. Copies share one state, which the server's threads keep
// alive for as long as they need it.
class XhsLoginFlip {
 public:
  explicit XhsLoginFlip(bool signed_in = false) : state_(std::make_shared<std::atomic<bool>>(signed_in)) {}

  void install(FixtureServer& server) const;

  void sign_in() const { state_->store(true); }
  void sign_out() const { state_->store(false); }
  bool signed_in() const { return state_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> state_;
};

}  // namespace norva::testing
