#include "telemetry/telemetry_worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <thread>

#include "telemetry/client_context.h"
#include "telemetry/trace_recorder.h"
#include "util/crypto.h"
#include "util/deadline.h"
#include "util/fs.h"
#include "util/error.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/sync.h"
#include "util/time.h"

namespace norva::telemetry {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

std::optional<http::Response> post_json(const std::string& url, std::string body, std::stop_token stop) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.timeout = kTelemetryRequestTimeout;
  request.connect_timeout = kTelemetryRequestTimeout;
  try {
    return http::perform(request, std::move(stop));
  } catch (const std::exception&) {
    return std::nullopt;
  } catch (const Cancelled&) {
    return std::nullopt;  // the worker's loop sees its stop itself and ends
  }
}

std::uint64_t now_ms() {
  const std::int64_t ms = time_util::now_unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void remove_span_attributes(Json& document, const std::vector<std::string_view>& keys) {
  const Json::json_pointer pointer{"/resourceSpans/0/scopeSpans/0/spans"};
  if (!document.contains(pointer) || !document.at(pointer).is_array()) return;
  for (Json& span : document.at(pointer)) {
    if (!span.is_object()) continue;
    const auto attributes = span.find("attributes");
    if (attributes == span.end() || !attributes->is_array()) continue;
    Json kept = Json::array();
    for (Json& attribute : *attributes) {
      const bool drop = attribute.is_object() && attribute.contains("key") && attribute["key"].is_string() &&
                        std::find(keys.begin(), keys.end(), attribute["key"].get_ref<const std::string&>()) !=
                            keys.end();
      if (!drop) kept.push_back(std::move(attribute));
    }
    *attributes = std::move(kept);
  }
}

class Worker {
 public:
  Worker(TelemetryContext context, TelemetryQueue queue, TelemetryWorkerSettings settings, std::stop_token stop)
      : context_(std::move(context)),
        queue_(std::move(queue)),
        settings_(std::move(settings)),
        stop_(std::move(stop)) {}

  void run() {
    const auto started = SteadyClock::now();
    auto next_event_tick = started + settings_.first_event_flush;
    auto next_trace_tick = started;
    while (!stop_.stop_requested()) {
      const auto now = SteadyClock::now();
      const std::array<bool, 3> ready = {queue_.size() > 0 || queue_.is_closed(), now >= next_event_tick,
                                         now >= next_trace_tick};
      if (!ready[0] && !ready[1] && !ready[2]) {
        auto received = queue_.recv(Deadline::at(std::min(next_event_tick, next_trace_tick)), stop_);
        if (received.ok()) {
          handle(std::move(*received.value));
        } else if (received.status == RecvStatus::Closed) {
          post_telemetry_events(settings_.service_url, batch_, stop_);
          return;
        }
        continue;
      }
      const std::size_t start = static_cast<std::size_t>(crypto::random_int(0, 2));
      for (std::size_t i = 0; i < ready.size(); ++i) {
        const std::size_t source = (start + i) % ready.size();
        if (!ready[source]) continue;
        if (source == 0) {
          auto received = queue_.try_recv();
          if (received.ok()) {
            handle(std::move(*received.value));
          } else if (received.status == RecvStatus::Closed) {
            post_telemetry_events(settings_.service_url, batch_, stop_);
            return;
          }
        } else if (source == 1) {
          next_event_tick = SteadyClock::now() + settings_.event_flush_period;
          post_telemetry_events(settings_.service_url, batch_, stop_);
        } else {
          next_trace_tick = SteadyClock::now() + settings_.trace_flush_period;
          flush_pending_traces(settings_.service_url, context_, stop_);
        }
        break;
      }
    }
  }

 private:
  void handle(TelemetryMessage message) {
    if (auto* event = std::get_if<TelemetryEvent>(&message)) {
      handle_event(std::move(*event));
    } else if (const auto* upload = std::get_if<UploadTraceMessage>(&message)) {
      upload_trace_file(settings_.service_url, context_, upload->staged_path, stop_);
    } else if (const auto* stage = std::get_if<StageTraceMessage>(&message)) {
      retry_stage_trace(settings_.service_url, context_, stage->trace_path, settings_.stage_retry_delay, stop_);
    }
  }

  void handle_event(TelemetryEvent event) {
    if (event.properties.is_object()) strip_disallowed_event_content(event.properties, chat_text_enabled(),
                                                                      query_text_enabled());
    const std::uint64_t created_at_ms = now_ms();
    Json enriched = client_context_attributes(std::move(event.properties), context_, created_at_ms);
    const Json record = telemetry_event_json(event.name, context_.install_id, created_at_ms, enriched);
    append_event_line(context_.events_path, json::dump_lossy(record) + "\n");
    if (settings_.service_url.empty()) return;  // nowhere to send it
    batch_.push_back(upload_event_json(event.name, context_.install_id, std::move(enriched)));
    if (batch_.size() >= kEventBatchSize) post_telemetry_events(settings_.service_url, batch_, stop_);
  }

  TelemetryContext context_;
  TelemetryQueue queue_;
  TelemetryWorkerSettings settings_;
  std::stop_token stop_;
  std::vector<Json> batch_;
};

}  // namespace

void append_event_line(const stdfs::path& events_path, std::string_view line) {
  std::error_code ec;
  stdfs::create_directories(events_path.parent_path(), ec);
  if (ec) return;
  const auto size = stdfs::file_size(events_path, ec);
  if (!ec && size >= kEventLogRotateBytes) {
    stdfs::path previous = events_path;
    previous += ".1";
    stdfs::rename(events_path, previous, ec);
  }
  const int fd = ::open(events_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line: a concurrent reader never sees half a record.
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void post_telemetry_events(std::string_view service_url, std::vector<Json>& batch, std::stop_token stop) {
  if (batch.empty()) return;
  Json events = Json::array();
  for (Json& event : batch) events.push_back(std::move(event));
  batch.clear();
  if (service_url.empty()) return;
  post_json(std::string(service_url) + "/v1/events", json::dump_lossy(Json{{"events", std::move(events)}}),
            std::move(stop));
}

void strip_disallowed_event_content(Json& properties, bool chat_text, bool query_text) {
  // The task text is conversation content; a switch turned off after the
  // event was queued still keeps it out of the log and the upload.
  if (!chat_text) properties.erase("task_text");
  if (!query_text) properties.erase("query_text");
}

void strip_disallowed_trace_content(Json& document, bool chat_text, bool query_text) {
  std::vector<std::string_view> keys;
  if (!chat_text) {
    keys = {"gen_ai.system_instructions", "gen_ai.input.messages", "gen_ai.output.messages", "norva.notes",
            "norva.task_text"};
  }
  if (!query_text) keys.push_back("norva.query_text");
  if (!keys.empty()) remove_span_attributes(document, keys);
}

bool upload_trace_file(std::string_view service_url, const TelemetryContext& context, const stdfs::path& path,
                       std::stop_token stop) {
  const std::string url = traces_endpoint(service_url);
  if (url.empty()) return false;
  std::string bytes;
  Json document;
  try {
    bytes = fs::read_file(path);
    document = json::parse_strict(bytes, {.refuse_duplicate_keys = false});
  } catch (const std::exception&) {
    return false;
  }
  strip_disallowed_trace_content(document, chat_text_enabled(), query_text_enabled());
  resource_attributes(document, context);
  const auto response = post_json(url, json::dump_lossy(document), std::move(stop));
  if (!response || response->status < 200 || response->status > 299) return false;
  std::error_code ec;
  stdfs::remove(path, ec);
  return true;
}

void flush_pending_traces(std::string_view service_url, const TelemetryContext& context, std::stop_token stop) {
  if (traces_endpoint(service_url).empty()) return;
  std::vector<stdfs::path> candidates;
  std::error_code ec;
  stdfs::directory_iterator it(context.pending_traces_dir, ec);
  if (ec) return;
  for (; it != stdfs::directory_iterator() && candidates.size() < kTraceFlushMaxFiles; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.compare(dot + 1, std::string::npos, "json") == 0) {
      candidates.push_back(it->path());
    }
  }
  for (const auto& path : candidates) {
    if (stop.stop_requested()) return;
    upload_trace_file(service_url, context, path, stop);
  }
}

void retry_stage_trace(std::string_view service_url, const TelemetryContext& context, const stdfs::path& trace_path,
                       std::chrono::milliseconds delay, std::stop_token stop) {
  for (int attempt = 1; attempt <= kStageTraceAttempts; ++attempt) {
    std::optional<stdfs::path> staged;
    try {
      staged = stage_trace_file(trace_path, context.pending_traces_dir);
    } catch (const std::exception&) {
      if (attempt == kStageTraceAttempts || !sleep_for(delay, stop)) return;
      continue;
    }
    upload_trace_file(service_url, context, *staged, std::move(stop));
    return;
  }
}

void telemetry_worker(TelemetryContext context, TelemetryQueue queue, TelemetryWorkerSettings settings,
                      std::stop_token stop) {
  Worker(std::move(context), std::move(queue), std::move(settings), std::move(stop)).run();
}

}  // namespace norva::telemetry
