// Model event streams: the Responses family (OpenAI API keys and Codex
// logins) and the streamed chat completions (the Qwen kinds) are read as
// server-sent events; each reader takes the whole stream, and every input
// goes to both. The first byte chooses the provider and the credential (API
// key or Codex login) of the Responses reader.
//
// Invariants: a stream is read into a reply or refused with norva::Error;
// a Responses reply's stop reason matches its tool calls; every tool call has
// an id and a name; the reply survives the run record's write and read
// unchanged.

#include <cstdint>
#include <string>

#include "agent/llm/chat_completions.h"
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

void check_reply(const norva::llm::LLMResponse& response) {
  for (const auto& call : response.tool_calls) NORVA_FUZZ_CHECK(!call.id.empty() && !call.name.empty());
  const std::string record = response.serialize().dump();
  const auto read_back = norva::llm::LLMResponse::deserialize(record);
  NORVA_FUZZ_CHECK(read_back == as_recorded(response), record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, body] = norva::fuzz::select(data, size);
  const auto kind = static_cast<norva::llm::ProviderKind>(selector % norva::llm::kProviderKindCount);
  const auto auth = (selector & 0x80) ? norva::llm::ResponsesAuth::ApiKey : norva::llm::ResponsesAuth::CodexLogin;
  static const char* const kModels[] = {"gpt-5", "gpt-4.1-mini", "o3", "codex-mini-latest"};
  const std::string model = kModels[(selector >> 4) % 4];

  try {
    const auto response = norva::llm::parse_codex_responses_stream(body, kind, model, auth);
    if (response.stop_reason == norva::llm::StopReason::ToolUse) NORVA_FUZZ_CHECK(!response.tool_calls.empty());
    if (response.stop_reason == norva::llm::StopReason::EndTurn) NORVA_FUZZ_CHECK(response.tool_calls.empty());
    check_reply(response);
  } catch (const norva::Error&) {
  }
  try {
    check_reply(norva::llm::parse_chat_completions_stream(kind, model, body));
  } catch (const norva::Error&) {
  }
  return 0;
}
