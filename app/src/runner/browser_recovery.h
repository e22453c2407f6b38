#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/loop/recovery_hooks.h"
#include "runner/task_outcome.h"
#include "runtime/norva_runtime.h"
#include "sites/site_definitions.h"

// Browser recovery during a task run: when a browser tool fails because the
// browser was lost, the run's page is re-bound to a fresh tab once and the
// interrupted call is retried; otherwise the run moves on to a summary of what
// it collected.
namespace norva::runner {

// Sends one front-end event (name, JSON payload) that is not a task event.
using AppEventEmitter = std::function<void(std::string_view event, const nlohmann::json& payload)>;

inline constexpr std::string_view kRecoveryChangedEvent = "cdp:recovery_changed";

class DesktopBrowserRecovery;

// Publishes a "tab" task event with `text`, then cdp:recovery_changed
// {status, task_id}; failures to emit are dropped. The step is kept in the
// run's directory too, after the model's call `call_id`, so the task's
// stored events still say what became of its browser.
void emit_recovery_changed(std::string text, const DesktopBrowserRecovery& recovery, std::string_view status,
                           std::string_view call_id = {});

// The task no longer names a tab: a running or queued task forgets its
// target id; finished tasks keep theirs.
void repair_task_after_recovery(const DesktopBrowserRecovery& recovery);

// Keeps a recovered tab open: the lease forgets its target, so letting it go
// closes nothing.
void release_engine_slot(runtime::PageLease lease);

class DesktopBrowserRecovery : public agent::BrowserRecovery {
 public:
  struct Inputs {
    TaskRecording recording;
    // Where the run keeps its records; none keeps no recovery steps.
    std::filesystem::path run_dir;
    AppEventEmitter emit_app_event;
    std::string session_id;
    runtime::ChromeConnectOptions browser_options;
    std::shared_ptr<runtime::NorvaRuntime> runtime;
    std::shared_ptr<cdp::PageSession> page;
    // The site whose own tools the run takes; a lost one returns to its start page.
    std::string site_id = std::string(sites::default_site().id);
    std::string start_url;
    std::set<std::string, std::less<>> browser_tools;
    std::string last_page_url;
  };

  explicit DesktopBrowserRecovery(Inputs inputs);

  agent::RecoveryOutcome recover(std::string_view tool_name, agent::AlreadyRetried retried, std::stop_token stop,
                                 std::string_view call_id = {}) override;

  // "DesktopBrowserRecovery { task_id, session_id, site_id, browser_options, browser_tools }"
  std::string debug_string() const;

  const TaskRecording& recording() const { return in_.recording; }
  const AppEventEmitter& app_events() const { return in_.emit_app_event; }
  const std::filesystem::path& run_dir() const { return in_.run_dir; }
  std::string last_page_url() const;

 private:
  // Re-binds the page to a fresh tab at `url`; the error that ended the
  // attempt, or nothing when the run goes on in the new tab.
  std::optional<std::string> rebind_page(std::string_view url, std::stop_token stop);
  void track_recovery(std::string_view outcome, const std::optional<std::string>& error,
                      std::uint64_t duration_ms) const;

  Inputs in_;
  mutable std::shared_mutex last_url_mutex_;  // guards in_.last_page_url
};

}  // namespace norva::runner
