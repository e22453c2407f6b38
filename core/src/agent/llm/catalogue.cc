#include "agent/llm/catalogue.h"

#include <limits>
#include <mutex>

#include "agent/llm/provider_table.h"
#include "agent/llm/record_reader.h"
#include "agent/llm/text_util.h"
#include "util/error.h"
#include "util/json.h"

namespace norva::llm {

namespace {

constexpr std::string_view kEntryRecord = "struct ModelCatalogEntry";
constexpr std::string_view kFileRecord = "struct ModelCatalogFile";

// Parsed once per process; a document that does not parse leaves no
// catalogue (every kind then lists only its default model, unpriced).
const std::optional<ModelCatalogFile>& loaded_catalogue() {
  static const std::optional<ModelCatalogFile> catalogue = []() -> std::optional<ModelCatalogFile> {
    try {
      return ModelCatalogFile::parse(builtin_model_catalog_json());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }();
  return catalogue;
}

}  // namespace

ModelCatalogEntry ModelCatalogEntry::from_json(const nlohmann::json& value) {
  using namespace record;
  require_object(value, kEntryRecord);
  ModelCatalogEntry entry;
  entry.id = as_string(required(value, kEntryRecord, "id"), kEntryRecord, "id");
  if (const auto* name = optional(value, "display_name")) entry.display_name = as_string(*name, kEntryRecord, "display_name");
  if (const auto* source = optional(value, "source")) entry.source = as_string(*source, kEntryRecord, "source");
  if (auto it = value.find("recommended"); it != value.end()) {
    entry.recommended = as_bool(*it, kEntryRecord, "recommended");
  }
  if (const auto* pricing = optional(value, "pricing")) entry.pricing = ModelPricing::from_json(*pricing);
  if (const auto* room = optional(value, "reasoning_tokens")) {
    const std::uint64_t tokens = as_u64(*room, kEntryRecord, "reasoning_tokens");
    if (tokens > std::numeric_limits<std::uint32_t>::max()) fail_type(*room, kEntryRecord, "reasoning_tokens", "u32");
    entry.reasoning_tokens = static_cast<std::uint32_t>(tokens);
  }
  return entry;
}

ModelCatalogFile ModelCatalogFile::parse(std::string_view text) {
  using namespace record;
  nlohmann::json document = json::parse_strict(text);
  require_object(document, kFileRecord);
  const auto& providers = required(document, kFileRecord, "providers");
  if (!providers.is_object()) fail_type(providers, kFileRecord, "providers", "a map");
  ModelCatalogFile file;
  for (const auto& [key, list] : providers.items()) {
    if (!list.is_array()) fail_type(list, kFileRecord, "providers", "a sequence");
    std::vector<ModelCatalogEntry> entries;
    for (const auto& entry : list) entries.push_back(ModelCatalogEntry::from_json(entry));
    file.providers[key] = std::move(entries);
  }
  return file;
}

std::string_view catalogue_key(ProviderKind kind) {
  return kind == ProviderKind::QwenIntl ? std::string_view("qwen") : provider_info(kind).provider_id;
}

ModelCatalogEntry compiled_default_entry(ProviderKind kind) {
  const auto& info = provider_info(kind);
  ModelCatalogEntry entry;
  entry.id = std::string(info.default_model);
  entry.display_name = std::string(info.display_name);
  entry.source = "compiled-default";
  entry.recommended = true;
  return entry;
}

ModelPricing pricing_for_provider(const ModelPricing& pricing, ProviderKind kind) {
  auto it = pricing.overrides.find(std::string(provider_info(kind).provider_id));
  return it != pricing.overrides.end() ? it->second : pricing;
}

std::string optional_or_default_str(const ModelCatalogEntry& entry) {
  if (entry.display_name && !is_blank(*entry.display_name)) return std::string(trim(*entry.display_name));
  return entry.id;
}

std::vector<ModelCatalogEntry> model_catalog(ProviderKind kind) {
  std::vector<ModelCatalogEntry> entries;
  const auto& catalogue = loaded_catalogue();
  if (catalogue) {
    if (auto it = catalogue->providers.find(catalogue_key(kind)); it != catalogue->providers.end()) {
      for (const auto& entry : it->second) {
        if (!is_blank(entry.id)) entries.push_back(entry);
      }
    }
  }
  const auto default_model = provider_info(kind).default_model;
  bool has_default = false;
  for (const auto& entry : entries) has_default = has_default || entry.id == default_model;
  if (!has_default) entries.insert(entries.begin(), compiled_default_entry(kind));
  return entries;
}

std::optional<std::uint32_t> lookup_reasoning_tokens(ProviderKind kind, std::string_view model) {
  const std::string_view wanted = trim(model);
  if (wanted.empty()) return std::nullopt;
  for (const auto& entry : model_catalog(kind)) {
    if (entry.id == wanted) return entry.reasoning_tokens;
  }
  return std::nullopt;
}

std::optional<ModelPricing> lookup_model_pricing(ProviderKind kind, std::string_view model) {
  const std::string_view wanted = trim(model);
  if (wanted.empty()) return std::nullopt;
  for (const auto& entry : model_catalog(kind)) {
    if (entry.id != wanted) continue;
    if (!entry.pricing) return std::nullopt;
    return pricing_for_provider(*entry.pricing, kind);
  }
  return std::nullopt;
}

}  // namespace norva::llm
