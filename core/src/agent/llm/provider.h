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
#include "util/http_client.h"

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
  // The name the provider's errors go by: provider_name(), but "openai-codex"
  // for OpenAI through a Codex login, whose errors the service gives under
  // that name.
  virtual std::string error_label() const { return provider_name(); }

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
// `longest_total`; a service that may queue a request first gets `queue_wait`
// more. Either way the connection is probed (`keep_alive`), so a peer that is
// gone without closing ends the call within keep_alive.dead_peer_limit().
struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds total_timeout;
  std::chrono::milliseconds idle_timeout;
  // 20 tokens a second, slower than the services' usual output.
  std::chrono::microseconds per_output_token{50'000};
  std::chrono::milliseconds longest_total{std::chrono::minutes(30)};
  // DeepSeek holds a request under load for up to 10 minutes before it starts.
  std::chrono::milliseconds queue_wait{std::chrono::minutes(10)};
  // 30 s idle, then 6 probes 10 s apart: a dead peer is found within 90 s.
  http::KeepAlive keep_alive;
  // Test reach, set only by test code: a CA file that trusts a test
  // server's certificate (http::Request::ca_file).
  std::string ca_file;

  // Every duration multiplied by `factor`; tests run the limits scaled down.
  HttpClientSettings scaled(double factor) const;
};

enum class ReplyForm { Streamed, Whole };

// What bounds the time of one request.
struct ReplyLimits {
  ReplyForm form = ReplyForm::Whole;
  // The request's output limit, when it bounds all of a whole reply's output;
  // nothing when the service leaves some of it out (Doubao does not count the
  // chain of thought), and the reply then gets the longest total.
  std::optional<std::uint32_t> output_tokens;
  // The service may hold the request in a queue before it starts on it.
  bool may_queue = false;
};

// Sets the time limits and the connection probes of one request (and a
// test's CA file).
void apply_time_limits(http::Request& request, const HttpClientSettings& settings, const ReplyLimits& limits);

// Sends one model request. A failure of the HTTP client itself (a time-out,
// a failed connection, a peer that stopped answering) names the provider
// first: "qwen: HTTP request timed out: ...".
http::Response send_model_request(const http::Request& request, std::string_view label, std::stop_token stop);

// The shortest total limit of a whole reply: a reply that takes ten minutes
// must finish, with the sending of the request and the reading of the answer
// around it, so the floor is longer than that.
inline constexpr std::chrono::milliseconds kWholeReplyFloor = std::chrono::minutes(12);

// The settings every OpenAI-compatible provider shares: connect 20 s, whole
// replies at least kWholeReplyFloor, streamed silences 180 s.
std::shared_ptr<const HttpClientSettings> shared_http_client();
// An Anthropic provider's own settings: connect 120 s, whole replies at least
// kWholeReplyFloor.
HttpClientSettings anthropic_http_client();

// Resolves the provider and model (see selection.h) and builds the provider.
// Throws the selection's or the constructor's Error.
LlmProviderHandle create_llm_provider(const std::optional<std::string>& provider,
                                      const std::optional<std::string>& model,
                                      const std::optional<std::string>& task_id);

}  // namespace norva::llm
