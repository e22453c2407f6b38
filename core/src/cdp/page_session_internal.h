#pragma once

#include <chrono>

// Helpers shared by the page session's source files; not for other callers.
namespace norva::cdp {

// A page deadline as the transport takes it, rounded up so that it never
// shrinks to zero.
std::chrono::milliseconds command_deadline_ms(std::chrono::nanoseconds deadline);

}  // namespace norva::cdp
