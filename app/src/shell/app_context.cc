#include "shell/app_context.h"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "util/error.h"
#include "util/app_version.h"

namespace norva::shell {

namespace {

// The plug-in commands the window may call, by plug-in.
struct PluginGrant {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

const std::vector<PluginGrant>& granted_commands() {
  static const std::vector<PluginGrant> grants = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "shell_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "start_dragging", "theme", "title"}},
  };
  return grants;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct ThreadJob {
  const std::function<ApplicationContext()>* build;
  std::optional<ApplicationContext> result;
};

void* run_job(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    job->result = (*job->build)();
  } catch (...) {
    job->result.reset();
  }
  return nullptr;
}

}  // namespace

SemanticVersion SemanticVersion::parse(std::string_view text) {
  SemanticVersion version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  std::string_view rest = text;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) throw Error(fmt::format("invalid version {}", text));
    const auto number = parse_number(rest.substr(0, dot));
    if (!number) throw Error(fmt::format("invalid version {}", text));
    *parts[i] = *number;
    rest = last ? std::string_view{} : rest.substr(dot + 1);
  }
  return version;
}

std::string SemanticVersion::to_string() const { return fmt::format("{}.{}.{}", major, minor, patch); }

CommandAccess CommandAccess::standard() {
  CommandAccess access;
  for (const auto& grant : granted_commands()) {
    for (const auto command : grant.commands) {
      access.allowed_[fmt::format("plugin:{}|{}", grant.plugin, command)] = {"main"};
    }
  }
  return access;
}

bool CommandAccess::allowed(std::string_view key, std::string_view window_label) const {
  const auto it = allowed_.find(key);
  if (it == allowed_.end()) return false;
  for (const auto& pattern : it->second) {
    if (pattern == window_label) return true;  // the patterns hold no wildcards
  }
  return false;
}

std::string acl_refusal(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

const std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4>& default_window_icon() {
  // A grey square outline with soft corners and a small dark square in its
  // lower right part, on transparent pixels.
  static const auto icon = [] {
    std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4> pixels{};
    auto put = [&](std::size_t x, std::size_t y, std::uint8_t grey) {
      std::uint8_t* p = &pixels[(y * kWindowIconSide + x) * 4];
      p[0] = p[1] = p[2] = grey;
      p[3] = 255;
    };
    for (std::size_t i = 4; i < 28; ++i) {
      for (const std::size_t edge : {std::size_t{3}, std::size_t{28}}) {
        put(i, edge, 150);
        put(edge, i, 150);
      }
    }
    for (std::size_t y = 18; y < 25; ++y) {
      for (std::size_t x = 18; x < 25; ++x) put(x, y, 40);
    }
    return pixels;
  }();
  return icon;
}

ApplicationContext generated_context(EmbeddedFileSet files) {
  ApplicationContext context;
  ApplicationConfig& config = context.config;
  config.product_name = "norva";
  config.version = std::string(app_version());
  config.identifier = "com.norva.app";
  config.app_windows = {WindowSettings{}};
  config.asset_scope = "$HOME/.norva/runs/**/*";
  config.global_script_api = true;
  config.dev_url = "http://localhost:1421/";
  config.frontend_dist = "../dist";
  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                  "icons/icon.ico"};
  config.external_bin = {"binaries/lark-cli", "binaries/norva-asr"};
  // This build has no update service: the updater has no endpoints.
  config.plugins = {{"updater", {{"endpoints", nlohmann::json::array()}, {"pubkey", ""}}}};
  context.package = PackageDetails{config.product_name, SemanticVersion::parse(config.version), "",
                                   "norva desktop app", "norva_app"};
  context.embedded_files = files;
  context.access = CommandAccess::standard();
  return context;
}

ApplicationContext build_context_on_own_thread(const std::function<ApplicationContext()>& build) {
  ThreadJob job{&build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{8} * 1024 * 1024);
  pthread_t thread;
  if (pthread_create(&thread, &attr, run_job, &job) != 0) {
    pthread_attr_destroy(&attr);
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::fflush(nullptr);
    std::_Exit(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fputs("the generated application context failed during creation\n", stderr);
    std::fflush(nullptr);
    std::_Exit(101);
  }
  return std::move(*job.result);
}

}  // namespace norva::shell
