#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/llm/pricing.h"
#include "agent/llm/provider_kind.h"

namespace norva::llm {

// One model the user can pick.
struct ModelCatalogEntry {
  std::string id;
  std::optional<std::string> display_name;
  // "pi-ai" / "fallback" for built-in entries, "compiled-default" for a
  // provider's default model added by the program.
  std::optional<std::string> source;
  bool recommended = false;
  std::optional<ModelPricing> pricing;
  // Output tokens a thinking model may spend on its reasoning before the
  // visible answer ("reasoning_tokens"); absent for a model that does not think.
  std::optional<std::uint32_t> reasoning_tokens;

  bool operator==(const ModelCatalogEntry&) const = default;

  // Throws Error naming "struct ModelCatalogEntry".
  static ModelCatalogEntry from_json(const nlohmann::json& value);
};

// The catalogue document: model lists keyed by catalogue key, document order.
struct ModelCatalogFile {
  std::map<std::string, std::vector<ModelCatalogEntry>, std::less<>> providers;

  // Parses the document text (one JSON value, no key given twice in any
  // object). Throws Error naming "struct ModelCatalogFile" or the failing
  // record.
  static ModelCatalogFile parse(std::string_view text);
};

// The built-in catalogue document text.
std::string_view builtin_model_catalog_json();

// The ordered model list of one provider kind (never empty). The kind's
// default model is put first when the document does not list it.
std::vector<ModelCatalogEntry> model_catalog(ProviderKind kind);

// The prices that apply to (kind, model), the provider's override applied;
// none when the model (trimmed, case-sensitive) is not in the kind's list or
// has no prices.
std::optional<ModelPricing> lookup_model_pricing(ProviderKind kind, std::string_view model);

// Reasoning room of a thinking model the catalogue does not list, or lists
// without a figure, when its request switches thinking on.
inline constexpr std::uint32_t kDefaultReasoningRoom = 16000;

// The catalogue's reasoning figure of (kind, model), the model trimmed and
// compared case-sensitively; none when the model is not listed or has none.
std::optional<std::uint32_t> lookup_reasoning_tokens(ProviderKind kind, std::string_view model);

// The key under which a kind's model list is stored ("qwen" for both Qwen kinds).
std::string_view catalogue_key(ProviderKind kind);
// The default entry of a kind: its default model, named by its display name.
ModelCatalogEntry compiled_default_entry(ProviderKind kind);
// The label of an entry: its display name, trimmed, when not blank; else its id.
std::string optional_or_default_str(const ModelCatalogEntry& entry);

// The override stored under the kind's provider id, else the pricing itself.
ModelPricing pricing_for_provider(const ModelPricing& pricing, ProviderKind kind);

}  // namespace norva::llm
