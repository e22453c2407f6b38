#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app_context.h"
#include "shell/app_handle.h"

namespace norva::shell {

struct PluginAnswer {
  int status = 200;
  std::string body;  // JSON
};

// Answers the shell's own "plugin:<plugin>|<command>" calls; nothing for any
// other name. A key the window is not granted is refused with the ACL text.
// The version is answered, the update check finds nothing (this build has
// no updater), event listening goes through the event stream, and window
// calls a browser window can't honour (dragging, maximizing) do nothing.
std::optional<PluginAnswer> answer_plugin_command(const AppHandle& app, const CommandAccess& access,
                                                  std::string_view name, const nlohmann::json& payload);

}  // namespace norva::shell
