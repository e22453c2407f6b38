#include "sites/browser_script/local_override_tool.h"

#include <fmt/format.h>

#include "agent/tools/tool_locks.h"
#include "sites/browser_script/override_contracts.h"
#include "sites/browser_script/page_checks.h"
#include "sites/browser_script/script_runner.h"
#include "sites/browser_script/site_overrides.h"
#include "util/error.h"
#include "util/log.h"

namespace norva::sites::browser_script {
namespace {

std::shared_ptr<spdlog::logger> override_log() { return log::logger("norva_core::sites::browser_script"); }

agent::ToolMutex::Guard take_override_lock(const std::string& site, const std::string& tool, std::stop_token stop) {
  auto guard = agent::override_lock(site, tool)->lock(Deadline::never(), stop);
  if (!guard) throw Cancelled(fmt::format("waiting for the local override lock of {}:{} cancelled", site, tool));
  return std::move(*guard);
}

}  // namespace

std::optional<std::string> diagnose_site_page(const std::string& site, const std::shared_ptr<cdp::PageSession>& page,
                                              std::stop_token stop) {
  if (site_overrides(site) == nullptr) return "unsupported_override_site";
  return probe_page_blocks(*page, std::move(stop));
}

LocalOverrideTool::LocalOverrideTool(std::string site, std::filesystem::path overrides_root,
                                     std::shared_ptr<cdp::PageSession> page, std::shared_ptr<agent::AgentTool> inner,
                                     SiteDiagnosis diagnosis)
    : wrapped_{std::move(site), std::move(page), inner},
      inner_(std::move(inner)),
      store_(std::move(overrides_root)),
      diagnosis_(diagnosis ? std::move(diagnosis) : SiteDiagnosis(diagnose_site_page)) {}

bool LocalOverrideTool::is_available(const agent::ToolContext& context) const {
  if (inner_->works_without_browser()) return true;
  const std::string needed = inner_->availability_name();
  return needed.empty() || context.enabled_names().contains(needed);
}

agent::ToolResult LocalOverrideTool::call(nlohmann::json input, const agent::ToolContext& context) {
  return run_with_local_override(*this, input, context);
}

std::optional<std::string> LocalOverrideTool::diagnose(std::stop_token stop) const {
  return diagnosis_(wrapped_.site, wrapped_.page, std::move(stop));
}

std::variant<nlohmann::json, OverrideFailure> LocalOverrideTool::run_local_override(const nlohmann::json& input,
                                                                                     const ActiveOverride& record,
                                                                                     const std::string& script,
                                                                                     std::stop_token stop) {
  nlohmann::json value;
  try {
    value = run_browser_script(wrapped_.site, wrapped_.page, script, input, record.timeout_ms, stop);
  } catch (const std::exception& e) {
    return OverrideFailure{e.what(), std::nullopt, "local_override_failed"};
  }
  if (const auto blocked = diagnose(stop)) {
    return OverrideFailure{"local override reached a blocked page: " + *blocked, *blocked,
                           "local_override_page_blocked"};
  }
  try {
    check_override_contract(wrapped_.site, inner_->name(), input, value, false);
  } catch (const std::exception& e) {
    return OverrideFailure{e.what(), std::nullopt, "local_override_result_failed"};
  }
  return value;
}

agent::ToolResult LocalOverrideTool::run_builtin_fallback(const agent::ToolContext& context,
                                                          const nlohmann::json& input, const OverrideFailure& failure,
                                                          const std::optional<ActiveOverride>& record,
                                                          const std::optional<std::filesystem::path>& metadata_path,
                                                          const std::optional<std::filesystem::path>& script_path) {
  const std::string name = inner_->name();
  const std::optional<std::string> script_text =
      script_path ? std::optional<std::string>(script_path->string()) : std::nullopt;
  if (failure.blocked) {
    return page_blocked_payload(wrapped_, name, "local_override_execution", *failure.blocked, context.stop_token());
  }
  agent::ToolResult result;
  try {
    result = inner_->call(input, context);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    if (!is_repairable_failure_text(text)) throw;
    return browser_tool_failure_payload(wrapped_, name, failure.code,
                                        fmt::format("{}; built-in fallback also failed: {}", failure.message, text),
                                        input, script_text, context.stop_token());
  }
  if (builtin_result_satisfies_contract(wrapped_.site, name, input, result)) {
    if (const auto blocked = diagnose(context.stop_token())) {
      return page_blocked_payload(wrapped_, name, "built_in_fallback", *blocked, context.stop_token());
    }
    if (record && metadata_path) {
      store_.transition_or_keep(*record, *metadata_path, OverrideStatus::Stale, "override_failed_builtin_succeeded",
                                false);
    }
    return result;
  }
  if (is_repairable_failure_result(result)) {
    return browser_tool_failure_payload(
        wrapped_, name, failure.code,
        fmt::format("{}; built-in fallback also failed: {}", failure.message, failure_reason(result)), input,
        script_text, context.stop_token());
  }
  return result;
}

agent::ToolResult run_with_local_override(LocalOverrideTool& tool, const nlohmann::json& input,
                                          const agent::ToolContext& context) {
  const std::string& site = tool.wrapped_.site;
  const std::string name = tool.inner_->name();
  const std::stop_token stop = context.stop_token();

  std::optional<LoadedOverride> first;
  try {
    first = tool.store_.load(site, name);
  } catch (const std::exception& e) {
    return tool.run_builtin_fallback(context, input,
                                     OverrideFailure{e.what(), std::nullopt, "local_override_load_failed"},
                                     std::nullopt, std::nullopt, std::nullopt);
  }
  if (!first) return run_builtin_tool(tool.wrapped_, input, context);

  const agent::ToolMutex::Guard guard = take_override_lock(site, name, stop);
  const std::optional<LoadedOverride> loaded = tool.store_.load(site, name);
  if (!loaded) return run_builtin_tool(tool.wrapped_, input, context);
  const ActiveOverride& record = loaded->record;
  const std::string script_text = loaded->script_path.string();

  const std::uint32_t contract_now = tool_contract_version_for(site, name);
  if (record.tool_contract_version != contract_now) {
    tool.store_.transition_or_keep(
        record, loaded->metadata_path, OverrideStatus::Quarantined,
        fmt::format("tool_contract_changed_from_{}_to_{}", record.tool_contract_version, contract_now), false);
    return run_builtin_tool(tool.wrapped_, input, context);
  }

  const bool current = record.validated_with_version == app_version() &&
                       record.tool_impl_revision == tool_impl_revision_for(site, name);
  if (current) {
    if (const auto blocked = tool.diagnose(stop)) {
      override_log()->warn("local override skipped because the live page is blocked site={} tool={} blocker={}", site,
                           name, *blocked);
      return run_builtin_tool(tool.wrapped_, input, context);
    }
    auto outcome = tool.run_local_override(input, record, loaded->script, stop);
    if (auto* value = std::get_if<nlohmann::json>(&outcome)) {
      return mark_override_result(context, std::move(*value), record, loaded->script_path, std::nullopt);
    }
    return tool.run_builtin_fallback(context, input, std::get<OverrideFailure>(outcome), record,
                                     loaded->metadata_path, loaded->script_path);
  }

  // Upgrade canary: the new built-in gets the first try.
  if (const auto blocked = tool.diagnose(stop)) {
    override_log()->warn("older local override skipped because the live page is blocked site={} tool={} blocker={}",
                         site, name, *blocked);
    return run_builtin_tool(tool.wrapped_, input, context);
  }
  std::string canary_failure;
  try {
    agent::ToolResult canary = tool.inner_->call(input, context);
    if (builtin_result_satisfies_contract(site, name, input, canary)) {
      if (const auto blocked = tool.diagnose(stop)) {
        return page_blocked_payload(tool.wrapped_, name, "built_in_version_canary", *blocked, stop);
      }
      tool.store_.transition_or_keep(record, loaded->metadata_path, OverrideStatus::Stale,
                                     "builtin_succeeded_after_version_change", false);
      return canary;
    }
    if (!is_repairable_failure_result(canary)) return canary;
    canary_failure = failure_reason(canary);
  } catch (const std::exception& e) {
    if (!is_repairable_failure_text(e.what())) throw;
    canary_failure = e.what();
  }

  if (const auto blocked = tool.diagnose(stop)) {
    return page_blocked_payload(tool.wrapped_, name, "built_in_version_canary", *blocked, stop);
  }
  auto outcome = tool.run_local_override(input, record, loaded->script, stop);
  if (auto* value = std::get_if<nlohmann::json>(&outcome)) {
    const ActiveOverride revalidated =
        tool.store_.transition_or_keep(record, loaded->metadata_path, OverrideStatus::Active,
                                       "override_revalidated_after_builtin_failure", true);
    return mark_override_result(context, std::move(*value), revalidated, loaded->script_path, canary_failure);
  }
  const OverrideFailure& failure = std::get<OverrideFailure>(outcome);
  if (failure.blocked) {
    return page_blocked_payload(tool.wrapped_, name, "local_override_revalidation", *failure.blocked, stop);
  }
  try {
    tool.store_.transition(record, loaded->metadata_path, OverrideStatus::Quarantined,
                           "builtin_and_override_failed_after_version_change", true);
  } catch (Error& e) {
    e.add_context("failed to quarantine a local override after upgrade revalidation failed");
    throw;
  }
  return browser_tool_failure_payload(
      tool.wrapped_, name, failure.code,
      fmt::format("built-in canary failed: {}; previous override also failed: {}", canary_failure, failure.message),
      input, script_text, stop);
}

}  // namespace norva::sites::browser_script
