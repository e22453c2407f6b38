// Model event streams: the Responses family (OpenAI API keys and Codex
// logins) is the one the agent reads as server-sent events; the reader takes
// the whole stream. The first byte chooses the provider and whether a cost is
// attached.
//
// Invariants: a stream is read into a reply or refused with norva::Error;
// the reply's stop reason matches its tool calls; the reply survives the run
// record's write and read unchanged.

#include <cstdint>
#include <string>

#include "agent/llm/responses.h"
#include "agent/llm/types.h"
#include "fuzz_support.h"
#include "util/error.h"

namespace {

// The record keeps a present JSON null usage as absent (documented): compare
// what the record can hold.
norva::llm::LLMResponse as_recorded(norva::llm::LLMResponse response) {
  if (response.provider_usage && response.provider_usage->is_null()) response.provider_usage.reset();
  return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, body] = norva::fuzz::select(data, size);
  const auto kind = static_cast<norva::llm::ProviderKind>(selector % norva::llm::kProviderKindCount);
  const auto attach = (selector & 0x80) ? norva::llm::AttachCost::Yes : norva::llm::AttachCost::No;
  static const char* const kModels[] = {"gpt-5", "gpt-4.1-mini", "o3", "codex-mini-latest"};
  const std::string model = kModels[(selector >> 4) % 4];

  norva::llm::LLMResponse response;
  try {
    response = norva::llm::parse_codex_responses_stream(body, kind, model, attach);
  } catch (const norva::Error&) {
    return 0;
  }
  if (response.stop_reason == norva::llm::StopReason::ToolUse) NORVA_FUZZ_CHECK(!response.tool_calls.empty());
  if (response.stop_reason == norva::llm::StopReason::EndTurn) NORVA_FUZZ_CHECK(response.tool_calls.empty());
  for (const auto& call : response.tool_calls) NORVA_FUZZ_CHECK(!call.id.empty() && !call.name.empty());

  const std::string record = response.serialize().dump();
  const auto read_back = norva::llm::LLMResponse::deserialize(record);
  NORVA_FUZZ_CHECK(read_back == as_recorded(response), record);
  return 0;
}
