#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "feishu/lark_cli.h"
#include "tasks/task_registry.h"
#include "telemetry/desktop_telemetry.h"
#include "util/error.h"

// The "norva_feishu_export" telemetry event: one per export to a document,
// one per send to a chat, and one per failure the front end reports.
namespace norva::feishu {

inline constexpr std::string_view kFeishuExportEvent = "norva_feishu_export";

// A send to a chat that failed: the text the user sees, the stage of the send
// it failed in, and, when the client's send command ran and failed, its
// parsed error and exit code.
class FeishuStageError : public Error {
 public:
  FeishuStageError(std::string stage, std::string message, std::optional<LarkCliError> details = std::nullopt,
                   std::optional<int> exit_code = std::nullopt)
      : Error(std::move(message)), stage(std::move(stage)), details(std::move(details)), exit_code(exit_code) {}

  std::string stage;
  std::optional<LarkCliError> details;
  std::optional<int> exit_code;
};

// A failure of `stage` with no client details.
FeishuStageError stage_failure(std::string stage, std::string message);

// The event's three shapes: the document form (an export), the chat form (a
// send, with the client's error details), and the front end's report.
enum class FeishuExportForm { Document, Chat };

// Records one export or send that began at `started`; `failure` is null when
// it succeeded (in the document form only its text counts). Nothing when
// telemetry is off; never fails.
void record_feishu_export(const telemetry::DesktopTelemetry& telemetry, const std::string& task_id,
                          const std::optional<std::string>& run_id, std::chrono::steady_clock::time_point started,
                          FeishuExportForm form, const FeishuStageError* failure);

// The feishu_report_failure command: checks the destination and stage
// against their lists (exactly), then records the report form. Throws Error
// "unknown Feishu failure destination" / "unknown Feishu failure stage".
void feishu_report_failure(const tasks::AgentTaskRegistry& registry, const telemetry::DesktopTelemetry& telemetry,
                           const std::string& task_id, const std::string& destination, const std::string& stage,
                           std::uint64_t duration_ms, const std::string& error);

}  // namespace norva::feishu
