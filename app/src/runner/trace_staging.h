#pragma once

#include <filesystem>
#include <stop_token>
#include <string_view>

#include "agent/runs/run_layout.h"
#include "telemetry/desktop_telemetry.h"
#include "util/task_pool.h"

// Handing the trace of a run that did not end by itself (cancelled,
// interrupted, deleted) to telemetry, at most once per run directory.
namespace norva::runner {

// The file that says the run's trace is staged: it holds the trace's root
// ids ("<trace id>-<span id>"), so a file a command put there says nothing.
using agent::kTraceStagedMarker;

// Whether the run's trace is marked staged by norva.
bool trace_marked_staged(const std::filesystem::path& run_dir);

// Records `status` in the trace (waiting up to about a second for a missing
// trace.json to appear), hands the trace to telemetry and writes the marker.
// True when the trace is staged, now or earlier. Without telemetry the status
// is still recorded, but the run stays unstaged. Blocks its caller.
bool stage_run_trace(const std::filesystem::path& run_dir, std::string_view status,
                     const telemetry::DesktopTelemetry* telemetry, std::stop_token stop);

// stage_run_trace with "cancelled" as work of the pool; returns at once.
void stage_cancelled_run_trace(TaskPool& pool, std::filesystem::path run_dir, telemetry::DesktopTelemetry telemetry);

}  // namespace norva::runner
