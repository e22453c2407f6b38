#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "agent/llm/provider_kind.h"

namespace norva::llm {

// An API key, or the hosted provider's bearer credential.
struct ApiKeyCredential {
  std::string key;
  bool operator==(const ApiKeyCredential&) const = default;
};
// The tokens of a Codex sign-in with a ChatGPT account (OpenAI only).
struct CodexOAuthCredential {
  std::string access_token;
  std::string account_id;
  bool operator==(const CodexOAuthCredential&) const = default;
};
using ProviderCredential = std::variant<ApiKeyCredential, CodexOAuthCredential>;

enum class CredentialStatus { ApiKey, CodexOAuth, Missing };

// Keys shorter than this (after trimming) count as absent everywhere.
inline constexpr std::size_t kMinKeyBytes = 8;

// The provider's key: its environment variables in order, then auth.json.
std::optional<std::string> provider_api_key(ProviderKind kind);

// The Codex client's login file: NORVA_CODEX_AUTH_PATH (trimmed, taken as
// written) when set and not blank, else <home>/.codex/auth.json.
std::optional<std::filesystem::path> codex_auth_path();
// The credential stored by the Codex client, if its login file is usable.
std::optional<ProviderCredential> load_codex_auth();

// OpenAI: an API key from the environment or auth.json, else the Codex login.
std::optional<ProviderCredential> openai_credential();
std::optional<ProviderCredential> provider_credential(ProviderKind kind);
CredentialStatus credential_status(ProviderKind kind);

// The stored default provider (auth.json defaults.provider), no credential needed.
std::optional<ProviderKind> default_provider_from_auth();
// The stored default model of the provider (defaults.<id>_model), else the
// table's default model.
std::string default_model_for_provider(ProviderKind kind);

}  // namespace norva::llm
