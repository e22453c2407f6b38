#include "agent/llm/provider_table.h"

#include <cstdlib>

#include "agent/llm/text_util.h"

namespace norva::llm {

const std::vector<ProviderInfo>& provider_table() {
  static const std::vector<ProviderInfo> kTable = {
      {ProviderKind::Norva, "norva", "Norva", "Norva Agent", "managed", {}, {}, "", ""},
      {ProviderKind::Anthropic, "anthropic", "Anthropic", "Anthropic", "claude-sonnet-5", {"ANTHROPIC_API_KEY"},
       {"claude-"}, "", ""},
      {ProviderKind::OpenAI, "openai", "OpenAI", "OpenAI", "gpt-5.6-terra", {"OPENAI_API_KEY"},
       {"gpt-", "o1", "o3", "o4", "chatgpt-"}, "NORVA_OPENAI_BASE_URL", "https://api.openai.com/v1"},
      {ProviderKind::Kimi, "kimi", "Kimi", "Kimi", "kimi-k2.6", {"KIMI_API_KEY", "MOONSHOT_API_KEY"},
       {"kimi-", "moonshot-"}, "NORVA_KIMI_BASE_URL", "https://api.moonshot.cn/v1"},
      {ProviderKind::Qwen, "qwen", "Qwen", "Qwen", "qwen3.7-max", {"QWEN_API_KEY", "DASHSCOPE_API_KEY"},
       {"qwen", "qwq-", "qvq-"}, "NORVA_QWEN_BASE_URL", "https://dashscope.aliyuncs.com/compatible-mode/v1"},
      {ProviderKind::QwenIntl, "qwen-intl", "QwenIntl", "Qwen International", "qwen3.7-max",
       {"QWEN_INTL_API_KEY", "DASHSCOPE_INTL_API_KEY"}, {}, "NORVA_QWEN_INTL_BASE_URL",
       "https://dashscope-intl.aliyuncs.com/compatible-mode/v1"},
      {ProviderKind::Doubao, "doubao", "Doubao", "Doubao", "doubao-seed-2-1-turbo-260628", {"DOUBAO_API_KEY"},
       {"doubao-"}, "NORVA_DOUBAO_BASE_URL", "https://ark.cn-beijing.volces.com/api/v3"},
      {ProviderKind::DeepSeek, "deepseek", "DeepSeek", "DeepSeek", "deepseek-v4-pro", {"DEEPSEEK_API_KEY"},
       {"deepseek-"}, "NORVA_DEEPSEEK_BASE_URL", "https://api.deepseek.com/v1"},
      {ProviderKind::OpenRouter, "openrouter", "OpenRouter", "OpenRouter", "openai/gpt-6-luna",
       {"OPENROUTER_API_KEY"}, {}, "NORVA_OPENROUTER_BASE_URL", "https://openrouter.ai/api/v1"},
  };
  return kTable;
}

const ProviderInfo& provider_info(ProviderKind kind) { return provider_table().at(static_cast<std::size_t>(kind)); }

std::optional<std::string> provider_base_url(ProviderKind kind) {
  const auto& info = provider_info(kind);
  if (info.default_base_url.empty()) return std::nullopt;
  if (auto value = env_value(info.base_url_env); value && !trim(*value).empty()) return std::string(trim(*value));
  return std::string(info.default_base_url);
}

std::optional<ProviderKind> parse_provider_kind(std::string_view name) {
  struct Alias {
    std::string_view name;
    ProviderKind kind;
  };
  static constexpr Alias kAliases[] = {
      {"norva", ProviderKind::Norva},         {"hosted", ProviderKind::Norva},
      {"norva-cloud", ProviderKind::Norva},   {"anthropic", ProviderKind::Anthropic},
      {"claude", ProviderKind::Anthropic},    {"openai", ProviderKind::OpenAI},
      {"gpt", ProviderKind::OpenAI},          {"kimi", ProviderKind::Kimi},
      {"moonshot", ProviderKind::Kimi},       {"qwen", ProviderKind::Qwen},
      {"dashscope", ProviderKind::Qwen},      {"qwen-intl", ProviderKind::QwenIntl},
      {"qwen_intl", ProviderKind::QwenIntl},  {"dashscope-intl", ProviderKind::QwenIntl},
      {"doubao", ProviderKind::Doubao},       {"deepseek", ProviderKind::DeepSeek},
      {"openrouter", ProviderKind::OpenRouter}, {"router", ProviderKind::OpenRouter},
  };
  std::string lowered = ascii_lower(name);
  for (const auto& alias : kAliases) {
    if (alias.name == lowered) return alias.kind;
  }
  return std::nullopt;
}

}  // namespace norva::llm
