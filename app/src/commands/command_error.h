#pragma once

#include "runner/browser_admission.h"

namespace norva::commands {

// The coded error text the front end tells apart by kind: the compact JSON
// object {"code":...,"detail":...}, code first. The runner records the same
// texts, so there is one definition, the runner's.
using runner::command_error_json;

}  // namespace norva::commands
