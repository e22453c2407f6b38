#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app_state.h"
#include "util/app_version.h"
#include "util/task_pool.h"

namespace norva::shell {

class EventHub;
class AssetScope;

inline constexpr std::string_view kMainWindow = "main";

// What the shell does when the application is asked to relaunch or exit; set
// by start-up once the window and the server exist.
struct AppControls {
  std::function<void()> focus_main;
  std::function<void()> relaunch;
  std::function<void()> exit;
};

// The application handle: emits front-end events to every window, holds the
// shared objects, the shared worker pool, the asset scope and the window
// controls. Cheap to copy; copies share everything.
class AppHandle {
 public:
  AppHandle(AppState state, std::size_t pool_threads = 16);

  // Sends one event to every connected window. `payload_json` is the event's
  // JSON text. Never fails: a window that is gone or too far behind is dropped.
  void emit(std::string_view event, std::string payload_json) const;
  void emit(std::string_view event, const nlohmann::json& payload) const;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  // Emits as emit() does while the application lives and does nothing after:
  // for a thread that may outlive it (the reaper of a detached program),
  // which must not keep the application's objects alive.
  std::function<void(std::string_view event, std::string payload_json)> weak_emitter() const;

  // The shared objects.
  AppState& state() const;
  const std::shared_ptr<runtime::NorvaRuntime>& runtime() const { return state().runtime; }
  tasks::AgentTaskRegistry& registry() const { return state().registry; }
  telemetry::DesktopTelemetry& telemetry() const { return state().telemetry; }
  FeishuState& feishu() const { return state().feishu; }
  GoogleAuthState& google_auth() const { return state().google_auth; }

  // The shared worker pool that runs asynchronous commands, watchers and
  // other background work. Work handed to spawn() gets the pool's stop token,
  // which is stopped when the application ends.
  TaskPool& pool() const;
  void spawn(std::function<void(std::stop_token)> work) const;

  EventHub& events() const;
  AssetScope& asset_scope() const;

  std::string_view version() const { return app_version(); }
  void focus_main() const;
  // Disconnects the browser, closes the window and starts the program again.
  void relaunch() const;
  // Disconnects the browser and ends the process.
  void exit() const;
  void set_controls(AppControls controls) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace norva::shell
