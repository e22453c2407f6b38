#include <utility>

#include "cdp/page_background.h"
#include "cdp/page_scripts.h"
#include "cdp/page_session.h"
#include "cdp/script_world.h"
#include "util/crypto.h"

namespace norva::cdp {

namespace {

constexpr auto kInstantActionDeadline = std::chrono::seconds(30);
constexpr auto kPacedActionDeadline = std::chrono::seconds(600);

// "__norvaAction_" and 32 hex digits: a fresh page global per action, so two
// actions in one page never share (or cancel) each other's control object.
std::string make_action_key() {
  std::string key = "__norvaAction_";
  for (char c : crypto::uuid_v4()) {
    if (c != '-') key += c;
  }
  return key;
}

// Armed while an action script runs. Ending armed (an error, or the caller
// abandoning the action) asks the page, in the background, to set the action's
// cancelled flag, so the script's next norvaAction throws instead of acting.
class ActionCancelGuard {
 public:
  ActionCancelGuard(std::string key, PageClient client) : key_(std::move(key)), client_(std::move(client)) {}
  ActionCancelGuard(const ActionCancelGuard&) = delete;
  ActionCancelGuard& operator=(const ActionCancelGuard&) = delete;
  ~ActionCancelGuard() {
    if (!armed_) return;
    const std::string key_json = nlohmann::json(key_).dump();
    spawn_page_background_task([client = std::move(client_), key_json](std::stop_token stop) {
      try {
        PageSession::send_via(client, "Runtime.evaluate",
                              {{"expression", scripts::paced_action_cancel(key_json)}, {"returnByValue", true}}, stop);
      } catch (const std::exception&) {
        // Best effort: the script may have settled already, or the transport is gone.
      }
    });
  }

  void disarm() { armed_ = false; }

 private:
  std::string key_;
  PageClient client_;
  bool armed_ = true;
};

}  // namespace

nlohmann::json PageSession::run_paced_action(std::string_view script, std::stop_token stop) const {
  PacedAction permit = pace_current_page(stop);
  const std::int64_t min_ms = permit.min_pause_ms();
  const std::int64_t max_ms = permit.max_pause_ms();
  const std::string action = wrap_script_body(script);
  PageClient handle = client(stop);
  const std::string key = make_action_key();
  ActionCancelGuard guard(key, handle);
  const std::string wrapper = scripts::paced_action(nlohmann::json(key).dump(), action, min_ms, max_ms);
  const auto deadline = max_ms == 0 ? std::chrono::nanoseconds(kInstantActionDeadline)
                                    : std::chrono::nanoseconds(kPacedActionDeadline);
  nlohmann::json value = runtime_evaluate(handle.client, handle.session_id, wrapper, std::nullopt, deadline, stop);
  guard.disarm();
  permit.finish(std::move(stop));
  return value;
}

}  // namespace norva::cdp
