#pragma once

#include <cstdint>

namespace norva::llm {

// The language-model providers the agent can talk to, in the order of the
// provider table (provider_table.h holds their ids, names and endpoints).
enum class ProviderKind : std::uint8_t {
  Norva,
  Anthropic,
  OpenAI,
  Kimi,
  Qwen,
  QwenIntl,
  Doubao,
  DeepSeek,
  OpenRouter,
};

inline constexpr int kProviderKindCount = 9;

}  // namespace norva::llm
