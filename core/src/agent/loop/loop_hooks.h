#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/llm/types.h"
#include "agent/llm/usage.h"

// Seams through which later layers observe and shape a run without the loop
// depending on them. Each has a default that does nothing (or the plainest
// sensible thing), so a run works without them.
namespace norva::agent {

// Receives the spans of a run: one per model call and per tool call, then
// the close. Implemented by the trace recorder; failures stay inside it.
class RunTraceSink {
 public:
  virtual ~RunTraceSink() = default;
  // `messages` are the history messages added since the previous span.
  virtual void record_chat_span(std::uint32_t /*step*/, std::uint64_t /*duration_ms*/,
                                std::string_view /*system_prompt*/,
                                const std::vector<llm::ChatMessage>& /*messages*/,
                                const llm::LLMResponse& /*reply*/) {}
  virtual void record_failed_chat_span(std::uint32_t /*step*/, std::uint64_t /*duration_ms*/,
                                       std::string_view /*system_prompt*/,
                                       const std::vector<llm::ChatMessage>& /*messages*/,
                                       std::string_view /*error*/) {}
  virtual void record_tool_span(std::uint32_t /*step*/, std::uint32_t /*sequence*/, std::string_view /*tool*/,
                                const nlohmann::json& /*input*/, std::uint64_t /*duration_ms*/,
                                const nlohmann::json& /*content*/, const std::optional<std::string>& /*error*/) {}
  virtual void finish(std::string_view /*status*/, std::uint32_t /*steps*/, const llm::TokenUsage& /*usage*/,
                      const std::optional<std::string>& /*error*/,
                      const std::optional<std::string>& /*degraded_reason*/) {}
};

// What a trace sink is started with.
struct RunTraceStart {
  std::string run_dir;
  std::string run_id;
  std::string task;
  std::string provider;
  std::string model;
  std::optional<std::string> session_id;
  std::size_t earlier_messages = 0;
};

// Builds the system prompt of one step from the names of the tools offered
// in it and the run's extra instructions. The site-skill layer supplies the
// full one (skill catalogue included).
class SystemPromptBuilder {
 public:
  virtual ~SystemPromptBuilder() = default;
  virtual std::string build(const std::vector<std::string>& tool_names, std::string_view extra_instructions) const = 0;
};

// The plain prompt: the extra instructions, and the runtime environment
// section when the shell tool is offered.
class BasicSystemPromptBuilder : public SystemPromptBuilder {
 public:
  std::string build(const std::vector<std::string>& tool_names, std::string_view extra_instructions) const override;
};

}  // namespace norva::agent
