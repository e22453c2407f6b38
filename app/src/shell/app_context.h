#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/embedded_files.h"

namespace norva::shell {

struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "norva";
  int width = 1180;
  int height = 860;
  int min_width = 680;
  int min_height = 720;
  bool center = false;
  bool resizable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool decorations = true;
  std::string theme = "light";
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
};

// The application's fixed configuration, built into the executable.
struct ApplicationConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> app_windows;
  std::string asset_scope;  // "$HOME/.norva/runs/**/*"
  bool global_script_api = true;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
  nlohmann::json plugins;  // {"updater": {"endpoints": [...], "pubkey": "..."}}
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Throws Error for a text that is not MAJOR.MINOR.PATCH.
  static SemanticVersion parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const SemanticVersion&) const = default;
};

struct PackageDetails {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string program_name;
};

// Which plug-in commands ("plugin:<plugin>|<command>") the window may call:
// the resolved table of the window's one capability.
class CommandAccess {
 public:
  static CommandAccess standard();
  // True when the window `window_label` may call the command key.
  bool allowed(std::string_view key, std::string_view window_label = "main") const;
  std::size_t size() const { return allowed_.size(); }
  const std::map<std::string, std::vector<std::string>, std::less<>>& allowed_keys() const { return allowed_; }

 private:
  // key -> window label patterns
  std::map<std::string, std::vector<std::string>, std::less<>> allowed_;
};

// The refusal text for a plug-in command the window may not call.
std::string acl_refusal(std::string_view key);

inline constexpr std::size_t kWindowIconSide = 32;
// The default window icon: 32 x 32 RGBA pixels, rows top to bottom.
const std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4>& default_window_icon();

struct ApplicationContext {
  ApplicationConfig config;
  PackageDetails package;
  CommandAccess access;
  EmbeddedFileSet embedded_files;
};

// Assembles the context from the build's constants. Throws on a broken build
// (a version or address that does not parse).
ApplicationContext generated_context(EmbeddedFileSet files);

// Runs `build` on a thread with an 8 MiB stack and waits for it. A build that
// throws ends the process: one line on standard error, exit status 101; so
// does a thread that cannot be created.
ApplicationContext build_context_on_own_thread(const std::function<ApplicationContext()>& build);

}  // namespace norva::shell
