#include "commands/command_table.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "artifact_tool/artifact_commands.h"
#include "artifact_tool/artifact_save.h"
#include "commands/account_commands.h"
#include "commands/browser_commands.h"
#include "commands/codex_login.h"
#include "commands/model_commands.h"
#include "commands/open_commands.h"
#include "commands/settings.h"
#include "commands/task_reads.h"
#include "platform/home.h"
#include "timeline/task_timeline.h"
#include "util/coded.h"
#include "util/config.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/unicode.h"

namespace norva::commands {

namespace {

CommandReply list_tasks(CommandContext& call) { return CommandReply::json_text(call.app.registry().list_json()); }

tasks::AgentTaskSnapshot fetch_task(CommandContext& call) {
  const std::string task_id = call.args.string("taskId");
  auto task = call.app.registry().get(task_id);
  if (!task) throw Error(fmt::format("unknown task: {}", task_id));
  return std::move(*task);
}

CommandReply get_task(CommandContext& call) { return CommandReply::json_text(fetch_task(call).summary_json()); }

CommandReply task_events(CommandContext& call) {
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const auto& event : timeline::timeline_from_events(fetch_task(call))) events.push_back(event.to_json());
  return CommandReply::json(std::move(events));
}

CommandReply notes_of_task(CommandContext& call) { return CommandReply::json(task_notes(fetch_task(call))); }

CommandReply config_get(CommandContext&) { return CommandReply::json(config_view()); }

// A runs folder typed in the settings is made as it is saved: one that
// cannot be made (or written in) is refused there, with a code the window
// words, rather than saved and then refused at the next send.
void check_output_folder(const std::filesystem::path& folder) {
  std::string cause;
  try {
    fs::create_folders(folder);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) cause = std::strerror(errno);
  } catch (const std::filesystem::filesystem_error& e) {
    cause = e.code().message();
  }
  if (cause.empty()) return;
  const std::string path = unicode::to_valid_utf8(folder.string());
  Coded refusal{"settings.output_dir_unmakeable", {{"path", path}, {"cause", cause}}};
  nlohmann::ordered_json reply = refusal.to_json();
  reply["detail"] = fmt::format("cannot make the output folder {}: {}", path, cause);
  throw Error(json::dump_lossy(reply));
}

CommandReply config_set(CommandContext& call) {
  const std::string key = call.args.string("key");
  const std::string value = call.args.string("value");
  if (const auto folder = runs_dir_of_setting(key, value)) check_output_folder(*folder);
  config_set_value(key, value);
  return CommandReply::null();
}

CommandReply config_unset(CommandContext& call) {
  config_unset_value(call.args.string("key"));
  return CommandReply::null();
}

CommandReply task_artifacts(CommandContext& call) {
  return CommandReply::json(artifact_tool::task_artifacts_reply(fetch_task(call)));
}

CommandReply artifact_preview(CommandContext& call) {
  const auto task = fetch_task(call);
  return CommandReply::bytes("application/octet-stream",
                             artifact_tool::task_artifact_preview(task, call.args.string("path"), call.stop));
}

CommandReply artifact_reveal(CommandContext& call) {
  const auto task = fetch_task(call);
  artifact_tool::task_artifact_reveal(task, call.args.string("path"));
  return CommandReply::null();
}

CommandReply artifact_download(CommandContext& call) {
  const auto task = fetch_task(call);
  return CommandReply::json(
      artifact_tool::task_artifact_download(task, call.args.string("path"), platform::downloads_dir()));
}

CommandReply artifact_download_exists(CommandContext& call) {
  const auto task = fetch_task(call);
  return CommandReply::json(nlohmann::json(artifact_tool::task_artifact_download_exists(
      task, call.args.string("path"), call.args.string("downloadPath"), call.args.string("downloadIdentity"),
      platform::downloads_dir())));
}

CommandReply artifact_open(CommandContext& call) {
  const auto task = fetch_task(call);
  return CommandReply::json(nlohmann::json(artifact_tool::task_artifact_open(
      task, call.args.string("path"), call.args.string("downloadPath"), call.args.string("downloadIdentity"),
      platform::downloads_dir())));
}

CommandReply artifact_save_as(CommandContext& call) {
  const auto task = fetch_task(call);
  const auto destination = artifact_tool::task_artifact_save_as(task, call.args.string("path"));
  return destination ? CommandReply::json(nlohmann::json(*destination)) : CommandReply::null();
}

// The desktop's folder dialog, for a setting that names a folder: the
// chosen folder, or null when the user cancelled.
CommandReply choose_folder(CommandContext& call) {
  const auto chosen = artifact_tool::choose_folder(call.args.optional_string("start").value_or(""));
  return chosen ? CommandReply::json(nlohmann::json(unicode::to_valid_utf8(chosen->string()))) : CommandReply::null();
}

}  // namespace

// Binds the read, settings, model, browser, artifact and account commands.
// The connectors (dictation, Feishu) stand on the commands; their handlers
// are bound at start-up beside these (app.cc).
void register_app_commands(CommandTable& table) {
  table.bind("agent_task_list", list_tasks);
  table.bind("agent_task_get", get_task);
  table.bind("agent_task_events", task_events);
  table.bind("agent_task_notes", notes_of_task);
  register_browser_commands(table);
  register_open_commands(table);
  register_model_commands(table);
  register_codex_login_command(table);
  register_account_commands(table);
  table.bind("config_get", config_get);
  table.bind("config_set", config_set);
  table.bind("config_unset", config_unset);
  table.bind("choose_folder", choose_folder);
  table.bind("agent_task_artifacts", task_artifacts);
  table.bind("agent_task_artifact_preview", artifact_preview);
  table.bind("agent_task_artifact_reveal", artifact_reveal);
  table.bind("agent_task_artifact_download", artifact_download);
  table.bind("agent_task_artifact_download_exists", artifact_download_exists);
  table.bind("agent_task_artifact_open", artifact_open);
  table.bind("agent_task_artifact_save_as", artifact_save_as);
}

}  // namespace norva::commands
