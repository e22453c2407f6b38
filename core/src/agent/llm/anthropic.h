#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/llm/provider.h"
#include "agent/llm/types.h"

namespace norva::llm {

// The Anthropic Messages API: the vendor's public address unless
// NORVA_ANTHROPIC_BASE_URL points elsewhere.
std::string anthropic_base_url();

// Speaks the Anthropic Messages API with an API key.
class AnthropicProvider : public LlmProvider {
 public:
  // Looks up the key (environment, then auth.json); a blank model takes
  // "claude-sonnet-5". Throws Error "no Anthropic API key found. ..." without a key.
  static std::shared_ptr<AnthropicProvider> create(std::string model);
  // For callers that already hold the key.
  AnthropicProvider(std::string model, std::string api_key, std::string base_url);

  std::string label() const override { return "anthropic:" + model_; }
  std::string provider_name() const override { return "anthropic"; }
  std::string model() const override { return model_; }
  bool prompt_caching() const { return prompt_caching_; }
  // Replaces the time limits before the provider is handed out; tests run
  // them scaled down.
  void set_client_settings(HttpClientSettings settings) { client_ = settings; }
  std::uint32_t reasoning_room() const override;

  nlohmann::json request_body(const std::string& system, const std::vector<ChatMessage>& messages,
                              const std::vector<ToolDefinition>& tools, std::uint32_t max_tokens) const override;
  LLMResponse complete(const std::string& system, const std::vector<ChatMessage>& messages,
                       const std::vector<ToolDefinition>& tools, std::uint32_t max_tokens,
                       std::stop_token stop) const override;

 private:
  std::string model_;
  std::string api_key_;
  std::string base_url_;
  HttpClientSettings client_;
  bool prompt_caching_ = true;
};

// The Messages request body (keys sorted, as every object of it).
nlohmann::json build_messages_request(std::string_view model, bool prompt_caching, const std::string& system,
                                      const std::vector<ChatMessage>& messages,
                                      const std::vector<ToolDefinition>& tools, std::uint32_t max_tokens);

// True for the models whose request switches adaptive thinking on.
bool takes_adaptive_thinking(std::string_view model);

// Reads a 2xx Messages reply body. Throws Error for a body of the wrong shape.
LLMResponse parse_messages_response(std::string_view model, std::string_view body);

}  // namespace norva::llm
