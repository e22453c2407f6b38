#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <stop_token>

#include <nlohmann/json.hpp>

#include "telemetry/records.h"
#include "util/channel.h"

// The telemetry worker: the single consumer of the telemetry queue. It writes
// the event log, posts event batches and uploads staged traces, and reports
// nothing to anybody: every failure is dropped.
namespace norva::telemetry {

inline constexpr std::size_t kEventBatchSize = 25;
inline constexpr std::size_t kTraceFlushMaxFiles = 5;
inline constexpr int kStageTraceAttempts = 20;
inline constexpr auto kTelemetryRequestTimeout = std::chrono::seconds(30);
// The event log is renamed to "events.jsonl.1" (replacing an older one)
// once it reaches this size, so it never grows without bound.
inline constexpr std::uintmax_t kEventLogRotateBytes = std::uintmax_t{10} << 20;

using TelemetryQueue = BoundedChannel<TelemetryMessage>;

struct TelemetryWorkerSettings {
  // The telemetry service base URL; empty: nothing is posted or uploaded.
  std::string service_url;
  std::chrono::milliseconds event_flush_period{5'000};
  std::chrono::milliseconds trace_flush_period{30'000};
  std::chrono::milliseconds stage_retry_delay{50};
  // When the event timer first fires after the start: at once, except in
  // tests that need a quiet start.
  std::chrono::milliseconds first_event_flush{0};
};

// Runs until the queue is closed and drained (then posts the last batch), on
// the calling thread. Each wait serves one ready source (the queue, the
// event tick, the trace tick), starting from a random one, so none starves.
// A stop abandons whatever is in progress (a request included) and returns.
void telemetry_worker(TelemetryContext context, TelemetryQueue queue, TelemetryWorkerSettings settings,
                      std::stop_token stop);

// Posts the batch to <service_url>/v1/events and empties it; the answer is
// never looked at. An empty batch sends nothing.
void post_telemetry_events(std::string_view service_url, std::vector<nlohmann::json>& batch,
                           std::stop_token stop);

// Uploads one staged trace (with the client's resource attributes, and
// without the content the current switches forbid) and deletes the file once
// the service accepted it (2xx). Returns whether it was accepted.
bool upload_trace_file(std::string_view service_url, const TelemetryContext& context,
                       const std::filesystem::path& path, std::stop_token stop);

// Uploads up to five "*.json" files of the pending-traces folder, in listing
// order.
void flush_pending_traces(std::string_view service_url, const TelemetryContext& context,
                          std::stop_token stop);

// Stages a run's trace again (up to 20 attempts, `delay` apart) and uploads
// the staged copy.
void retry_stage_trace(std::string_view service_url, const TelemetryContext& context,
                       const std::filesystem::path& trace_path, std::chrono::milliseconds delay,
                       std::stop_token stop);

// Removes from an event's properties what the text switches forbid now: the
// task text when chat text is off, the query text when query text is off.
void strip_disallowed_event_content(nlohmann::json& properties, bool chat_text, bool query_text);

// Removes from a trace document what the text switches forbid now: the
// conversation content and task text when chat text is off, the query text
// when query text is off.
void strip_disallowed_trace_content(nlohmann::json& document, bool chat_text, bool query_text);

// Appends one line to the event log (O_APPEND, one write), rotating it first
// when it has reached kEventLogRotateBytes. Failures are dropped.
void append_event_line(const std::filesystem::path& events_path, std::string_view line);

}  // namespace norva::telemetry
