#include "shell/app_handle.h"

#include <mutex>

#include "shell/asset_scope.h"
#include "shell/event_hub.h"

namespace norva::shell {

struct AppHandle::Shared {
  Shared(AppState app_state, std::size_t threads) : state(std::move(app_state)), pool(threads, "app") {}
  AppState state;
  EventHub events;
  AssetScope assets;
  std::mutex controls_mutex;
  AppControls controls;  // guarded by controls_mutex
  TaskPool pool;         // last: its workers stop before the rest goes away
};

AppHandle::AppHandle(AppState state, std::size_t pool_threads)
    : shared_(std::make_shared<Shared>(std::move(state), pool_threads)) {}

void AppHandle::emit(std::string_view event, std::string payload_json) const {
  shared_->events.publish(event, std::move(payload_json));
}

void AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  emit(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  emit(event, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

AppState& AppHandle::state() const { return shared_->state; }
TaskPool& AppHandle::pool() const { return shared_->pool; }
void AppHandle::spawn(std::function<void(std::stop_token)> work) const { shared_->pool.spawn(std::move(work)); }
EventHub& AppHandle::events() const { return shared_->events; }
AssetScope& AppHandle::asset_scope() const { return shared_->assets; }

void AppHandle::set_controls(AppControls controls) const {
  std::lock_guard lock(shared_->controls_mutex);
  shared_->controls = std::move(controls);
}

void AppHandle::focus_main() const {
  std::function<void()> fn;
  {
    std::lock_guard lock(shared_->controls_mutex);
    fn = shared_->controls.focus_main;
  }
  if (fn) fn();
}

void AppHandle::relaunch() const {
  std::function<void()> fn;
  {
    std::lock_guard lock(shared_->controls_mutex);
    fn = shared_->controls.relaunch;
  }
  if (fn) fn();
}

void AppHandle::exit() const {
  std::function<void()> fn;
  {
    std::lock_guard lock(shared_->controls_mutex);
    fn = shared_->controls.exit;
  }
  if (fn) fn();
}

}  // namespace norva::shell
