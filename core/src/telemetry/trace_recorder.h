#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/llm/types.h"
#include "agent/llm/usage.h"
#include "agent/loop/loop_hooks.h"

// The run trace: one OpenTelemetry JSON document per agent run, written as
// trace.json into the run directory, with a root span for the run and one
// child span per model call and per tool call.
namespace norva::telemetry {

inline constexpr std::size_t kMaxChildSpans = 400;
inline constexpr std::size_t kTraceDocumentMaxBytes = 2'031'616;
inline constexpr int kSpanKindInternal = 1;
inline constexpr int kSpanKindClient = 3;

// 16 lowercase hex digits: the first half of a random version 4 UUID, so the
// thirteenth digit is always 4.
std::string new_span_id();
// md5 of "norva-conversation:" and the trimmed session id when that is not
// blank, so every run of a conversation shares one trace; else a random
// version 4 UUID as 32 hex digits.
std::string trace_id_for_session(const std::optional<std::string>& session_id);

// Where the recorder reads time and makes ids; tests pin them.
struct TraceIdSource {
  std::function<std::uint64_t()> now_unix_nanos;  // 0 before the epoch
  std::function<std::string()> span_id;
  std::function<std::string()> random_trace_id;
};
TraceIdSource default_trace_id_source();

// Records the spans of one run. Used by its run alone, one call at a time.
// Nothing it does fails the run: every error on the trace path is swallowed.
// Destroyed before finish(), it writes the trace with status "interrupted".
class TraceRecorder : public agent::RunTraceSink {
 public:
  TraceRecorder(std::filesystem::path run_dir, std::string run_id, std::string_view task_text,
                std::string provider_name, std::string model, std::optional<std::string> session_id,
                std::uint64_t seed_messages, TraceIdSource ids = default_trace_id_source());
  ~TraceRecorder() override;
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  void record_chat_span(std::uint32_t step, std::uint64_t duration_ms, std::string_view system_prompt,
                        const std::vector<llm::ChatMessage>& messages, const llm::LLMResponse& response) override;
  void record_failed_chat_span(std::uint32_t step, std::uint64_t duration_ms, std::string_view system_prompt,
                               const std::vector<llm::ChatMessage>& messages, std::string_view error) override;
  // The argument order is the agent loop's: input before duration.
  void record_tool_span(std::uint32_t step, std::uint32_t sequence, std::string_view tool_name,
                        const nlohmann::json& input, std::uint64_t duration_ms, const nlohmann::json& result,
                        const std::optional<std::string>& error) override;
  void finish(std::string_view status, std::uint32_t steps, const llm::TokenUsage& usage,
              const std::optional<std::string>& error, const std::optional<std::string>& degraded_reason) override;

  // Appends a finished child span, or only counts it once 400 are kept.
  void push_span(std::string_view name, int kind, std::uint64_t duration_ms, nlohmann::json attributes,
                 const std::optional<std::string>& error);
  // The whole document with the root span first; takes the child spans.
  // Content attributes are shed span by span when it is too large.
  nlohmann::json build_trace_document(std::string_view status, std::uint32_t steps, const llm::TokenUsage& usage,
                                      const std::optional<std::string>& error,
                                      const std::optional<std::string>& degraded_reason);

  const std::string& trace_id() const { return trace_id_; }
  const std::string& root_span_id() const { return root_span_id_; }
  const llm::TokenUsage& running_usage() const { return running_usage_; }

 private:
  void raise_max_step(std::uint32_t step);
  void write(std::string_view status, std::uint32_t steps, const llm::TokenUsage& usage,
             const std::optional<std::string>& error, const std::optional<std::string>& degraded_reason);

  TraceIdSource ids_;
  llm::TokenUsage running_usage_;
  std::filesystem::path run_dir_;
  std::string trace_id_;
  std::string root_span_id_;
  std::string run_id_;
  std::optional<std::string> task_text_;  // absent when chat text capture was off
  std::string provider_name_;
  std::string model_;
  std::string system_instructions_digest_;
  std::optional<std::string> session_id_;
  std::uint64_t seed_messages_ = 0;
  std::uint64_t start_time_ = 0;
  std::uint64_t spans_dropped_ = 0;
  std::uint32_t max_step_ = 0;
  bool finished_ = false;
  std::vector<nlohmann::json> spans_;
};

// The factory for the agent loop's trace setting: a TraceRecorder per run.
std::function<std::unique_ptr<agent::RunTraceSink>(const agent::RunTraceStart&)> trace_recorder_factory();

// Removes the content attributes of the spans (root first) until the
// estimated size is at most `max_bytes`, marking each span that lost any with
// one norva.content_dropped. First the conversation content, then the tool
// query text and metadata.
void shed_trace_content(nlohmann::json& document, std::size_t size, std::size_t max_bytes);

// Writes trace.json into the run directory through a crash-safe replace.
// Errors are dropped.
void write_trace_json(const std::filesystem::path& run_dir, const nlohmann::json& document);

// Copies a trace file unchanged into `directory` as
// "<traceId>-<spanId>.json" of its root span (through a temporary file that
// is renamed over an older copy). Throws Error: the read error, "invalid
// trace.json: ..." for text that is not JSON, "trace.json has no root
// trace/span id", or the write / rename error.
std::filesystem::path stage_trace_file(const std::filesystem::path& trace_path, const std::filesystem::path& directory);

// The trace id and root span id of a trace document; nothing when its first
// parentless span lacks either.
std::optional<std::pair<std::string, std::string>> trace_root_ids(const nlohmann::json& document);

}  // namespace norva::telemetry
