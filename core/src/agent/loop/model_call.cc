#include "agent/loop/model_call.h"

#include "agent/loop/provider_errors.h"
#include "util/error.h"
#include "util/log.h"
#include "util/sync.h"

namespace norva::agent {

llm::LLMResponse call_model_with_retry(const llm::LlmProvider& provider, const std::string& system_prompt,
                                       const std::vector<llm::ChatMessage>& messages,
                                       const std::vector<llm::ToolDefinition>& tools, std::uint32_t max_tokens,
                                       std::uint32_t step, const ModelRetryPolicy& policy, std::stop_token stop) {
  for (std::size_t retries = 0;; ++retries) {
    try {
      return provider.complete(system_prompt, messages, tools, max_tokens, stop);
    } catch (const std::exception& error) {
      if (stop.stop_requested()) throw Cancelled("model call cancelled");
      if (retries >= policy.delays.size() || !is_transient_llm_error(error)) throw;
      const auto delay = policy.delays[retries];
      log::logger("norva_core::agent::loop")
          ->warn("transient LLM error; retrying step={} attempt={} delay_secs={} error={}", step, retries + 1,
                 std::chrono::duration<double>(delay).count(), error.what());
      const bool waited = policy.sleep ? policy.sleep(delay, stop) : sleep_for(delay, stop);
      if (!waited) throw Cancelled("model call cancelled");
    }
  }
}

}  // namespace norva::agent
