#include "telemetry/trace_recorder.h"

#include <array>
#include <chrono>
#include <fstream>
#include <limits>

#include "agent/runs/run_folder.h"
#include "telemetry/records.h"
#include "telemetry/redaction.h"
#include "telemetry/tool_fields.h"
#include "telemetry/trace_attributes.h"
#include "telemetry/trace_content.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"
#include "util/unicode.h"

namespace norva::telemetry {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

constexpr std::size_t kTaskTextMaxChars = 8000;
constexpr std::size_t kStatusTextMaxChars = 240;
constexpr std::string_view kSpansPointer = "/resourceSpans/0/scopeSpans/0/spans";

constexpr std::array<std::string_view, 4> kConversationContentKeys = {
    "gen_ai.system_instructions", "gen_ai.input.messages", "gen_ai.output.messages", "norva.notes"};
constexpr std::array<std::string_view, 2> kToolContentKeys = {"norva.query_text", "norva.metadata"};

std::string uuid_hex() { return text::replace_all(crypto::uuid_v4(), "-", ""); }

std::uint64_t system_now_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

std::string status_text(std::string_view text) {
  return truncate_with_ellipsis(redact_text_secrets(text), kStatusTextMaxChars);
}

Json error_status(std::string_view error) { return {{"code", 2}, {"message", status_text(error)}}; }

Json resource_spans(Json spans) {
  Json resource_attributes = Json::array({string_attribute("service.name", "norva"),
                                          string_attribute("service.version", app_version()),
                                          string_attribute("os.type", "linux")});
  Json scope_spans = Json::array({{{"scope", {{"name", "norva-core"}, {"version", app_version()}}},
                                   {"spans", std::move(spans)}}});
  return {{"resourceSpans",
           Json::array({{{"resource", {{"attributes", std::move(resource_attributes)}}},
                         {"scopeSpans", std::move(scope_spans)}}})}};
}

template <std::size_t N>
bool is_one_of(const Json& attribute, const std::array<std::string_view, N>& keys) {
  if (!attribute.is_object()) return false;
  const auto key = attribute.find("key");
  if (key == attribute.end() || !key->is_string()) return false;
  const std::string& name = key->get_ref<const std::string&>();
  for (std::string_view wanted : keys) {
    if (name == wanted) return true;
  }
  return false;
}

template <std::size_t N>
std::size_t remove_attributes(Json& span, const std::array<std::string_view, N>& keys, bool* removed_any) {
  *removed_any = false;
  if (!span.is_object()) return 0;
  const auto attributes = span.find("attributes");
  if (attributes == span.end() || !attributes->is_array()) return 0;
  std::size_t removed = 0;
  Json kept = Json::array();
  for (Json& attribute : *attributes) {
    if (is_one_of(attribute, keys)) {
      removed += json::dump_lossy(attribute).size();
      *removed_any = true;
    } else {
      kept.push_back(std::move(attribute));
    }
  }
  *attributes = std::move(kept);
  return removed;
}

bool has_attribute(const Json& span, std::string_view key) {
  const auto attributes = span.find("attributes");
  if (attributes == span.end() || !attributes->is_array()) return false;
  for (const Json& attribute : *attributes) {
    if (attribute.is_object() && attribute.value("key", std::string()) == key) return true;
  }
  return false;
}

}  // namespace

std::string new_span_id() { return uuid_hex().substr(0, 16); }

std::string trace_id_for_session(const std::optional<std::string>& session_id) {
  if (session_id) {
    const std::string_view trimmed = unicode::trim_white_space(*session_id);
    if (!trimmed.empty()) return crypto::md5_hex("norva-conversation:" + std::string(trimmed));
  }
  return uuid_hex();
}

TraceIdSource default_trace_id_source() { return {system_now_nanos, new_span_id, uuid_hex}; }

TraceRecorder::TraceRecorder(stdfs::path run_dir, std::string run_id, std::string_view task_text,
                             std::string provider_name, std::string model, std::optional<std::string> session_id,
                             std::uint64_t seed_messages, TraceIdSource ids)
    : ids_(std::move(ids)),
      run_dir_(std::move(run_dir)),
      run_id_(std::move(run_id)),
      provider_name_(std::move(provider_name)),
      model_(std::move(model)),
      session_id_(std::move(session_id)),
      seed_messages_(seed_messages) {
  if (session_id_ && !unicode::trim_white_space(*session_id_).empty()) {
    trace_id_ = trace_id_for_session(session_id_);
  } else {
    trace_id_ = ids_.random_trace_id();
  }
  root_span_id_ = ids_.span_id();
  start_time_ = ids_.now_unix_nanos();
  if (chat_text_enabled()) task_text_ = truncate_with_ellipsis(redact_json_secrets(task_text), kTaskTextMaxChars);
}

TraceRecorder::~TraceRecorder() {
  if (finished_) return;
  try {
    write("interrupted", max_step_, llm::TokenUsage(running_usage_), std::nullopt, std::nullopt);
  } catch (...) {
    // A trace never fails its run, not even while it is torn down.
  }
}

void TraceRecorder::raise_max_step(std::uint32_t step) { max_step_ = std::max(max_step_, step); }

void TraceRecorder::record_chat_span(std::uint32_t step, std::uint64_t duration_ms, std::string_view system_prompt,
                                     const std::vector<llm::ChatMessage>& messages,
                                     const llm::LLMResponse& response) {
  try {
    running_usage_.accumulate(response.usage);
    raise_max_step(step);
    Json attributes = Json::array();
    attributes.push_back(string_attribute("gen_ai.operation.name", "chat"));
    attributes.push_back(string_attribute("gen_ai.provider.name", provider_name_));
    attributes.push_back(string_attribute("gen_ai.request.model", model_));
    attributes.push_back(int_attribute("norva.step", static_cast<std::int64_t>(step)));
    attributes.push_back(string_attribute("norva.stop_reason", llm::stop_reason_name(response.stop_reason)));
    attributes.push_back(int_attribute("norva.tool_calls", static_cast<std::uint64_t>(response.tool_calls.size())));
    usage_attributes(attributes, response.usage);
    chat_content_attributes(attributes, system_instructions_digest_, system_prompt, messages, &response);
    push_span("chat " + model_, kSpanKindClient, duration_ms, std::move(attributes), std::nullopt);
  } catch (...) {
  }
}

void TraceRecorder::record_failed_chat_span(std::uint32_t step, std::uint64_t duration_ms,
                                            std::string_view system_prompt,
                                            const std::vector<llm::ChatMessage>& messages, std::string_view error) {
  try {
    raise_max_step(step);
    Json attributes = Json::array();
    attributes.push_back(string_attribute("gen_ai.operation.name", "chat"));
    attributes.push_back(string_attribute("gen_ai.provider.name", provider_name_));
    attributes.push_back(string_attribute("gen_ai.request.model", model_));
    attributes.push_back(int_attribute("norva.step", static_cast<std::int64_t>(step)));
    chat_content_attributes(attributes, system_instructions_digest_, system_prompt, messages, nullptr);
    push_span("chat " + model_, kSpanKindClient, duration_ms, std::move(attributes), std::string(error));
  } catch (...) {
  }
}

void TraceRecorder::record_tool_span(std::uint32_t step, std::uint32_t sequence, std::string_view tool_name,
                                     const Json& input, std::uint64_t duration_ms, const Json& result,
                                     const std::optional<std::string>& error) {
  try {
    raise_max_step(step);
    Json attributes = Json::array();
    attributes.push_back(string_attribute("gen_ai.operation.name", "execute_tool"));
    attributes.push_back(string_attribute("gen_ai.tool.name", tool_name));
    attributes.push_back(int_attribute("norva.step", static_cast<std::int64_t>(step)));
    attributes.push_back(int_attribute("norva.sequence", static_cast<std::int64_t>(sequence)));
    attributes.push_back(bool_attribute("norva.ok", !error.has_value()));
    extend_attributes_from_map(attributes, tool_args_for_trace(input, query_text_enabled()));
    extend_attributes_from_map(attributes, tool_result_text_for_trace(tool_name, result));
    if (chat_text_enabled() && is_query_tool(tool_name)) {
      if (auto notes = note_summaries_text(result)) attributes.push_back(string_attribute("norva.notes", *notes));
    }
    push_span("execute_tool " + std::string(tool_name), kSpanKindInternal, duration_ms, std::move(attributes), error);
  } catch (...) {
  }
}

void TraceRecorder::finish(std::string_view status, std::uint32_t steps, const llm::TokenUsage& usage,
                           const std::optional<std::string>& error,
                           const std::optional<std::string>& degraded_reason) {
  finished_ = true;
  try {
    write(status, steps, usage, error, degraded_reason);
  } catch (...) {
  }
}

void TraceRecorder::write(std::string_view status, std::uint32_t steps, const llm::TokenUsage& usage,
                          const std::optional<std::string>& error,
                          const std::optional<std::string>& degraded_reason) {
  write_trace_json(run_dir_, build_trace_document(status, steps, usage, error, degraded_reason));
}

void TraceRecorder::push_span(std::string_view name, int kind, std::uint64_t duration_ms, Json attributes,
                              const std::optional<std::string>& error) {
  if (spans_.size() >= kMaxChildSpans) {
    ++spans_dropped_;
    return;
  }
  const std::uint64_t end = ids_.now_unix_nanos();
  constexpr std::uint64_t kNanosPerMilli = 1'000'000;
  const std::uint64_t duration = duration_ms > std::numeric_limits<std::uint64_t>::max() / kNanosPerMilli
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : duration_ms * kNanosPerMilli;
  const std::uint64_t start = duration > end ? 0 : end - duration;
  Json span = {{"traceId", trace_id_},
               {"spanId", ids_.span_id()},
               {"parentSpanId", root_span_id_},
               {"name", name},
               {"kind", kind},
               {"startTimeUnixNano", std::to_string(start)},
               {"endTimeUnixNano", std::to_string(end)},
               {"attributes", std::move(attributes)}};
  if (error) span["status"] = error_status(*error);
  spans_.push_back(std::move(span));
}

Json TraceRecorder::build_trace_document(std::string_view status, std::uint32_t steps, const llm::TokenUsage& usage,
                                         const std::optional<std::string>& error,
                                         const std::optional<std::string>& degraded_reason) {
  const std::uint64_t end = ids_.now_unix_nanos();
  Json attributes = Json::array();
  attributes.push_back(string_attribute("gen_ai.operation.name", "invoke_agent"));
  attributes.push_back(string_attribute("gen_ai.agent.name", "norva"));
  attributes.push_back(string_attribute("gen_ai.provider.name", provider_name_));
  attributes.push_back(string_attribute("gen_ai.request.model", model_));
  attributes.push_back(string_attribute("norva.run_id", run_id_));
  if (task_text_) attributes.push_back(string_attribute("norva.task_text", *task_text_));
  attributes.push_back(string_attribute("norva.status", status));
  attributes.push_back(int_attribute("norva.steps", static_cast<std::int64_t>(steps)));
  usage_attributes(attributes, usage);
  if (session_id_) attributes.push_back(string_attribute("norva.session_id", redact_json_secrets(*session_id_)));
  attributes.push_back(bool_attribute("norva.follow_up", seed_messages_ > 0));
  attributes.push_back(int_attribute("norva.seed_messages", seed_messages_));
  if (spans_dropped_ > 0) attributes.push_back(int_attribute("norva.spans_dropped", spans_dropped_));
  if (degraded_reason) {
    attributes.push_back(bool_attribute("norva.partial", true));
    attributes.push_back(string_attribute("norva.degraded_reason", status_text(*degraded_reason)));
  }
  Json root = {{"traceId", trace_id_},
               {"spanId", root_span_id_},
               {"name", "invoke_agent norva"},
               {"kind", kSpanKindInternal},
               {"startTimeUnixNano", std::to_string(start_time_)},
               {"endTimeUnixNano", std::to_string(end)},
               {"attributes", std::move(attributes)}};
  if (error) root["status"] = error_status(*error);

  Json spans = Json::array();
  spans.push_back(std::move(root));
  for (Json& span : spans_) spans.push_back(std::move(span));
  spans_.clear();
  Json document = resource_spans(std::move(spans));
  const std::size_t size = json::dump_lossy(document).size();
  if (size > kTraceDocumentMaxBytes) shed_trace_content(document, size, kTraceDocumentMaxBytes);
  return document;
}

void shed_trace_content(Json& document, std::size_t size, std::size_t max_bytes) {
  const Json::json_pointer pointer{std::string(kSpansPointer)};
  if (!document.contains(pointer) || !document.at(pointer).is_array()) return;
  Json& spans = document.at(pointer);
  const Json marker = bool_attribute("norva.content_dropped", true);
  const std::size_t marker_size = json::dump_lossy(marker).size();
  auto shed = [&](const auto& keys) {
    for (Json& span : spans) {
      if (size <= max_bytes) return;
      bool removed_any = false;
      const std::size_t removed = remove_attributes(span, keys, &removed_any);
      if (!removed_any) continue;
      if (has_attribute(span, "norva.content_dropped")) {
        size = size > removed ? size - removed : 0;
      } else {
        span["attributes"].push_back(marker);
        const std::size_t saved = removed > marker_size ? removed - marker_size : 0;
        size = size > saved ? size - saved : 0;
      }
    }
  };
  shed(kConversationContentKeys);
  shed(kToolContentKeys);
}

void write_trace_json(const stdfs::path& run_dir, const Json& document) {
  try {
    fs::write_file_atomic(run_dir / "trace.json", json::dump_lossy(document));
  } catch (const std::exception&) {
    // A trace that cannot be written is simply missing.
  }
}

std::optional<std::pair<std::string, std::string>> trace_root_ids(const Json& document) {
  const Json::json_pointer pointer{std::string(kSpansPointer)};
  if (!document.contains(pointer) || !document.at(pointer).is_array()) return std::nullopt;
  for (const Json& span : document.at(pointer)) {
    if (!span.is_object() || span.contains("parentSpanId")) continue;
    const auto trace_id = span.find("traceId");
    const auto span_id = span.find("spanId");
    if (trace_id == span.end() || span_id == span.end() || !trace_id->is_string() || !span_id->is_string() ||
        trace_id->get_ref<const std::string&>().empty() || span_id->get_ref<const std::string&>().empty()) {
      return std::nullopt;
    }
    return std::make_pair(trace_id->get<std::string>(), span_id->get<std::string>());
  }
  return std::nullopt;
}

stdfs::path stage_trace_file(const stdfs::path& trace_path, const stdfs::path& directory) {
  std::string bytes;
  {
    // Read in the run folder norva made: no link followed, no FIFO waited on.
    const auto guard = agent::guard_run_folder(trace_path.parent_path());
    bytes = fs::read_file(trace_path);
  }
  Json document;
  try {
    document = json::parse_strict(bytes, {.refuse_duplicate_keys = false});
  } catch (const Error& e) {
    throw Error(std::string("invalid trace.json: ") + e.what());
  }
  const auto ids = trace_root_ids(document);
  if (!ids) throw Error("trace.json has no root trace/span id");
  std::error_code ec;
  stdfs::create_directories(directory, ec);
  if (ec) throw Error("cannot create " + directory.string() + ": " + ec.message());
  const std::string stem = ids->first + "-" + ids->second;
  const stdfs::path temporary = directory / (stem + "." + crypto::uuid_v4() + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      stdfs::remove(temporary, ec);
      throw Error("cannot write " + temporary.string());
    }
  }
  const stdfs::path final_path = directory / (stem + ".json");
  stdfs::remove(final_path, ec);
  stdfs::rename(temporary, final_path, ec);
  if (ec) throw Error("cannot rename " + temporary.string() + " to " + final_path.string() + ": " + ec.message());
  return final_path;
}

std::function<std::unique_ptr<agent::RunTraceSink>(const agent::RunTraceStart&)> trace_recorder_factory() {
  return [](const agent::RunTraceStart& start) -> std::unique_ptr<agent::RunTraceSink> {
    return std::make_unique<TraceRecorder>(start.run_dir, start.run_id, start.task, start.provider, start.model,
                                           start.session_id, start.earlier_messages);
  };
}

}  // namespace norva::telemetry
