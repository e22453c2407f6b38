#pragma once

#include <stop_token>

namespace norva {

// The stop token of a call that nothing may end early: it is never stopped.
// Blocking calls take their stop token without a default, so a caller that
// forgot the token it has does not compile; a caller that means "runs to its
// end" passes this and says why beside the call (an outcome that must land,
// a shutdown that has no stop left to give). Tests pass it freely.
inline const std::stop_token kNoStop{};

}  // namespace norva
