#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// What a site binds for its browser scripts and local overrides: the domain
// its scripts keep to, the result contract of each tool an override may
// replace, and how the browser-script tool states those contracts. A site
// that binds none takes no local overrides and runs no browser scripts.
namespace norva::sites::browser_script {

struct OverrideContract {
  // Recorded with an override; a change of either retires what was validated
  // before it.
  std::uint32_t contract_version = 1;
  std::uint32_t impl_revision = 0;
  // Throws the first violation by an object result that says ok:true. With
  // `activation`, result lists must also be non-empty.
  std::function<void(const nlohmann::json& input, const nlohmann::json& result, bool activation)> check;
  // Where present, completes a built-in tool's output before it is held to
  // the contract (a field the built-in form leaves implicit).
  std::function<void(const nlohmann::json& input, nlohmann::json& output)> complete_builtin;
};

struct SiteOverrides {
  // An https URL is the site's when its host is this domain or lies below it.
  std::string page_domain;
  // The browser-script tool's sentence on the contracts.
  std::string contract_sentence;
  std::map<std::string, OverrideContract, std::less<>> contracts;
};

// Binding again replaces the earlier binding; a caller holding it keeps its copy.
void bind_site_overrides(std::string_view site, SiteOverrides overrides);
// What the site bound; nullptr for a site that bound nothing.
std::shared_ptr<const SiteOverrides> site_overrides(std::string_view site);
// The contract of a site's tool; nullptr when an override may not replace it.
std::shared_ptr<const OverrideContract> override_contract(std::string_view site, std::string_view tool);

}  // namespace norva::sites::browser_script
