#pragma once

#include <stop_token>

#include <optional>

#include "sites/race.h"
#include "util/change_channel.h"
#include "util/deadline.h"

namespace norva::sites {

// Whether the person at a hosted browser may sign in to a site while a site
// tool waits: NORVA_REMOTE_LOGIN_MODE is "interactive" (trimmed, any ASCII
// case). Read afresh on every call.
bool remote_login_interactive();

// One wait step of a login wait: ends when the login-wait channel reports a
// change or closes (or at the deadline, or on `stop`, which the caller races
// against its polling pause).
ChangeStatus login_wait_tick(ChangeReceiver& channel, Deadline deadline = Deadline::never(),
                             std::stop_token stop = {});

// How a login wait's pause ended: the login state changed, its channel
// closed, the pause's deadline came, or the wait was asked to stop.
enum class LoginWaitRaceOutcome { Changed, Closed, DeadlineReached, Stopped };

// One poll of the race between the next login-state change (the branch's
// ChangeStatus) and the pause's timer (true when it ran out).
std::optional<LoginWaitRaceOutcome> poll_login_wait_race(RaceBranch<ChangeStatus>& tick, RaceBranch<bool>& timer);

// The whole race: the next change of `channel` against `deadline`. The
// receiver takes the change as seen only when the change won.
LoginWaitRaceOutcome race_login_wait(ChangeReceiver& channel, Deadline deadline, std::stop_token stop = {});

}  // namespace norva::sites
