#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "telemetry/records.h"

// The local end of usage telemetry: callers record events and hand over run
// traces without waiting; a worker thread ("norva-telemetry") writes the
// event log and sends them on.
namespace norva::telemetry {

struct TelemetryOptions {
  // The telemetry service base URL; empty: events are only logged locally
  // and traces are neither staged nor uploaded.
  std::string service_url = std::string(built_in_telemetry_url());
  std::chrono::milliseconds event_flush_period{5'000};
  std::chrono::milliseconds trace_flush_period{30'000};
  std::chrono::milliseconds first_event_flush{0};
};

// Copies share one queue and one worker. The default value is the disabled
// store: no queue, no files, every recording does nothing. When the last copy
// goes away the queue closes, and the worker handles what is left in it and
// posts its last batch; the destructor waits for that up to five seconds, then
// stops the worker where it is (a request in flight is abandoned).
class DesktopTelemetry {
 public:
  DesktopTelemetry() = default;
  static DesktopTelemetry disabled() { return {}; }

  // Opens the store under the application data directory and starts its
  // worker. Never fails; a worker that cannot start leaves a store that drops
  // everything.
  static DesktopTelemetry open(const std::filesystem::path& app_dir, TelemetryOptions options = {});
  // open() when telemetry_enabled(), else the disabled store.
  static DesktopTelemetry open_if_enabled(const std::filesystem::path& app_dir, TelemetryOptions options = {});

  bool enabled() const { return shared_ != nullptr; }

  // Queues one event without waiting; dropped when 512 messages wait already
  // or the worker is gone.
  void track(std::string_view event, nlohmann::json properties) const;
  void record(std::string_view event, nlohmann::json properties) const { track(event, std::move(properties)); }

  // Copies the run's trace.json into pending-traces on the calling thread and
  // queues its upload (or, when the copy failed, a retry of the copy). True
  // exactly when the copy was made. Without an upload address nothing is
  // staged and the result is false.
  bool stage_trace(const std::filesystem::path& run_dir) const;
  bool queue_run_trace(const std::filesystem::path& run_dir) const { return stage_trace(run_dir); }

  // Empty for the disabled store.
  std::filesystem::path pending_traces_dir() const;
  std::string install_id() const;
  std::string app_session_id() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

inline constexpr std::size_t kTelemetryQueueCapacity = 512;

}  // namespace norva::telemetry
