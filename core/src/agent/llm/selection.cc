#include "agent/llm/selection.h"

#include <fmt/format.h>

#include "agent/llm/credentials.h"
#include "agent/llm/provider_table.h"
#include "agent/llm/text_util.h"
#include "util/error.h"

namespace norva::llm {

std::string api_key_env_names(ProviderKind kind) {
  std::string joined;
  for (auto name : provider_info(kind).api_key_env) {
    if (!joined.empty()) joined += " or ";
    joined += name;
  }
  return joined;
}

ProviderKind resolve_provider_kind(const std::optional<std::string>& provider,
                                   const std::optional<std::string>& model) {
  if (provider && !is_blank(*provider)) {
    auto name = trim(*provider);
    if (auto kind = parse_provider_kind(name)) return *kind;
    throw Error(fmt::format("unknown provider: {}", name));
  }
  if (auto value = env_value("NORVA_LLM_PROVIDER"); value && !is_blank(*value)) {
    auto name = trim(*value);
    if (auto kind = parse_provider_kind(name)) return *kind;
    throw Error(fmt::format("unknown NORVA_LLM_PROVIDER: {}", name));
  }
  std::string model_name;
  if (model) {
    model_name = *model;
  } else if (auto value = env_value("NORVA_MODEL")) {
    model_name = *value;
  }
  model_name = ascii_lower(trim(model_name));
  if (!model_name.empty()) {
    for (const auto& info : provider_table()) {
      for (auto prefix : info.model_prefixes) {
        if (model_name.starts_with(prefix)) return info.kind;
      }
    }
  }
  if (auto stored = default_provider_from_auth(); stored && provider_credential(*stored)) return *stored;
  for (const auto& info : provider_table()) {
    if (provider_credential(info.kind)) return info.kind;
  }
  return ProviderKind::OpenAI;
}

ProviderSelection resolve_provider_selection(const std::optional<std::string>& provider,
                                             const std::optional<std::string>& model) {
  ProviderKind kind = resolve_provider_kind(provider, model);
  if (model && !is_blank(*model)) return {kind, std::string(trim(*model))};
  return {kind, default_model_for_provider(kind)};
}

ProviderKind require_provider_credential(const std::optional<std::string>& provider,
                                         const std::optional<std::string>& model) {
  ProviderKind kind = resolve_provider_kind(provider, model);
  if (provider_credential(kind)) return kind;
  switch (kind) {
    case ProviderKind::OpenAI:
      throw Error(
          "missing OpenAI credential \u2014 set OPENAI_API_KEY, save an OpenAI API key in norva, or run `codex "
          "login`.");
    case ProviderKind::Norva: throw Error("sign in before using Norva Agent");
    default:
      throw Error(fmt::format("missing API key for {} \u2014 set {} in your environment or via the CLI before running.",
                              provider_info(kind).display_name, api_key_env_names(kind)));
  }
}

}  // namespace norva::llm
