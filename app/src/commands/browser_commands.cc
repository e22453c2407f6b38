#include "commands/browser_commands.h"

#include <string>

#include "runtime/browser_launcher.h"
#include "runtime/browser_sources.h"
#include "util/config.h"
#include "util/log.h"

namespace norva::commands {

namespace {

auto logger() { return log::logger("norva_app::commands::browser"); }

// The chosen browser source, only to name it in telemetry.
std::string configured_browser_source() {
  try {
    return std::string(to_string(runtime::ChromeConnectOptions::from_config().profile));
  } catch (const std::exception&) {
    return "unknown";
  }
}

CommandReply cdp_status(CommandContext& call) { return CommandReply::json(call.app.runtime()->browser_status().to_json()); }

// Starts an attempt and returns at once; progress reaches the window as
// status events. A request while an attempt runs is ignored by the runtime.
CommandReply cdp_connect(CommandContext& call) {
  const std::string source = configured_browser_source();
  spawn_lifecycle_task(call.app.runtime());
  call.app.telemetry().track("norva_browser_connect", {{"outcome", "requested"}, {"browser_profile", source}});
  return CommandReply::null();
}

CommandReply cdp_disconnect(CommandContext& call) {
  const auto runtime = call.app.runtime();
  try {
    runtime->close_all_run_pages(call.stop);
  } catch (const std::exception& e) {
    logger()->warn("closing run pages before disconnect failed error={}", e.what());
  }
  runtime->disconnect();
  return CommandReply::null();
}

// Status changes reach the window through the browser-status watcher.
CommandReply cdp_refresh(CommandContext&) { return CommandReply::null(); }

CommandReply open_chrome_remote_debugging(CommandContext&) {
  runtime::open_remote_debugging_page();
  return CommandReply::null();
}

}  // namespace

void spawn_lifecycle_task(const std::shared_ptr<runtime::NorvaRuntime>& runtime) {
  runtime->touch_browser_activity();
  runtime->start_maintenance();  // once: later calls find it started
  // The attempt uses the configured browser source; an unreadable
  // configuration falls back to the defaults, as the status then shows.
  runtime::ChromeConnectOptions options;
  try {
    options = runtime::ChromeConnectOptions::from_config();
  } catch (const std::exception& e) {
    logger()->warn("browser connect uses the default source: configuration unreadable error={}", e.what());
  }
  runtime->spawn_connect(options);
}

void register_browser_commands(CommandTable& table) {
  table.bind("cdp_status", cdp_status);
  table.bind("cdp_connect", cdp_connect);
  table.bind("cdp_disconnect", cdp_disconnect);
  table.bind("cdp_refresh", cdp_refresh);
  table.bind("open_chrome_remote_debugging", open_chrome_remote_debugging);
}

}  // namespace norva::commands
