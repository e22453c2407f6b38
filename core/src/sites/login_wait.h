#pragma once

#include <stop_token>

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

}  // namespace norva::sites
