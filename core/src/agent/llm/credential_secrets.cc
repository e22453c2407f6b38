#include "agent/llm/credential_secrets.h"

#include "agent/llm/auth_store.h"
#include "agent/llm/credentials.h"
#include "agent/llm/provider_table.h"
#include "agent/llm/text_util.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/secrets.h"

namespace norva::llm {
namespace {

constexpr std::size_t kMaxCredentialFileBytes = 4u << 20;

std::vector<std::string> values_in_file(const std::filesystem::path& path) {
  const auto text = fs::read_file_if_exists(path, kMaxCredentialFileBytes);
  if (!text) return {};
  return secrets::secret_values_in(json::parse_strict(*text, {.refuse_duplicate_keys = false}));
}

std::vector<std::string> credential_values() {
  std::vector<std::string> values;
  for (const auto& info : provider_table()) {
    for (auto name : info.api_key_env) {
      if (auto value = env_value(name)) values.push_back(std::move(*value));
    }
  }
  for (const auto& path : {auth_file_path(), codex_auth_path()}) {
    if (!path) continue;
    try {
      for (auto& value : values_in_file(*path)) values.push_back(std::move(value));
    } catch (const std::exception&) {
      // An unreadable file holds nothing a tool could be given.
    }
  }
  return values;
}

std::vector<secrets::ProtectedPath> credential_files() {
  std::vector<secrets::ProtectedPath> paths;
  if (const auto auth = auth_file_path()) {
    paths.push_back({*auth, secrets::Protection::CredentialFile});
    paths.push_back({auth_file_lock_path(*auth), secrets::Protection::CredentialFile});
  }
  if (const auto codex = codex_auth_path()) {
    paths.push_back({*codex, secrets::Protection::CredentialFile});
    paths.push_back({auth_file_lock_path(*codex), secrets::Protection::CredentialFile});
  }
  return paths;
}

}  // namespace

void install_credential_secrets() {
  secrets::add_value_source("llm.credentials", credential_values);
  secrets::add_path_source("llm.credentials", credential_files);
}

}  // namespace norva::llm
