#pragma once

#include <chrono>

// Helpers shared by the page session's source files; not for other callers.
namespace norva::cdp {

// A page deadline as the transport takes it, cut to this thread's
// CommandDeadlineScope and rounded up so that a budget left never shrinks to
// zero.
std::chrono::milliseconds command_deadline_ms(std::chrono::nanoseconds deadline);

}  // namespace norva::cdp
