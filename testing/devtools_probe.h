#pragma once

#include <filesystem>

namespace norva::testing {

// The small DevTools client of testing/devtools_probe: `devtools_probe
// <port>` prints the browser's Storage.getCookies reply, or "devtools probe
// failed: <reason>".
std::filesystem::path devtools_probe_binary();

}  // namespace norva::testing
