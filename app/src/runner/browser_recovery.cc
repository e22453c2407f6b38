#include "runner/browser_recovery.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agent/loop/compaction.h"
#include "agent/runs/record_json.h"
#include "cdp/error_classify.h"
#include "runner/tab_marker.h"
#include "sites/web/tools.h"
#include "tasks/run_summary.h"
#include "timeline/sign_in_record.h"
#include "util/error.h"
#include "util/log.h"
#include "util/unicode.h"

namespace norva::runner {

namespace {

using nlohmann::json;

auto logger() { return log::logger("norva_app::runner::recovery"); }

constexpr std::string_view kRecovering = "recovering";
constexpr std::string_view kRecovered = "recovered";
constexpr std::string_view kDegraded = "degraded";
constexpr std::string_view kRecoveryFailed = "browser recovery failed; summarizing the collected results";

const char* profile_name(ChromeProfile profile) {
  switch (profile) {
    case ChromeProfile::kManaged:
      return "managed";
    case ChromeProfile::kAuto:
      return "auto";
    case ChromeProfile::kRemote:
      return "remote";
    case ChromeProfile::kExisting:
      break;
  }
  return "existing";
}

// The prefix a recovered tab's title carries.
std::string recovered_title_prefix(std::string_view task_id) {
  const std::string label = page_title_marker(task_id) + " · recovered task";
  return "◼ norva · " + std::string(unicode::truncate_chars(unicode::collapse_white_space(label), kTabLabelChars));
}

}  // namespace

void emit_recovery_changed(std::string text, const DesktopBrowserRecovery& recovery, std::string_view status,
                           std::string_view call_id) {
  const TaskRecording& run = recovery.recording();
  if (!recovery.run_dir().empty()) {
    timeline::record_recovery_step(recovery.run_dir(), call_id, text, agent::unix_millis_now());
  }
  try {
    if (run.emit) run.emit(run.task_id, "tab", std::move(text), std::nullopt);
    if (recovery.app_events()) {
      json payload;
      payload["status"] = status;
      payload["task_id"] = run.task_id;
      recovery.app_events()(kRecoveryChangedEvent, payload);
    }
  } catch (const std::exception& e) {
    logger()->warn("recovery status not emitted task_id={} error={}", run.task_id, e.what());
  }
}

void repair_task_after_recovery(const DesktopBrowserRecovery& recovery) {
  recovery.recording().registry.update_task(recovery.recording().task_id, [](tasks::AgentTaskSnapshot& task) {
    if (tasks::is_unfinished_status(task.status)) task.target_id.reset();
  });
}

void release_engine_slot(runtime::PageLease lease) {
  lease.guard.disarm();
  // Dropping the lease now closes nothing.
}

DesktopBrowserRecovery::DesktopBrowserRecovery(Inputs inputs) : in_(std::move(inputs)) {}

std::string DesktopBrowserRecovery::last_page_url() const {
  std::shared_lock lock(last_url_mutex_);
  return in_.last_page_url;
}

std::string DesktopBrowserRecovery::debug_string() const {
  std::string tools;
  for (const auto& name : in_.browser_tools) tools += (tools.empty() ? "" : ", ") + name;
  return fmt::format(
      "DesktopBrowserRecovery {{ task_id: {}, session_id: {}, site_id: {}, browser_options: {{ profile: {}, "
      "profile_dir: {} }}, browser_tools: {{{}}} }}",
      json(in_.recording.task_id).dump(), json(in_.session_id).dump(), json(in_.site_id).dump(),
      profile_name(in_.browser_options.profile),
      in_.browser_options.profile_dir ? json(in_.browser_options.profile_dir->string()).dump() : "null", tools);
}

void DesktopBrowserRecovery::track_recovery(std::string_view outcome, const std::optional<std::string>& error,
                                            std::uint64_t duration_ms) const {
  const telemetry::DesktopTelemetry& telemetry = in_.recording.telemetry;
  if (!telemetry.enabled()) return;
  json properties = {{"task_id", in_.recording.task_id},
                     {"outcome", outcome},
                     {"duration_ms", duration_ms},
                     {"error_type", nullptr},
                     {"error", nullptr}};
  if (error) {
    // Only the classification leaves the machine, never the raw text.
    const cdp::ClassifiedError classified = cdp::classify_browser_error(*error);
    properties["error_type"] = classified.code;
    properties["error"] = classified.message;
  }
  telemetry.track("norva_browser_task_recovery", std::move(properties));
}

agent::RecoveryOutcome DesktopBrowserRecovery::recover(std::string_view tool_name, agent::AlreadyRetried retried,
                                                       std::stop_token stop, std::string_view call_id) {
  if (!in_.browser_tools.contains(tool_name)) return agent::RecoveryNotNeeded{};
  const bool unhealthy = in_.page && in_.page->is_disconnected();

  std::optional<std::string> error;
  const cdp::BrowserStatusPayload status = in_.runtime->browser_status();
  if (const auto* disconnected = std::get_if<cdp::BrowserDisconnected>(&status.state)) {
    if (disconnected->reason != cdp::kNotYetConnected) error = disconnected->reason;
  } else if (std::holds_alternative<cdp::BrowserConnecting>(status.state)) {
    if (unhealthy) error = "the page's CDP transport closed while the browser reconnects";
  } else if (unhealthy) {
    error = "the page's CDP transport is closed";
  }

  if (!error) {
    // A healthy browser: remember where the run is, for a later recovery.
    if (!in_.page) return agent::RecoveryNotNeeded{};
    try {
      const json info = in_.page->page_info(stop);
      if (info.is_object() && info.contains("url") && info["url"].is_string()) {
        std::unique_lock lock(last_url_mutex_);
        in_.last_page_url = info["url"].get<std::string>();
      }
    } catch (const Cancelled&) {
      if (stop.stop_requested()) throw;
    } catch (const std::exception&) {
    }
    return agent::RecoveryNotNeeded{};
  }

  if (retried == agent::AlreadyRetried::Yes) {
    emit_recovery_changed("browser disconnected again; summarizing the collected results", *this, kDegraded, call_id);
    repair_task_after_recovery(*this);
    track_recovery("degraded", error, 0);
    return agent::RecoveryUnavailable{
        fmt::format("browser disconnected again after automatically retrying {}: {}", tool_name, *error)};
  }
  if (*error == cdp::kUserDisconnected) {
    emit_recovery_changed("browser was disconnected; summarizing the collected results", *this, kDegraded, call_id);
    repair_task_after_recovery(*this);
    track_recovery("degraded", error, 0);
    return agent::RecoveryUnavailable{"browser was disconnected by the user"};
  }

  emit_recovery_changed("browser connection lost; automatically reconnecting", *this, kRecovering, call_id);
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  };

  std::string url;
  if (tool_name == "navigate_site") {
    url = in_.start_url;
  } else if (tool_name == "run_site_browser_tool" || tool_name == "read_site_skills") {
    url = last_page_url();
  } else if (std::find(sites::web::kToolNames.begin(), sites::web::kToolNames.end(), tool_name) !=
             sites::web::kToolNames.end()) {
    // A web task's tab starts over blank, not on a social site; the web
    // tools check whatever page the model opens next.
    url = std::string(sites::web::kStartUrl);
  } else if (const sites::SiteDefinition* site = sites::site_definition(in_.site_id)) {
    url = std::string(site->start_url);
  }
  if (url.empty()) {
    repair_task_after_recovery(*this);
    emit_recovery_changed(std::string(kRecoveryFailed), *this, kDegraded, call_id);
    track_recovery("failed", error, elapsed());
    return agent::RecoveryUnavailable{
        fmt::format("browser connection lost while running {}, and the active page URL is unavailable", tool_name)};
  }

  const std::optional<std::string> recovery_error =
      in_.page ? rebind_page(url, stop) : std::optional<std::string>("the run has no page");
  if (!recovery_error) {
    emit_recovery_changed("browser connection recovered; retrying the interrupted operation", *this, kRecovered,
                          call_id);
    track_recovery("completed", std::nullopt, elapsed());
    return agent::RecoveryRecovered{};
  }
  const std::string message =
      fmt::format("browser connection lost and automatic recovery failed: {}", *recovery_error);
  repair_task_after_recovery(*this);
  emit_recovery_changed(std::string(kRecoveryFailed), *this, kDegraded, call_id);
  track_recovery("failed", recovery_error, elapsed());
  return agent::RecoveryUnavailable{message};
}

std::optional<std::string> DesktopBrowserRecovery::rebind_page(std::string_view url, std::stop_token stop) {
  runtime::PageLease lease;
  try {
    lease = in_.runtime->recover_run_page(in_.browser_options, in_.session_id, in_.site_id, url, in_.page, stop);
  } catch (const Cancelled&) {
    if (stop.stop_requested()) throw;
    return std::string("browser reconnect cancelled");
  } catch (const std::exception& e) {
    return std::string(e.what());
  }

  const std::string target_id = in_.page->target_id();
  std::optional<std::string> page_url;
  try {
    const json href = in_.page->evaluate("location.href", stop);
    if (href.is_string()) page_url = href.get<std::string>();
  } catch (const std::exception&) {
  }
  const std::string& task_id = in_.recording.task_id;

  bool active = false;
  bool changed = false;
  std::optional<tasks::AgentTaskSnapshot> recorded;
  {
    auto state = in_.recording.registry.lock();
    tasks::AgentTaskSnapshot* task = state->find(task_id);
    if (task != nullptr && tasks::is_unfinished_status(task->status)) {
      active = true;
      changed = task->target_id != target_id;
      task->target_id = target_id;
      if (page_url) task->page_url = page_url;
      task->page_title_marker = page_title_marker(task_id);
      tasks::save_tasks(state->tasks);
      recorded = *task;
    }
  }

  if (!active) {
    // The task ended while the browser came back: the new tab has no owner.
    const std::string key = lease.guard.disarm().value_or(lease.target_id);
    if (auto client = in_.runtime->connection().try_client()) {
      try {
        client->call("Target.closeTarget", {{"targetId", key}}, stop);
      } catch (const std::exception&) {
      } catch (const Cancelled&) {
        // A clean-up: the tab nobody owns is forgotten below all the same.
      }
    }
    in_.runtime->connection().forget_page(key);
    lease = {};
    return std::string("task is no longer active");
  }

  recorded = tasks::read_run_summary(std::move(*recorded));
  try {
    in_.page->evaluate(tab_marker_script(recovered_title_prefix(task_id)), stop);
  } catch (const std::exception&) {
    // An unmarked tab still serves the run.
  }
  if (changed && in_.recording.emit) {
    in_.recording.emit(task_id, "tab", "chrome tab marked as controlled by norva", std::move(recorded));
  }
  release_engine_slot(std::move(lease));
  return std::nullopt;
}

}  // namespace norva::runner
