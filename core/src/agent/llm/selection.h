#pragma once

#include <optional>
#include <string>
#include <utility>

#include "agent/llm/provider_kind.h"

namespace norva::llm {

// Which provider a task uses. The first rule that applies decides: the
// provider argument; NORVA_LLM_PROVIDER; the model name's prefix (the model
// argument when given, else NORVA_MODEL); the stored default provider when it
// has a credential; the first provider with a credential; OpenAI.
// Throws Error "unknown provider: X" / "unknown NORVA_LLM_PROVIDER: X".
ProviderKind resolve_provider_kind(const std::optional<std::string>& provider,
                                   const std::optional<std::string>& model);

struct ProviderSelection {
  ProviderKind kind;
  std::string model;
  bool operator==(const ProviderSelection&) const = default;
};

// The kind as above, and the model argument (trimmed) when not blank, else the
// provider's default model.
ProviderSelection resolve_provider_selection(const std::optional<std::string>& provider,
                                             const std::optional<std::string>& model);
inline ProviderSelection resolve_provider_and_model(const std::optional<std::string>& provider,
                                                    const std::optional<std::string>& model) {
  return resolve_provider_selection(provider, model);
}

// The kind, when a credential for it exists; otherwise throws Error with the
// text that tells the user what to set.
ProviderKind require_provider_credential(const std::optional<std::string>& provider,
                                         const std::optional<std::string>& model);
inline ProviderKind check_provider_credentials(const std::optional<std::string>& provider,
                                               const std::optional<std::string>& model) {
  return require_provider_credential(provider, model);
}

// The API-key variable names of a provider joined with " or ".
std::string api_key_env_names(ProviderKind kind);

}  // namespace norva::llm
