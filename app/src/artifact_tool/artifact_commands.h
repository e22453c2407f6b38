#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "tasks/task_snapshot.h"

// The artifact commands' work on a fetched task: what the command handlers
// run once the task is found. Each lists the task afresh and accepts only a
// listed path. Failures are thrown as Error with the front end's message.
namespace norva::artifact_tool {

// agent_task_artifacts: the records as a JSON array.
nlohmann::ordered_json task_artifacts_reply(const tasks::AgentTaskSnapshot& task);

// agent_task_artifact_preview: the bytes for the preview panel. A preview of
// a file of the task that is being read already shares that reading, so two
// windows previewing one file both get it; the stop ends the call, and the
// reading of a workbook once no call waits for it.
std::string task_artifact_preview(const tasks::AgentTaskSnapshot& task, const std::string& path,
                                  std::stop_token stop);

// Called on the reading's thread as a preview's reading begins, with the
// reading's own stop; tests hold a reading there to join or leave it.
void set_preview_reading_hook_for_testing(std::function<void(std::stop_token)> hook);

// agent_task_artifact_reveal: shows the artifact in the file manager.
void task_artifact_reveal(const tasks::AgentTaskSnapshot& task, const std::string& path);

// agent_task_artifact_download: {name, path, identity} of the new copy in
// `downloads` (nullopt: the Downloads folder is unknown).
nlohmann::ordered_json task_artifact_download(const tasks::AgentTaskSnapshot& task, const std::string& path,
                                              const std::optional<std::filesystem::path>& downloads);

// agent_task_artifact_download_exists / agent_task_artifact_open: whether
// the copy made earlier is still there; open also reveals it.
bool task_artifact_download_exists(const tasks::AgentTaskSnapshot& task, const std::string& path,
                                   const std::string& download_path, const std::string& download_identity,
                                   const std::optional<std::filesystem::path>& downloads);
bool task_artifact_open(const tasks::AgentTaskSnapshot& task, const std::string& path,
                        const std::string& download_path, const std::string& download_identity,
                        const std::optional<std::filesystem::path>& downloads);

// agent_task_artifact_save_as: the chosen destination, or nothing when the
// user cancelled the dialog.
std::optional<std::string> task_artifact_save_as(const tasks::AgentTaskSnapshot& task, const std::string& path);

}  // namespace norva::artifact_tool
