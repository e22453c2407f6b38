#include "agent/llm/provider.h"

#include <algorithm>

#include "agent/llm/anthropic.h"
#include "agent/llm/openai_compat_provider.h"
#include "agent/llm/selection.h"
#include "util/http_client.h"

namespace norva::llm {

namespace {

template <typename Duration>
Duration times(Duration value, double factor) {
  return Duration(static_cast<typename Duration::rep>(static_cast<double>(value.count()) * factor));
}

}  // namespace

HttpClientSettings HttpClientSettings::scaled(double factor) const {
  return {times(connect_timeout, factor), times(total_timeout, factor), times(idle_timeout, factor),
          times(per_output_token, factor), times(longest_total, factor)};
}

void apply_time_limits(http::Request& request, const HttpClientSettings& settings, ReplyForm form,
                       std::uint32_t max_tokens) {
  request.connect_timeout = settings.connect_timeout;
  if (form == ReplyForm::Streamed) {
    request.timeout = std::chrono::milliseconds::max();
    request.idle_timeout = settings.idle_timeout;
    return;
  }
  const auto for_output = std::chrono::ceil<std::chrono::milliseconds>(settings.per_output_token * max_tokens);
  request.timeout = std::min(std::max(settings.total_timeout, for_output), settings.longest_total);
  request.idle_timeout.reset();
}

std::shared_ptr<const HttpClientSettings> shared_http_client() {
  // One set of limits for every OpenAI-compatible provider of the process.
  static const auto client = std::make_shared<const HttpClientSettings>(
      HttpClientSettings{std::chrono::seconds(20), std::chrono::seconds(180), std::chrono::seconds(180)});
  return client;
}

HttpClientSettings anthropic_http_client() {
  // Connecting may take up to all of the limit.
  return HttpClientSettings{std::chrono::seconds(120), std::chrono::seconds(120), std::chrono::seconds(120)};
}

LlmProviderHandle create_llm_provider(const std::optional<std::string>& provider,
                                      const std::optional<std::string>& model,
                                      const std::optional<std::string>& task_id) {
  auto selection = resolve_provider_selection(provider, model);
  if (selection.kind == ProviderKind::Anthropic) return AnthropicProvider::create(std::move(selection.model));
  return OpenAiCompatProvider::create(selection.kind, std::move(selection.model), task_id);
}

}  // namespace norva::llm
