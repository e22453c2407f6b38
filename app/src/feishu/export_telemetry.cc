#include "feishu/export_telemetry.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "telemetry/redaction.h"

namespace norva::feishu {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 3> kReportDestinations = {"setup", "chat", "document"};
constexpr std::array<std::string_view, 8> kReportStages = {
    "load_chats",      "load_accounts",    "open_document",     "select_account",
    "connect_account", "prepare_document", "reconnect_account", "disconnect_account",
};

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

Json nullable_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

FeishuStageError stage_failure(std::string stage, std::string message) {
  return FeishuStageError(std::move(stage), std::move(message));
}

void record_feishu_export(const telemetry::DesktopTelemetry& telemetry, const std::string& task_id,
                          const std::optional<std::string>& run_id, std::chrono::steady_clock::time_point started,
                          FeishuExportForm form, const FeishuStageError* failure) {
  if (!telemetry.enabled()) return;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto duration_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  Json properties = {
      {"task_id", task_id},
      {"run_id", nullable_json(run_id)},
      {"outcome", failure == nullptr ? "completed" : "failed"},
      {"duration_ms", duration_ms},
      {"error", failure == nullptr ? Json(nullptr) : Json(telemetry::sanitize_error_text(failure->what()))},
  };
  if (form == FeishuExportForm::Document) {
    properties["destination"] = "document";
    properties["stage"] = "export_document";
  } else {
    properties["destination"] = "chat";
    properties["stage"] = failure == nullptr ? "send_chat" : failure->stage;
    const LarkCliError* details = failure != nullptr && failure->details ? &*failure->details : nullptr;
    const auto detail = [&](const std::optional<std::string> LarkCliError::*member) {
      return details != nullptr ? nullable_json(details->*member) : Json(nullptr);
    };
    properties["cli_exit_code"] = failure != nullptr && failure->exit_code ? Json(*failure->exit_code) : Json(nullptr);
    properties["cli_error_type"] = detail(&LarkCliError::type);
    properties["cli_error_subtype"] = detail(&LarkCliError::subtype);
    properties["cli_error_code"] = detail(&LarkCliError::code);
    properties["cli_log_id"] = detail(&LarkCliError::log_id);
    properties["cli_update_available"] = details != nullptr ? Json(details->update_notice) : Json(nullptr);
    properties["message_id_present"] = failure == nullptr;
  }
  telemetry.record(kFeishuExportEvent, std::move(properties));
}

void feishu_report_failure(const tasks::AgentTaskRegistry& registry, const telemetry::DesktopTelemetry& telemetry,
                           const std::string& task_id, const std::string& destination, const std::string& stage,
                           std::uint64_t duration_ms, const std::string& error) {
  if (!in_list(kReportDestinations, destination)) throw Error("unknown Feishu failure destination");
  if (!in_list(kReportStages, stage)) throw Error("unknown Feishu failure stage");
  std::optional<std::string> run_id;
  if (const auto task = registry.get(task_id)) run_id = task->run_id;
  const std::string text =
      telemetry::sanitize_error_text(fmt::format("[{}] {}", stage, telemetry::sanitize_error_text(error)));
  if (!telemetry.enabled()) return;
  telemetry.record(kFeishuExportEvent, Json{
                                           {"task_id", task_id},
                                           {"run_id", nullable_json(run_id)},
                                           {"destination", destination},
                                           {"stage", stage},
                                           {"outcome", "failed"},
                                           {"duration_ms", duration_ms},
                                           {"error", text},
                                       });
}

}  // namespace norva::feishu
