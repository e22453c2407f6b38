#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app_handle.h"
#include "tasks/task_snapshot.h"

// Exporting a task's answer as a Feishu document: note citations become links
// to the notes' pages, the Markdown goes to a short-lived file in a private
// folder of its own under the application data folder, and the client
// creates the document from it there.
namespace norva::feishu {

inline constexpr std::chrono::seconds kFeishuCliTimeLimit{60};
inline constexpr std::string_view kExportFilePrefix = ".norva-feishu-export-";

struct FeishuExportResult {
  std::string document_id;
  std::string url;
  std::string title;

  nlohmann::ordered_json to_json() const;
};

// The task text trimmed, cut to 79 characters and "…" when it has more than 80.
std::string feishu_task_title(std::string_view text);

// The content with each cited note ("[..](note:ID)" or "[..](#note:ID)") of
// the task's runs turned into a link to the note's page, labelled by its
// title (else its id). A note takes part when its url holds "xsec_token=" and
// is an http(s) URL; the link carries the URL as the parser writes it, with
// "(" and ")" escaped so that the link can't end early. A link once written is
// never rewritten. Never fails.
std::string build_export_markdown(const tasks::AgentTaskSnapshot& task, const std::string& content);

// Writes the Markdown to a new ".norva-feishu-export-<ms>-<n>.md" in a fresh
// folder (mode 0700, named ".norva-feishu-export-" and six random
// characters) under `parent` (created when missing) and returns the file's
// full path inside the canonical form of `parent`. The run folder is not
// used: whoever can write there could swap the file for a link before the
// client opens it by name. Throws Error with the display text.
std::filesystem::path prepare_export_dir(const std::filesystem::path& parent, const std::string& markdown);

// The feishu_export_task command: checks the profile and its document scope,
// writes the export file, has the client create the document and deletes the
// file however the run ended. Every export, done or failed, is one telemetry
// event. Throws Error with the display text.
FeishuExportResult feishu_export_task(const shell::AppHandle& app, const std::string& task_id,
                                      const std::string& profile, const std::string& content, std::stop_token stop,
                                      std::chrono::milliseconds time_limit = kFeishuCliTimeLimit);

}  // namespace norva::feishu
