#include "commands/command_table.h"

#include <fmt/format.h>

namespace norva::commands {

namespace {

constexpr ArgKind S = ArgKind::String;
constexpr ArgKind OS = ArgKind::OptionalString;
constexpr ArgKind OL = ArgKind::OptionalStrings;
constexpr ArgKind B = ArgKind::Boolean;
constexpr ArgKind U = ArgKind::UnsignedInteger;
constexpr Runs Main = Runs::Main;
constexpr Runs Async = Runs::Async;

}  // namespace

const Arguments::Value& Arguments::at(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) throw Error(fmt::format("argument {} was not declared", key));
  return it->second;
}

const std::string& Arguments::string(std::string_view key) const {
  const auto* value = std::get_if<std::string>(&at(key));
  if (value == nullptr) throw Error(fmt::format("argument {} is not a string", key));
  return *value;
}

std::optional<std::string> Arguments::optional_string(std::string_view key) const {
  const Value& value = at(key);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return std::get<std::string>(value);
}

std::optional<std::vector<std::string>> Arguments::optional_strings(std::string_view key) const {
  const Value& value = at(key);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return std::get<std::vector<std::string>>(value);
}

bool Arguments::boolean(std::string_view key) const { return std::get<bool>(at(key)); }

std::uint64_t Arguments::unsigned_integer(std::string_view key) const { return std::get<std::uint64_t>(at(key)); }

void Arguments::set(std::string_view key, Value value) { values_.insert_or_assign(std::string(key), std::move(value)); }

CommandTable CommandTable::standard() {
  CommandTable table;
  table.entries_ = {
      // Agent tasks
      {"agent_task_start", Async, {{"task", S}, {"provider", OS}, {"model", OS}, {"sites", OL}}, {}},
      {"agent_task_reply", Async, {{"taskId", S}, {"message", S}, {"sites", OL}}, {}},
      {"agent_task_cancel", Async, {{"taskId", S}}, {}},
      {"agent_task_delete", Async, {{"taskId", S}}, {}},
      {"agent_task_list", Async, {}, {}},
      {"agent_task_get", Async, {{"taskId", S}}, {}},
      {"agent_task_events", Async, {{"taskId", S}}, {}},
      {"agent_task_notes", Async, {{"taskId", S}}, {}},
      // Artifacts
      {"agent_task_artifacts", Async, {{"taskId", S}}, {}},
      // A preview is read only for its answer: it stops with its request.
      {"agent_task_artifact_preview", Async, {{"taskId", S}, {"path", S}}, {}, true},
      {"agent_task_artifact_reveal", Async, {{"taskId", S}, {"path", S}}, {}},
      {"agent_task_artifact_download", Async, {{"taskId", S}, {"path", S}}, {}},
      {"agent_task_artifact_download_exists",
       Async,
       {{"taskId", S}, {"path", S}, {"downloadPath", S}, {"downloadIdentity", S}},
       {}},
      {"agent_task_artifact_open", Async, {{"taskId", S}, {"path", S}, {"downloadPath", S}, {"downloadIdentity", S}}, {}},
      {"agent_task_artifact_save_as", Async, {{"taskId", S}, {"path", S}}, {}},
      // Models and provider credentials
      {"agent_list_models", Async, {}, {}},
      {"agent_save_api_key", Async, {{"provider", S}, {"apiKey", S}}, {}},
      {"agent_set_default_model", Async, {{"provider", S}, {"model", S}}, {}},
      {"agent_open_codex_login", Async, {}, {}},
      // Browser and application
      {"cdp_status", Async, {}, {}},
      {"cdp_connect", Async, {}, {}},
      {"cdp_refresh", Async, {}, {}},
      {"cdp_disconnect", Async, {}, {}},
      {"cdp_remote_debugging_status", Async, {}, {}},
      {"open_chrome_remote_debugging", Main, {}, {}},
      {"open_chrome_data_access_settings", Main, {}, {}},
      {"open_external", Main, {{"url", S}}, {}},
      {"app_relaunch", Async, {}, {}},
      // Cloud account
      {"auth_session", Async, {}, {}},
      {"auth_sms_send", Async, {{"phone", S}}, {}},
      {"auth_sms_verify", Async, {{"challengeId", S}, {"phone", S}, {"code", S}}, {}},
      {"auth_logout", Async, {}, {}},
      {"auth_google_login", Async, {{"link", B}}, {}},
      {"auth_google_cancel", Main, {}, {}},
      // Settings
      {"config_get", Main, {}, {}},
      {"config_set", Main, {{"key", S}, {"value", S}}, {}},
      {"config_unset", Main, {{"key", S}}, {}},
      {"choose_folder", Async, {{"start", OS}}, {}},
      // Voice input
      {"voice_input_status", Async, {}, {}},
      {"voice_input_local_status", Async, {}, {}},
      {"voice_input_transcribe", Async, {{"audioBase64", S}}, {}},
      // Feishu connector
      {"feishu_status", Async, {{"profile", OS}}, {}},
      {"feishu_accounts", Async, {}, {}},
      {"feishu_connect", Async, {{"profile", OS}, {"newAccount", B}}, {}},
      {"feishu_cancel_connect", Main, {}, {}},
      {"feishu_select_account", Async, {{"profile", S}}, {}},
      {"feishu_account_identity", Async, {{"profile", S}}, {}},
      {"feishu_disconnect_account", Async, {{"profile", S}}, {}},
      {"feishu_list_chats", Async, {{"profile", S}}, {}},
      {"feishu_export_task", Async, {{"taskId", S}, {"profile", S}, {"content", S}}, {}},
      {"feishu_send_task_to_chat", Async, {{"taskId", S}, {"profile", S}, {"content", S}, {"chatId", S}}, {}},
      {"feishu_report_failure",
       Async,
       {{"taskId", S}, {"destination", S}, {"stage", S}, {"durationMs", U}, {"error", S}},
       {}},
  };
  return table;
}

CommandTable CommandTable::application() {
  CommandTable table = standard();
  register_shell_commands(table);
  register_app_commands(table);
  register_task_run_commands(table);
  return table;
}

void CommandTable::bind(std::string_view name, CommandHandler handler) {
  for (auto& entry : entries_) {
    if (entry.name == name) {
      entry.handler = std::move(handler);
      return;
    }
  }
  throw Error(fmt::format("no such command: {}", name));
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace norva::commands
