#pragma once

#include <string_view>

namespace norva {

// The application's version, one setting of the build (NORVA_APP_VERSION):
// what the window, telemetry, traces, cloud calls and local overrides record.
std::string_view app_version();

}  // namespace norva
