#include "cdp/focus_emulation.h"

#include <chrono>

#include "util/error.h"
#include "util/log.h"

namespace norva::cdp {

namespace {

const std::shared_ptr<spdlog::logger>& focus_log() {
  static const auto logger = log::logger("norva_core::cdp::lifecycle");
  return logger;
}

// The command is answered at once by a working browser; a slow answer only
// delays the tab, it does not fail it.
constexpr auto kFocusEmulationDeadline = std::chrono::seconds(10);

}  // namespace

nlohmann::json background_tab_params() { return {{"url", "about:blank"}, {"background", true}}; }

bool emulate_page_focus(const BrowserConnection& connection, const RawCdpClient& client,
                        const std::string& session_id, std::stop_token stop) {
  try {
    client.call_with_timeout("Emulation.setFocusEmulationEnabled", {{"enabled", true}}, session_id,
                             kFocusEmulationDeadline, stop, MissedDeadline::kFailOnly);
    return true;
  } catch (const Error& e) {
    if (connection.first_background_drawing_failure()) {
      focus_log()->warn(
          "focus emulation unavailable; background tabs stay hidden and lazily loaded lists may not grow error={}",
          e.what());
    }
    return false;
  }
}

}  // namespace norva::cdp
