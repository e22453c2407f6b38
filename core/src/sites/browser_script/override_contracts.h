#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/tool_context.h"
#include "agent/tools/tool_result.h"
#include "sites/browser_script/override_store.h"

// The result contracts an override must meet, and the marking of its results.
namespace norva::sites::browser_script {

// The record of an active override as tool results show it: site, tool, the
// script's path, versions, stamps, status and "active".
nlohmann::json override_summary_json(const ActiveOverride& record, const std::filesystem::path& script_path);

// Throws the first violation of the (site, tool) contract by `result`. With
// `activation`, result lists must also be non-empty.
void check_override_contract(std::string_view site, std::string_view tool, const nlohmann::json& input,
                             const nlohmann::json& result, bool activation);

// Whether the built-in tool's output passes the contract (run-time strictness).
bool builtin_result_satisfies_contract(std::string_view site, std::string_view tool, const nlohmann::json& input,
                                       const agent::ToolResult& output);

// Records the result's note ids, saves it as a run artifact and adds the
// `_norva_local_override` block; the call's tool result.
agent::ToolResult mark_override_result(const agent::ToolContext& context, nlohmann::json result,
                                       const ActiveOverride& record, const std::filesystem::path& script_path,
                                       const std::optional<std::string>& canary_failure);

// Element checks, for the sites' contracts and their callers' messages.
// A JSON string member whose trimmed text is not empty.
bool non_empty_string(const nlohmann::json& object, std::string_view key);
// Its trimmed text; empty for any other value.
std::string trimmed_string(const nlohmann::json& object, std::string_view key);
void require_string_field(const nlohmann::json& object, std::string_view field, const std::string& path);
// The array member; nullptr for any other value.
const nlohmann::json* array_member(const nlohmann::json& object, std::string_view key);
// The result's array member; throws "override result requires array field '<key>'".
const nlohmann::json& require_array(const nlohmann::json& result, std::string_view key);
void require_non_empty_at_activation(const nlohmann::json& list, std::string_view key, bool activation);
void check_input_echo(const nlohmann::json& input, const nlohmann::json& result, std::string_view key);
void check_note_entry(const nlohmann::json& value, const std::string& path);
void check_note_card(const nlohmann::json& value, const std::string& path);
void require_any_string(const nlohmann::json& object, const std::vector<std::string>& keys, const std::string& path);
std::vector<std::string> collect_note_ids(const nlohmann::json& notes);

}  // namespace norva::sites::browser_script
