#include "agent/llm/credentials.h"

#include "agent/llm/auth_store.h"
#include "agent/llm/hosted_endpoint.h"
#include "agent/llm/provider_table.h"
#include "agent/llm/text_util.h"
#include "util/fs.h"
#include "util/json.h"

namespace norva::llm {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kMaxCodexFileBytes = 4u << 20;

std::optional<std::string> usable_key(std::string_view value) {
  auto trimmed = trim(value);
  if (trimmed.size() < kMinKeyBytes) return std::nullopt;
  return std::string(trimmed);
}

// The Codex login file is all-or-nothing: any malformed member makes it unusable.
struct CodexAuthFile {
  std::optional<std::string> openai_api_key;
  std::optional<std::string> access_token;
  std::optional<std::string> account_id;
};

std::optional<CodexAuthFile> parse_codex_auth(std::string_view text) {
  nlohmann::json document;
  try {
    document = json::parse_strict(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!document.is_object()) return std::nullopt;
  CodexAuthFile file;
  if (auto it = document.find("OPENAI_API_KEY"); it != document.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    file.openai_api_key = it->get<std::string>();
  }
  if (auto it = document.find("tokens"); it != document.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    auto token = it->find("access_token");
    if (token == it->end() || !token->is_string()) return std::nullopt;
    file.access_token = token->get<std::string>();
    if (auto account = it->find("account_id"); account != it->end() && !account->is_null()) {
      if (!account->is_string()) return std::nullopt;
      file.account_id = account->get<std::string>();
    }
  }
  return file;
}

}  // namespace

std::optional<std::string> provider_api_key(ProviderKind kind) {
  const auto& info = provider_info(kind);
  for (auto name : info.api_key_env) {
    if (auto value = env_value(name)) {
      if (auto key = usable_key(*value)) return key;
    }
  }
  const std::string provider_id(info.provider_id);
  for (const auto& [path, members] : load_auth_files()) {
    auto it = members.find(provider_id);
    if (it == members.end() || !it->second.is_object()) continue;
    auto key = it->second.find("api_key");
    if (key == it->second.end() || !key->is_string()) continue;
    if (auto usable = usable_key(key->get<std::string>())) return usable;
  }
  return std::nullopt;
}

std::optional<stdfs::path> codex_auth_path() {
  if (auto value = env_value("NORVA_CODEX_AUTH_PATH"); value && !is_blank(*value)) {
    return stdfs::path(std::string(trim(*value)));
  }
  if (auto home = user_home_dir()) return *home / ".codex" / "auth.json";
  return std::nullopt;
}

std::optional<ProviderCredential> load_codex_auth() {
  auto path = codex_auth_path();
  if (!path) return std::nullopt;
  std::optional<std::string> text;
  try {
    text = fs::read_file_if_exists(*path, kMaxCodexFileBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  auto file = parse_codex_auth(*text);
  if (!file) return std::nullopt;
  if (file->openai_api_key) {
    if (auto key = usable_key(*file->openai_api_key)) return ApiKeyCredential{*key};
  }
  if (file->access_token && file->account_id) {
    auto token = usable_key(*file->access_token);
    auto account = trim(*file->account_id);
    if (token && !account.empty()) return CodexOAuthCredential{*token, std::string(account)};
  }
  return std::nullopt;
}

std::optional<ProviderCredential> openai_credential() {
  if (auto key = provider_api_key(ProviderKind::OpenAI)) return ApiKeyCredential{*key};
  return load_codex_auth();
}

std::optional<ProviderCredential> provider_credential(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::OpenAI: return openai_credential();
    case ProviderKind::Norva:
      if (auto endpoint = try_hosted_endpoint()) return ApiKeyCredential{endpoint->bearer_token};
      return std::nullopt;
    default:
      if (auto key = provider_api_key(kind)) return ApiKeyCredential{*key};
      return std::nullopt;
  }
}

CredentialStatus credential_status(ProviderKind kind) {
  auto credential = provider_credential(kind);
  if (!credential) return CredentialStatus::Missing;
  return std::holds_alternative<ApiKeyCredential>(*credential) ? CredentialStatus::ApiKey
                                                              : CredentialStatus::CodexOAuth;
}

std::optional<ProviderKind> default_provider_from_auth() {
  for (const auto& [path, members] : load_auth_files()) {
    auto it = members.find("defaults");
    if (it == members.end() || !it->second.is_object()) continue;
    auto provider = it->second.find("provider");
    if (provider == it->second.end() || !provider->is_string()) continue;
    if (auto kind = parse_provider_kind(provider->get<std::string>())) return kind;
  }
  return std::nullopt;
}

std::string default_model_for_provider(ProviderKind kind) {
  const auto& info = provider_info(kind);
  const std::string key = std::string(info.provider_id) + "_model";
  for (const auto& [path, members] : load_auth_files()) {
    auto it = members.find("defaults");
    if (it == members.end() || !it->second.is_object()) continue;
    auto model = it->second.find(key);
    if (model == it->second.end() || !model->is_string()) continue;
    auto trimmed = trim(model->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(info.default_model);
}

}  // namespace norva::llm
