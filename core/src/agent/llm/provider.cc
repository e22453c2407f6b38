#include "agent/llm/provider.h"

#include <algorithm>

#include "agent/llm/anthropic.h"
#include "agent/llm/openai_compat_provider.h"
#include "agent/llm/selection.h"
#include "util/error.h"
#include "util/http_client.h"

namespace norva::llm {

namespace {

template <typename Duration>
Duration times(Duration value, double factor) {
  return Duration(static_cast<typename Duration::rep>(static_cast<double>(value.count()) * factor));
}

}  // namespace

HttpClientSettings HttpClientSettings::scaled(double factor) const {
  HttpClientSettings out = *this;
  out.connect_timeout = times(connect_timeout, factor);
  out.total_timeout = times(total_timeout, factor);
  out.idle_timeout = times(idle_timeout, factor);
  out.per_output_token = times(per_output_token, factor);
  out.longest_total = times(longest_total, factor);
  out.queue_wait = times(queue_wait, factor);
  out.keep_alive.idle = times(keep_alive.idle, factor);
  out.keep_alive.interval = times(keep_alive.interval, factor);
  return out;
}

void apply_time_limits(http::Request& request, const HttpClientSettings& settings, const ReplyLimits& limits) {
  request.connect_timeout = settings.connect_timeout;
  request.keep_alive = settings.keep_alive;
  if (!settings.ca_file.empty()) request.ca_file = settings.ca_file;
  if (limits.form == ReplyForm::Streamed) {
    request.timeout = std::chrono::milliseconds::max();
    request.idle_timeout = settings.idle_timeout;
    return;
  }
  std::chrono::milliseconds total = settings.longest_total;
  if (limits.output_tokens) {
    const auto for_output =
        std::chrono::ceil<std::chrono::milliseconds>(settings.per_output_token * *limits.output_tokens);
    total = std::min(std::max(settings.total_timeout, for_output), settings.longest_total);
  }
  if (limits.may_queue) total += settings.queue_wait;
  request.timeout = total;
  request.idle_timeout.reset();
}

http::Response send_model_request(const http::Request& request, std::string_view label, std::stop_token stop) {
  try {
    return http::perform(request, stop);
  } catch (Error& e) {
    e.add_context(std::string(label));
    throw;
  }
}

std::shared_ptr<const HttpClientSettings> shared_http_client() {
  // One set of limits for every OpenAI-compatible provider of the process.
  static const auto client = std::make_shared<const HttpClientSettings>(
      HttpClientSettings{std::chrono::seconds(20), kWholeReplyFloor, std::chrono::seconds(180)});
  return client;
}

HttpClientSettings anthropic_http_client() {
  // Connecting may take up to 120 s, the whole of the earlier limit.
  return HttpClientSettings{std::chrono::seconds(120), kWholeReplyFloor, std::chrono::seconds(120)};
}

LlmProviderHandle create_llm_provider(const std::optional<std::string>& provider,
                                      const std::optional<std::string>& model,
                                      const std::optional<std::string>& task_id) {
  auto selection = resolve_provider_selection(provider, model);
  if (selection.kind == ProviderKind::Anthropic) return AnthropicProvider::create(std::move(selection.model));
  return OpenAiCompatProvider::create(selection.kind, std::move(selection.model), task_id);
}

}  // namespace norva::llm
