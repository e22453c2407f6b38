#include "shell/app_handle.h"

#include <mutex>

#include "shell/asset_scope.h"
#include "shell/event_hub.h"

namespace norva::shell {

namespace {
// The pool whose work the current thread is running, if any.
thread_local const TaskPool* t_running_pool = nullptr;
}  // namespace

struct AppHandle::Shared {
  Shared(AppState app_state, std::size_t threads)
      : state(std::move(app_state)), pool(std::make_unique<TaskPool>(threads, "app")) {}
  ~Shared() {
    // Work on the pool may hold the last handle; a pool can't join its own
    // worker, so then it is left to the ending process.
    if (t_running_pool == pool.get()) static_cast<void>(pool.release());
  }
  AppState state;
  EventHub events;
  AssetScope assets;
  std::mutex controls_mutex;
  AppControls controls;  // guarded by controls_mutex
  std::unique_ptr<TaskPool> pool;  // last: its workers stop before the rest goes away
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

std::function<void(std::string_view, std::string)> AppHandle::weak_emitter() const {
  return [weak = std::weak_ptr<Shared>(shared_)](std::string_view event, std::string payload_json) {
    if (const auto shared = weak.lock()) shared->events.publish(event, std::move(payload_json));
  };
}

AppState& AppHandle::state() const { return shared_->state; }
TaskPool& AppHandle::pool() const { return *shared_->pool; }
void AppHandle::spawn(std::function<void(std::stop_token)> work) const {
  const TaskPool* pool = shared_->pool.get();
  shared_->pool->spawn([pool, work = std::move(work)](std::stop_token stop) mutable {
    t_running_pool = pool;
    work(std::move(stop));
    work = nullptr;  // the handles it holds go while this thread is still marked
    t_running_pool = nullptr;
  });
}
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
