#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/llm/provider_kind.h"

namespace norva::llm {

// One row of the built-in provider table.
struct ProviderInfo {
  ProviderKind kind;
  std::string_view provider_id;   // names the provider in auth.json, labels and the catalogue
  std::string_view kind_name;     // "Anthropic", "QwenIntl", ...
  std::string_view display_name;  // "Qwen International", ...
  std::string_view default_model;
  std::vector<std::string_view> api_key_env;     // lookup order
  std::vector<std::string_view> model_prefixes;  // lower case
  // Environment variable that points the row's base URL elsewhere (tests,
  // proxies); empty for rows without a base URL.
  std::string_view base_url_env;
  std::string_view default_base_url;  // empty: no OpenAI-compatible endpoint
};

// All rows, in table order (the order of ProviderKind).
const std::vector<ProviderInfo>& provider_table();
const ProviderInfo& provider_info(ProviderKind kind);

// The row's base URL: its environment override when set and not blank, else
// the vendor's public address; none for rows without an OpenAI-compatible
// endpoint (Norva, Anthropic).
std::optional<std::string> provider_base_url(ProviderKind kind);

// Compares after turning ASCII capitals into small letters; not trimmed.
std::optional<ProviderKind> parse_provider_kind(std::string_view name);

}  // namespace norva::llm
