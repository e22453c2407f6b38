#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/llm/types.h"

namespace norva::http {
struct Request;
}

namespace norva::llm {

// One configured model endpoint (provider kind, model, credential, HTTP
// settings). Immutable after construction, so one handle may be used from
// several threads at once. Providers never retry; the agent loop does.
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  // "<provider id>:<model>", e.g. "qwen-intl:qwen3.7-max".
  virtual std::string label() const = 0;
  // The provider id: "norva", "anthropic", "openai", "kimi", ...
  virtual std::string provider_name() const = 0;
  virtual std::string model() const = 0;

  // Output tokens the model may spend reasoning before its visible answer,
  // which callers add to the budget they give the answer: the catalogue's
  // figure for the model; kDefaultReasoningRoom for a model whose request
  // switches thinking on but that the catalogue gives no figure; 0 for a
  // model that does not think.
  virtual std::uint32_t reasoning_room() const { return 0; }

  // The body that complete() sends for the same arguments, without sending.
  // Throws Error (the DeepSeek tool-history check).
  virtual nlohmann::json request_body(const std::string& system, const std::vector<ChatMessage>& messages,
                                      const std::vector<ToolDefinition>& tools, std::uint32_t max_tokens) const = 0;

  // One HTTP exchange with the model. Blocks until the reply is read, the
  // request fails or `stop` is requested (the request is then abandoned and
  // Cancelled is thrown). Failures of the HTTP client itself (time-out,
  // connection) are thrown unchanged; an error status throws Error with the
  // provider's error line.
  virtual LLMResponse complete(const std::string& system, const std::vector<ChatMessage>& messages,
                               const std::vector<ToolDefinition>& tools, std::uint32_t max_tokens,
                               std::stop_token stop) const = 0;
};

using LlmProviderHandle = std::shared_ptr<const LlmProvider>;

// Time limits of a provider's model requests. A reply read as a stream may
// take as long as it keeps arriving: it fails only after `idle_timeout` without
// a byte. A reply read whole arrives in one piece at the end, so its total
// limit grows with the output it may hold: `total_timeout`, or the request's
// output limit at `per_output_token`, whichever is longer, at most
// `longest_total`.
struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds total_timeout;
  std::chrono::milliseconds idle_timeout;
  // 20 tokens a second, slower than the services' usual output.
  std::chrono::microseconds per_output_token{50'000};
  std::chrono::milliseconds longest_total{std::chrono::minutes(30)};

  // Every duration multiplied by `factor`; tests run the limits scaled down.
  HttpClientSettings scaled(double factor) const;
};

enum class ReplyForm { Streamed, Whole };

// Sets the time limits of one request whose output limit is `max_tokens`.
void apply_time_limits(http::Request& request, const HttpClientSettings& settings, ReplyForm form,
                       std::uint32_t max_tokens);

// The settings every OpenAI-compatible provider shares: connect 20 s, total
// and idle 180 s.
std::shared_ptr<const HttpClientSettings> shared_http_client();
// An Anthropic provider's own settings: 120 s.
HttpClientSettings anthropic_http_client();

// Resolves the provider and model (see selection.h) and builds the provider.
// Throws the selection's or the constructor's Error.
LlmProviderHandle create_llm_provider(const std::optional<std::string>& provider,
                                      const std::optional<std::string>& model,
                                      const std::optional<std::string>& task_id);

}  // namespace norva::llm
