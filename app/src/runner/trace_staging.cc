#include "runner/trace_staging.h"

#include <chrono>

#include "agent/runs/run_folder.h"
#include "runner/run_usage.h"
#include "telemetry/trace_recorder.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/sync.h"

namespace norva::runner {

namespace {
constexpr int kStatusAttempts = 40;
constexpr std::chrono::milliseconds kMissingTraceWait{25};

// The trace's root ids, "<trace id>-<span id>": what the marker holds. Only
// the finished trace has them, after the run's last command, so a marker a
// command made cannot hold them.
std::optional<std::string> trace_ids_text(const std::filesystem::path& run_dir) {
  try {
    const auto text = fs::read_file_if_exists(run_dir / "trace.json");
    if (!text) return std::nullopt;
    const auto ids = telemetry::trace_root_ids(norva::json::parse_strict(*text, {.refuse_duplicate_keys = false}));
    if (!ids) return std::nullopt;
    return ids->first + "-" + ids->second;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool trace_marked_staged(const std::filesystem::path& run_dir) {
  const auto guard = agent::guard_run_folder(run_dir);
  try {
    const auto marker = fs::read_file_if_exists(run_dir / kTraceStagedMarker);
    if (!marker) return false;
    const auto ids = trace_ids_text(run_dir);
    return ids && *marker == *ids;
  } catch (const std::exception&) {
    return false;
  }
}

bool stage_run_trace(const std::filesystem::path& run_dir, std::string_view status,
                     const telemetry::DesktopTelemetry* telemetry, std::stop_token stop) {
  // The trace and the marker are read and written in the run folder norva
  // made; one put in its place is not staged.
  const auto guard = agent::guard_run_folder(run_dir);
  const std::filesystem::path marker = run_dir / kTraceStagedMarker;
  if (trace_marked_staged(run_dir)) return true;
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
  try {
    // Replaces whatever held the name, a command's file or link too.
    fs::write_file_atomic(marker, trace_ids_text(run_dir).value_or(""), fs::kDefaultFileMode,
                          fs::Durability::ProgramCrash);
  } catch (const Error&) {
    // A marker that cannot be written only allows a repeat.
  }
  return true;
}

void stage_cancelled_run_trace(TaskPool& pool, std::filesystem::path run_dir, telemetry::DesktopTelemetry telemetry) {
  pool.spawn([run_dir = std::move(run_dir), telemetry = std::move(telemetry)](std::stop_token stop) {
    stage_run_trace(run_dir, "cancelled", &telemetry, stop);
  });
}

}  // namespace norva::runner
