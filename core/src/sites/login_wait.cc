#include "sites/login_wait.h"

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "util/sync.h"
#include "util/text.h"
#include "util/unicode.h"

namespace norva::sites {

bool remote_login_interactive() {
  const char* raw = std::getenv("NORVA_REMOTE_LOGIN_MODE");
  if (!raw || !unicode::is_valid_utf8(raw)) return false;
  return text::equals_ignore_case(unicode::trim_white_space(raw), "interactive");
}

ChangeStatus login_wait_tick(ChangeReceiver& channel, Deadline deadline, std::stop_token stop) {
  return channel.changed(deadline, std::move(stop));
}

std::optional<LoginWaitRaceOutcome> poll_login_wait_race(RaceBranch<ChangeStatus>& tick, RaceBranch<bool>& timer) {
  const auto outcome = poll_race(tick, timer);
  if (!outcome) return std::nullopt;
  if (outcome->index() == 1) {
    return std::get<1>(*outcome) ? LoginWaitRaceOutcome::DeadlineReached : LoginWaitRaceOutcome::Stopped;
  }
  switch (std::get<0>(*outcome)) {
    case ChangeStatus::Changed:
      return LoginWaitRaceOutcome::Changed;
    case ChangeStatus::Closed:
      return LoginWaitRaceOutcome::Closed;
    case ChangeStatus::TimedOut:
    case ChangeStatus::Stopped:
      break;
  }
  return LoginWaitRaceOutcome::Stopped;
}

LoginWaitRaceOutcome race_login_wait(ChangeReceiver& channel, Deadline deadline, std::stop_token stop) {
  // Each branch ends on its own stop (the race is over) or on the caller's.
  const auto either = [stop](std::stop_token own, auto&& wait) {
    std::stop_source both;
    const std::stop_callback on_caller(stop, [&] { both.request_stop(); });
    const std::stop_callback on_own(own, [&] { both.request_stop(); });
    return wait(both.get_token());
  };
  // The tick waits on a copy, so a change it meets after losing the race is
  // not consumed: the caller's receiver still holds it for the next wait.
  ChangeReceiver probe = channel;
  LoginWaitRaceOutcome outcome;
  {
    Race<ChangeStatus, bool> race(
        [&](std::stop_token own) {
          return either(own, [&](std::stop_token token) { return login_wait_tick(probe, Deadline::never(), token); });
        },
        [&](std::stop_token own) {
          return either(own, [&](std::stop_token token) { return sleep_until(deadline, token); });
        });
    outcome = race.run(poll_login_wait_race);
  }
  if (outcome == LoginWaitRaceOutcome::Changed) channel.changed(Deadline::in(std::chrono::seconds(0)), {});
  return outcome;
}

}  // namespace norva::sites
