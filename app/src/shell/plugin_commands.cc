#include "shell/plugin_commands.h"

namespace norva::shell {

std::optional<PluginAnswer> answer_plugin_command(const AppHandle& app, const CommandAccess& access,
                                                  std::string_view name, const nlohmann::json& /*payload*/) {
  if (name.substr(0, 7) != "plugin:") return std::nullopt;
  if (!access.allowed(name, kMainWindow)) return PluginAnswer{422, nlohmann::json(acl_refusal(name)).dump()};
  if (name == "plugin:app|version") return PluginAnswer{200, nlohmann::json(std::string(app.version())).dump()};
  if (name == "plugin:app|name") return PluginAnswer{200, "\"norva\""};
  if (name == "plugin:app|identifier") return PluginAnswer{200, "\"com.norva.app\""};
  if (name == "plugin:window|is_fullscreen" || name == "plugin:window|is_maximized") {
    return PluginAnswer{200, "false"};
  }
  return PluginAnswer{200, "null"};
}

}  // namespace norva::shell
