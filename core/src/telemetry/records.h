#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "util/app_version.h"

// Telemetry switches, the installation identity and the record formats that
// the store, its worker and their callers share.
namespace norva::telemetry {

// The program version that events and traces carry.
using norva::app_version;

// True when the environment variable is set to valid UTF-8 that, trimmed and
// ASCII lower-cased, is "0", "no", "off", "false" or "disabled". Every switch
// is therefore on unless explicitly turned off.
bool env_flag_disabled(std::string_view name);
// NORVA_TELEMETRY: the whole store (read once, at start-up, by the shell).
bool telemetry_enabled();
// NORVA_TELEMETRY_QUERY_TEXT: query texts in tool-call events and spans.
bool query_text_enabled();
// NORVA_TELEMETRY_CHAT_TEXT: conversation content in traces (task text,
// messages, notes) and the task text of the task-start event, when written
// and again when a trace or an event is logged and sent.
bool chat_text_enabled();

// The telemetry service base URL this build sends to; empty when the build
// has none, and then nothing is uploaded.
std::string_view built_in_telemetry_url();

// Where trace files are uploaded: NORVA_TRACES_ENDPOINT when set and not
// blank (trimmed), else `service_url` followed by "/v1/traces", else empty
// when there is no service URL. Read afresh at every call.
std::string traces_endpoint(std::string_view service_url);
std::string traces_endpoint();

// The installation identity file's content.
struct IdentityFile {
  std::string install_id;
};

// The installation identifier kept in <app_dir>/telemetry/identity.json. A
// stored id that is a UUID (any common form, either case, blanks around
// ignored) is returned trimmed, as stored; otherwise a new lower-case
// version 4 UUID is written there (best effort) and returned. Never fails.
std::string load_or_create_install_id(const std::filesystem::path& app_dir);

// One element of the telemetry queue.
struct TelemetryEvent {
  std::string name;
  nlohmann::json properties;
};
// The path of a run's trace.json whose copy into pending-traces failed.
struct StageTraceMessage {
  std::filesystem::path trace_path;
};
// The path of a file staged in pending-traces, to be uploaded.
struct UploadTraceMessage {
  std::filesystem::path staged_path;
};
using TelemetryMessage = std::variant<TelemetryEvent, StageTraceMessage, UploadTraceMessage>;

// What the worker knows of its store for its whole life.
struct TelemetryContext {
  std::string install_id;
  std::string app_session_id;  // fresh at every opening of the store
  std::filesystem::path events_path;
  std::filesystem::path pending_traces_dir;
};

// One line of telemetry/events.jsonl: created_at_ms, event, install_id,
// properties (the members of every object come out in byte order).
nlohmann::json telemetry_event_json(std::string_view event, std::string_view install_id,
                                    std::uint64_t created_at_ms, nlohmann::json properties);

// The flat upload object: the enriched properties with `event` and
// `install_id` set and `created_at_ms` removed.
nlohmann::json upload_event_json(std::string_view event, std::string_view install_id, nlohmann::json properties);

// True for a UUID in one of its four common text forms: 32 hex digits, the
// hyphenated 36-character form, that form in braces, or the URN form.
bool is_uuid_text(std::string_view text);

}  // namespace norva::telemetry
