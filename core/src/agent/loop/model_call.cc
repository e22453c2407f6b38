#include "agent/loop/model_call.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/llm/api_error.h"
#include "agent/loop/model_turn.h"
#include "agent/loop/provider_errors.h"
#include "util/error.h"
#include "util/log.h"
#include "util/sync.h"

namespace norva::agent {
namespace {

// Neither a visible text nor a tool call: nothing the loop could act on. A
// reply cut at the output limit is the truncation path's, not this one's.
bool is_empty_reply(const llm::LLMResponse& reply) {
  if (!reply.tool_calls.empty() || reply.stop_reason == llm::StopReason::MaxTokens) return false;
  return split_thinking_texts(reply.text_blocks).visible.empty();
}

// What every attempt of a call met, in one line: the failure that ended
// the call comes first and whole (provider, status, code), since that is
// what the person acts on, then what the attempts before it met, as context
// beside it: "<last> (after 2 earlier attempts: <first>; <second>)". A
// failure repeated in a row is named once, and attempts that all met the
// same give that line alone.
std::string attempts_line(const std::vector<std::string>& failures) {
  if (std::all_of(failures.begin(), failures.end(), [&](const std::string& f) { return f == failures.front(); })) {
    return failures.front();
  }
  const std::size_t earlier = failures.size() - 1;
  std::string line = fmt::format("{} (after {} earlier attempt{}: ", failures.back(), earlier, earlier == 1 ? "" : "s");
  for (std::size_t i = 0; i < earlier; ++i) {
    if (i > 0 && failures[i] == failures[i - 1]) continue;
    if (i > 0) line += "; ";
    line += failures[i];
  }
  return line + ")";
}

}  // namespace

std::chrono::milliseconds retry_delay(std::chrono::milliseconds planned, const std::exception& error) {
  const auto* refused = dynamic_cast<const llm::ApiError*>(&error);
  if (refused == nullptr || !refused->retry_after()) return planned;
  const auto asked = *refused->retry_after();
  return std::min<std::chrono::milliseconds>(std::max<std::chrono::milliseconds>(planned, asked),
                                             kLongestRetryDelay);
}

llm::LLMResponse call_model_with_retry(const llm::LlmProvider& provider, const std::string& system_prompt,
                                       const std::vector<llm::ChatMessage>& messages,
                                       const std::vector<llm::ToolDefinition>& tools, std::uint32_t max_tokens,
                                       std::uint32_t step, const ModelRetryPolicy& policy, std::stop_token stop) {
  bool asked_again_for_empty = false;
  std::vector<std::string> failures;
  for (std::size_t retries = 0;;) {
    try {
      llm::LLMResponse reply = provider.complete(system_prompt, messages, tools, max_tokens, stop);
      if (!is_empty_reply(reply)) return reply;
      if (asked_again_for_empty) throw EmptyReply(fmt::format("{} returned an empty reply", provider.error_label()));
      // Asked once more at once: an empty answer is no transient failure to
      // wait out, and a second one ends the turn.
      asked_again_for_empty = true;
      log::logger("norva_core::agent::loop")
          ->warn("empty model reply; asking again step={} provider={}", step, provider.provider_name());
      continue;
    } catch (const EmptyReply&) {
      throw;
    } catch (const std::exception& error) {
      if (stop.stop_requested()) throw Cancelled("model call cancelled");
      failures.emplace_back(error.what());
      if (retries >= policy.delays.size() || !is_transient_llm_error(error)) {
        const std::string line = attempts_line(failures);
        if (line == failures.back()) throw;
        throw Error(line);
      }
      const auto delay = retry_delay(policy.delays[retries], error);
      ++retries;
      log::logger("norva_core::agent::loop")
          ->warn("transient LLM error; retrying step={} attempt={} delay_secs={} error={}", step, retries,
                 std::chrono::duration<double>(delay).count(), error.what());
      const bool waited = policy.sleep ? policy.sleep(delay, stop) : sleep_for(delay, stop);
      if (!waited) throw Cancelled("model call cancelled");
    }
  }
}

}  // namespace norva::agent
