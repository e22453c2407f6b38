#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/llm/provider.h"
#include "agent/llm/types.h"
#include "util/error.h"

namespace norva::agent {

// How transient model failures are retried: one delay per retry, in order.
// `sleep` waits out a delay and returns false when stopped first; tests
// replace it to observe the delays without spending them.
struct ModelRetryPolicy {
  std::vector<std::chrono::milliseconds> delays{std::chrono::seconds(2), std::chrono::seconds(6)};
  std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;
};

// The longest wait before a retry, whatever a Retry-After header asks.
inline constexpr std::chrono::milliseconds kLongestRetryDelay = std::chrono::seconds(60);

// The wait before a retry of a call that failed with `error`: the planned
// delay, or the seconds the provider's Retry-After asked for when longer, at
// most kLongestRetryDelay.
std::chrono::milliseconds retry_delay(std::chrono::milliseconds planned, const std::exception& error);

// A model that answered twice with neither text nor a tool call.
class EmptyReply : public Error {
 public:
  using Error::Error;
};

// Calls the provider; a failure that is_transient_llm_error calls transient
// is retried after each delay of the policy (2 s, then 6 s, longer when the
// provider's Retry-After asks), so at most three attempts. The failure that
// ends the call (a permanent one, or the last retry's) throws a CodedError:
// its line names that failure first, then how many attempts met it and what
// the attempts before them met ("<last> (on all 3 attempts)", "<last> (after
// 1 earlier attempt: <first>)"); its code is the last failure's
// (llm::failure_coded), with "attempts" when there were more. A reply with no
// visible text and no tool call is asked for once more at once; a second
// such reply throws EmptyReply "<provider> returned an empty reply". A stop
// requested during a wait throws Cancelled.
llm::LLMResponse call_model_with_retry(const llm::LlmProvider& provider, const std::string& system_prompt,
                                       const std::vector<llm::ChatMessage>& messages,
                                       const std::vector<llm::ToolDefinition>& tools, std::uint32_t max_tokens,
                                       std::uint32_t step, const ModelRetryPolicy& policy, std::stop_token stop);

}  // namespace norva::agent
