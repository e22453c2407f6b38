// Model JSON replies and error bodies: chat-completions replies (every
// OpenAI-style provider), Anthropic Messages replies, the error line made of
// a non-2xx body and the error event of a stream. The first byte chooses the
// reader and the provider.
//
// Invariants: a reply is read or refused with norva::Error; a read reply
// survives the run record's write and read unchanged; the error readers
// never fail and always name the provider.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/llm/anthropic.h"
#include "agent/llm/api_error.h"
#include "agent/llm/chat_completions.h"
#include "agent/llm/types.h"
#include "fuzz_support.h"
#include "util/error.h"

namespace {

norva::llm::LLMResponse as_recorded(norva::llm::LLMResponse response) {
  if (response.provider_usage && response.provider_usage->is_null()) response.provider_usage.reset();
  return response;
}

void check_record(const norva::llm::LLMResponse& response) {
  const std::string record = response.serialize().dump();
  const auto read_back = norva::llm::LLMResponse::deserialize(record);
  NORVA_FUZZ_CHECK(read_back == as_recorded(response), record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, body] = norva::fuzz::select(data, size);
  const auto kind = static_cast<norva::llm::ProviderKind>((selector >> 2) % norva::llm::kProviderKindCount);
  static const char* const kModels[] = {"deepseek-chat", "kimi-k2-0905-preview", "qwen-plus", "claude-sonnet-4-5"};
  const std::string model = kModels[(selector >> 6) % 4];

  switch (selector & 3) {
    case 0:
      try {
        check_record(norva::llm::parse_chat_completions_response(kind, model, body));
      } catch (const norva::Error&) {
      }
      break;
    case 1:
      try {
        check_record(norva::llm::parse_messages_response(model, body));
      } catch (const norva::Error&) {
      }
      break;
    case 2: {
      const std::uint16_t status = body.empty() ? 500 : static_cast<std::uint16_t>(400 + body.size() % 200);
      const std::string line = norva::llm::parse_api_error("kimi", status, body);
      NORVA_FUZZ_CHECK(line.starts_with("kimi"), line);
      break;
    }
    case 3: {
      const auto event = nlohmann::json::parse(body, nullptr, false);
      if (event.is_discarded()) break;
      const std::string line = norva::llm::parse_stream_error("OpenAI Codex Responses", event);
      NORVA_FUZZ_CHECK(line.starts_with("OpenAI Codex Responses"), line);
      break;
    }
  }
  return 0;
}
