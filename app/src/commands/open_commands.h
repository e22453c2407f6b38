#pragma once

#include <functional>
#include <string>

#include "commands/command_table.h"

// Handing web addresses to the user's default browser.
namespace norva::commands {

// Opens a web address (text starting with "https://" or "http://", exactly)
// with the desktop's URL opener, started detached: it returns once the
// opener runs. Anything else is refused and nothing starts. Throws Error with
// the display text when the opener can't be started. An opener that starts
// but ends with a failure calls `failed` later, on a thread of its own, with
// the same kind of text ("failed to open <url>: exit code: 3").
void open_external_url(const std::string& url, std::function<void(const std::string& error)> failed = {});

// The same, waiting for the opener to end, for a caller that must know
// whether the page opened (a sign-in that otherwise waits for a callback
// that will never come). Runs on the caller's own thread, never the main
// command worker.
void open_external_url_and_wait(const std::string& url);

// Binds open_external and open_chrome_data_access_settings.
void register_open_commands(CommandTable& table);

}  // namespace norva::commands
