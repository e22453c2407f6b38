#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_table.h"

// The model picker's commands: every provider with its models and credential
// state, saving a key, choosing the default provider and model.
namespace norva::commands {

// NORVA_MODEL trimmed, when not blank.
std::optional<std::string> env_model_override();
// NORVA_LLM_PROVIDER or NORVA_MODEL holds a value that is not blank.
bool llm_env_override_present();

// The ModelListEntry objects, provider by provider in table order.
nlohmann::json list_models();

// Binds agent_list_models, agent_save_api_key and agent_set_default_model.
void register_model_commands(CommandTable& table);

}  // namespace norva::commands
