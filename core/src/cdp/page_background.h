#pragma once

#include <functional>
#include <stop_token>

namespace norva::cdp {

// Runs best-effort page work that nobody waits for: closing a dropped background
// tab, telling the page that an abandoned action was cancelled. The work gets a
// stop token that fires when the process shuts the pool down; it must pass it to
// every command so that shutdown never waits out a command deadline.
void spawn_page_background_task(std::function<void(std::stop_token)> work);

}  // namespace norva::cdp
