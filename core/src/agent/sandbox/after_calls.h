#pragma once

#include <functional>
#include <stop_token>

// Work that follows a call's answer, so that the answer never waits for it:
// a control group removed once the kernel has released it, the end of the
// sandbox a read was made in. One thread of its own does it, in order, for
// the whole process; at exit its jobs see their stop requested and what is
// left is given up (control groups a norva left are swept at its next
// start, sweep_sandbox_groups in agent/sandbox/sandbox_bounds.h).
namespace norva::agent {

void after_the_answer(std::function<void(std::stop_token)> job);

}  // namespace norva::agent
