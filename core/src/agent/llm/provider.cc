#include "agent/llm/provider.h"

#include <mutex>

#include "agent/llm/anthropic.h"
#include "agent/llm/openai_compat_provider.h"
#include "agent/llm/selection.h"

namespace norva::llm {

std::shared_ptr<const HttpClientSettings> shared_http_client() {
  // One set of limits for every OpenAI-compatible provider of the process.
  static const auto client = std::make_shared<const HttpClientSettings>(
      HttpClientSettings{std::chrono::seconds(20), std::chrono::seconds(180)});
  return client;
}

HttpClientSettings anthropic_http_client() {
  // Only the total limit is set; connecting may take up to all of it.
  return HttpClientSettings{std::chrono::seconds(120), std::chrono::seconds(120)};
}

LlmProviderHandle create_llm_provider(const std::optional<std::string>& provider,
                                      const std::optional<std::string>& model,
                                      const std::optional<std::string>& task_id) {
  auto selection = resolve_provider_selection(provider, model);
  if (selection.kind == ProviderKind::Anthropic) return AnthropicProvider::create(std::move(selection.model));
  return OpenAiCompatProvider::create(selection.kind, std::move(selection.model), task_id);
}

}  // namespace norva::llm
