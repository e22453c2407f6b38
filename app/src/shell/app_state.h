#pragma once

#include <memory>

#include "shell/shared_state.h"
#include "runtime/norva_runtime.h"
#include "tasks/task_registry.h"
#include "telemetry/desktop_telemetry.h"

namespace norva::shell {

// The five process-wide objects that start-up creates before the first
// request is served. Every member shares its state with its copies, so
// commands and watchers take cheap copies.
struct AppState {
  std::shared_ptr<runtime::NorvaRuntime> runtime;
  tasks::AgentTaskRegistry registry;
  GoogleAuthState google_auth;
  FeishuState feishu;
  telemetry::DesktopTelemetry telemetry;
};

}  // namespace norva::shell
