#include "commands/model_commands.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/llm/auth_store.h"
#include "agent/llm/catalogue.h"
#include "agent/llm/credentials.h"
#include "agent/llm/provider_table.h"
#include "agent/llm/selection.h"
#include "cloud/sms.h"
#include "cloud/store.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::commands {

namespace {

using llm::ProviderKind;

std::optional<std::string> trimmed_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(unicode::trim_white_space(unicode::to_valid_utf8(value)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<ProviderKind> resolved_default_kind() {
  try {
    return llm::resolve_provider_and_model(std::nullopt, std::nullopt).kind;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The provider whose selected model is the default one. Without a configured
// cloud service the hosted provider is not offered, and the own-key rules
// apply as if signed in.
std::optional<ProviderKind> default_provider(bool cloud, bool logged_in) {
  if (cloud && !logged_in) return ProviderKind::Norva;
  if (llm_env_override_present()) {
    if (auto kind = resolved_default_kind()) return kind;
    return llm::default_provider_from_auth();
  }
  if (cloud && cloud::hosted_llm_selected()) return ProviderKind::Norva;
  if (auto kind = llm::default_provider_from_auth()) return kind;
  return resolved_default_kind();
}

ProviderKind known_provider(const std::string& argument) {
  const auto kind = llm::parse_provider_kind(unicode::trim_white_space(argument));
  if (!kind) throw Error(fmt::format("unknown provider: {}", argument));
  return *kind;
}

CommandReply agent_list_models(CommandContext&) { return CommandReply::json(list_models()); }

CommandReply agent_save_api_key(CommandContext& call) {
  const ProviderKind kind = known_provider(call.args.string("provider"));
  if (kind == ProviderKind::Norva) throw Error("norva agent uses your signed-in account, not an API key");
  llm::save_provider_api_key(kind, unicode::trim_white_space(call.args.string("apiKey")));
  return CommandReply::null();
}

CommandReply agent_set_default_model(CommandContext& call) {
  const ProviderKind kind = known_provider(call.args.string("provider"));
  if (kind == ProviderKind::Norva) {
    cloud::set_hosted_llm_selected(true);
    return CommandReply::null();
  }
  cloud::set_hosted_llm_selected(false);
  llm::save_default_model(kind, unicode::trim_white_space(call.args.string("model")));
  return CommandReply::null();
}

}  // namespace

std::optional<std::string> env_model_override() { return trimmed_env("NORVA_MODEL"); }

bool llm_env_override_present() {
  return trimmed_env("NORVA_LLM_PROVIDER").has_value() || trimmed_env("NORVA_MODEL").has_value();
}

nlohmann::json list_models() {
  const bool cloud = cloud::cloud_service_configured();
  if (cloud) cloud::apply_hosted_llm_default();
  const bool logged_in = cloud && cloud::CloudAccount::load().logged_in;
  const std::optional<ProviderKind> default_kind = default_provider(cloud, logged_in);
  const std::optional<std::string> model_override = env_model_override();

  nlohmann::json entries = nlohmann::json::array();
  for (const llm::ProviderInfo& info : llm::provider_table()) {
    const ProviderKind kind = info.kind;
    const bool hosted = kind == ProviderKind::Norva;
    const llm::CredentialStatus status = llm::credential_status(kind);
    const bool has_credential = status != llm::CredentialStatus::Missing;
    if (hosted && (!cloud || (logged_in && !has_credential))) continue;

    nlohmann::json credential_kind = nullptr;
    if (status == llm::CredentialStatus::CodexOAuth) credential_kind = "codex_oauth";
    if (status == llm::CredentialStatus::ApiKey) credential_kind = "api_key";
    nlohmann::json preview = nullptr;
    if (status == llm::CredentialStatus::ApiKey && !hosted) {
      if (const auto key = llm::provider_api_key(kind)) {
        preview = std::string(unicode::truncate_chars(*key, 8)) + "\u2026";
      }
    }

    std::string selected;
    if (hosted) {
      selected = std::string(info.default_model);
    } else if (default_kind == kind && model_override) {
      selected = *model_override;
    } else {
      selected = llm::default_model_for_provider(kind);
    }

    std::vector<llm::ModelCatalogEntry> models = llm::model_catalog(kind);
    if (hosted) {
      std::erase_if(models, [&](const llm::ModelCatalogEntry& m) { return m.id != info.default_model; });
    }
    const bool listed = std::any_of(models.begin(), models.end(), [&](const auto& m) { return m.id == selected; });
    if (!unicode::trim_white_space(selected).empty() && !listed) {
      models.insert(models.begin(), llm::ModelCatalogEntry{selected, selected, "saved-default", false, std::nullopt});
    }

    const bool has_key = has_credential || (hosted && !logged_in);
    for (const llm::ModelCatalogEntry& model : models) {
      const std::string id(unicode::trim_white_space(model.id));
      if (id.empty()) continue;
      std::string display = model.display_name ? std::string(unicode::trim_white_space(*model.display_name)) : "";
      if (display.empty()) display = model.id;
      // Keys in alphabetical order: nlohmann::json keeps its members sorted.
      entries.push_back(nlohmann::json{
          {"credential_kind", credential_kind},
          {"credential_preview", preview},
          {"default_model", id},
          {"display_name", display},
          {"has_key", has_key},
          {"is_default", default_kind == kind && id == selected},
          {"model_id", id},
          {"provider", std::string(info.provider_id)},
          {"provider_display_name", std::string(info.display_name)},
          {"recommended", model.recommended},
          {"selected_model", selected},
          {"source", model.source ? nlohmann::json(*model.source) : nlohmann::json(nullptr)},
      });
    }
  }
  return entries;
}

void register_model_commands(CommandTable& table) {
  table.bind("agent_list_models", agent_list_models);
  table.bind("agent_save_api_key", agent_save_api_key);
  table.bind("agent_set_default_model", agent_set_default_model);
}

}  // namespace norva::commands
