#include "runner/trace_staging.h"

#include <chrono>
#include <fstream>

#include "runner/run_usage.h"
#include "util/sync.h"

namespace norva::runner {

namespace {
constexpr int kStatusAttempts = 40;
constexpr std::chrono::milliseconds kMissingTraceWait{25};
}  // namespace

bool stage_run_trace(const std::filesystem::path& run_dir, std::string_view status,
                     const telemetry::DesktopTelemetry* telemetry, std::stop_token stop) {
  const std::filesystem::path marker = run_dir / kTraceStagedMarker;
  std::error_code ec;
  if (std::filesystem::is_regular_file(marker, ec)) return true;
  for (int attempt = 1;; ++attempt) {
    try {
      set_trace_root_status(run_dir, status);
      break;
    } catch (const TraceFileMissing&) {
      // The run may still be writing its trace.
      if (attempt >= kStatusAttempts || !sleep_for(kMissingTraceWait, stop)) return false;
    } catch (const Error&) {
      return false;
    }
  }
  if (telemetry == nullptr || !telemetry->enabled() || !telemetry->queue_run_trace(run_dir)) return false;
  std::ofstream(marker, std::ios::trunc);  // a marker that cannot be written only allows a repeat
  return true;
}

void stage_cancelled_run_trace(TaskPool& pool, std::filesystem::path run_dir, telemetry::DesktopTelemetry telemetry) {
  pool.spawn([run_dir = std::move(run_dir), telemetry = std::move(telemetry)](std::stop_token stop) {
    stage_run_trace(run_dir, "cancelled", &telemetry, stop);
  });
}

}  // namespace norva::runner
