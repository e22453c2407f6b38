#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/llm/credentials.h"
#include "agent/llm/provider.h"
#include "agent/llm/provider_kind.h"

namespace norva::llm {

// The Codex backend's host (the ChatGPT service): NORVA_CODEX_BASE_URL when
// set, else the public address. Requests go to <host>/backend-api/codex/responses.
std::string codex_backend_base_url();

// Every provider but Anthropic: chat completions for all kinds except OpenAI,
// which speaks the Responses format (with an API key or a Codex login).
class OpenAiCompatProvider : public LlmProvider {
 public:
  // Finds the credential and base URL of the kind; a blank model takes the
  // kind's default model; a blank task id is dropped. Throws Error with the
  // missing-credential texts.
  static std::shared_ptr<OpenAiCompatProvider> create(ProviderKind kind, std::string model,
                                                      const std::optional<std::string>& task_id);
  // For callers that already hold everything (base_url without trailing "/").
  OpenAiCompatProvider(ProviderKind kind, std::string model, std::string base_url, ProviderCredential credential,
                       std::optional<std::string> task_id);

  std::string label() const override;
  std::string provider_name() const override;
  std::string model() const override { return model_; }
  std::string error_label() const override;
  std::uint32_t reasoning_room() const override;
  ProviderKind kind() const { return kind_; }
  const std::string& base_url() const { return base_url_; }
  const ProviderCredential& credential() const { return credential_; }
  const std::optional<std::string>& task_id() const { return task_id_; }
  // Replaces the shared time limits before the provider is handed out; tests
  // run them scaled down.
  void set_client_settings(HttpClientSettings settings);

  nlohmann::json request_body(const std::string& system, const std::vector<ChatMessage>& messages,
                              const std::vector<ToolDefinition>& tools, std::uint32_t max_tokens) const override;
  LLMResponse complete(const std::string& system, const std::vector<ChatMessage>& messages,
                       const std::vector<ToolDefinition>& tools, std::uint32_t max_tokens,
                       std::stop_token stop) const override;

 private:
  LLMResponse complete_chat(const std::string& system, const std::vector<ChatMessage>& messages,
                            const std::vector<ToolDefinition>& tools, std::uint32_t max_tokens,
                            std::stop_token stop) const;
  LLMResponse complete_responses(const std::string& system, const std::vector<ChatMessage>& messages,
                                 const std::vector<ToolDefinition>& tools, std::uint32_t max_tokens,
                                 std::stop_token stop) const;

  ProviderKind kind_;
  std::string model_;
  std::string base_url_;
  ProviderCredential credential_;
  std::optional<std::string> task_id_;
  std::shared_ptr<const HttpClientSettings> client_;
};

}  // namespace norva::llm
