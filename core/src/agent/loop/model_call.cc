#include "agent/loop/model_call.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/llm/api_error.h"
#include "agent/llm/failure.h"
#include "agent/loop/model_turn.h"
#include "agent/loop/provider_errors.h"
#include "util/coded.h"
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
// what the person acts on, then how many attempts in a row met it and what
// the attempts before them met, as context beside it. Each failure is named
// once with its count: "<last> (on all 3 attempts)", "<last> (on the last 2
// attempts, after 1 earlier attempt: <first>)", "<last> (after 2 earlier
// attempts: <first> (on 2 attempts))". One attempt gives its failure alone.
std::string attempts_line(const std::vector<std::string>& failures) {
  // Runs of the same failure in a row, oldest first.
  std::vector<std::pair<std::string_view, std::size_t>> runs;
  for (const std::string& failure : failures) {
    if (!runs.empty() && runs.back().first == failure) {
      ++runs.back().second;
    } else {
      runs.emplace_back(failure, 1);
    }
  }
  const auto& [last, last_count] = runs.back();
  if (runs.size() == 1) {
    return last_count == 1 ? std::string(last) : fmt::format("{} (on all {} attempts)", last, last_count);
  }
  const std::size_t earlier = failures.size() - last_count;
  std::string line(last);
  line += last_count == 1 ? " (" : fmt::format(" (on the last {} attempts, ", last_count);
  line += fmt::format("after {} earlier attempt{}: ", earlier, earlier == 1 ? "" : "s");
  for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
    if (i > 0) line += "; ";
    line += runs[i].first;
    if (runs[i].second > 1) line += fmt::format(" (on {} attempts)", runs[i].second);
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
        // The failure that ended the call is what the window's card says,
        // whatever the attempts before it met; the card also says how many
        // attempts were made.
        Coded coded = llm::failure_coded(error, provider.error_label());
        if (failures.size() > 1) coded.params["attempts"] = failures.size();
        throw CodedError(attempts_line(failures), std::move(coded));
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
