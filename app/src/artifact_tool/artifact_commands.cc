#include "artifact_tool/artifact_commands.h"

#include "artifact_tool/artifact_catalogue.h"
#include "artifact_tool/artifact_download.h"
#include "artifact_tool/artifact_preview.h"
#include "artifact_tool/artifact_save.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::artifact_tool {

namespace stdfs = std::filesystem;

nlohmann::ordered_json task_artifacts_reply(const tasks::AgentTaskSnapshot& task) {
  auto reply = nlohmann::ordered_json::array();
  for (const auto& record : list_task_artifacts(task)) reply.push_back(artifact_record_json(record));
  return reply;
}

std::string task_artifact_preview(const tasks::AgentTaskSnapshot& task, const std::string& path,
                                  std::stop_token stop) {
  const auto record = find_task_artifact(list_task_artifacts(task), path);
  if (!record.preview_kind) throw Error("artifact type is not previewable");
  return build_artifact_preview(record, *record.preview_kind, std::move(stop));
}

void task_artifact_reveal(const tasks::AgentTaskSnapshot& task, const std::string& path) {
  const auto record = find_task_artifact(list_task_artifacts(task), path);
  reveal_in_file_manager(record.path, open_listed_artifact(record));
}

nlohmann::ordered_json task_artifact_download(const tasks::AgentTaskSnapshot& task, const std::string& path,
                                              const std::optional<stdfs::path>& downloads) {
  const auto record = find_task_artifact(list_task_artifacts(task), path);
  if (!downloads) throw Error("could not resolve the Downloads directory");
  const auto copy = download_artifact_copy(record, *downloads, record.path);
  nlohmann::ordered_json reply;
  reply["name"] = record.name;
  reply["path"] = unicode::to_valid_utf8(copy.path.string());
  reply["identity"] = copy.identity;
  return reply;
}

namespace {

std::optional<UniqueFd> verified_download(const tasks::AgentTaskSnapshot& task, const std::string& path,
                                          const std::string& download_path, const std::string& download_identity,
                                          const std::optional<stdfs::path>& downloads) {
  const auto valid = validate_download_path(task, path, download_path, downloads);
  if (std::holds_alternative<NoDownloadsFolder>(valid)) return std::nullopt;
  return open_verified_download(std::get<ValidDownloadPath>(valid).canonical_downloads, download_path,
                                download_identity);
}

}  // namespace

bool task_artifact_download_exists(const tasks::AgentTaskSnapshot& task, const std::string& path,
                                   const std::string& download_path, const std::string& download_identity,
                                   const std::optional<stdfs::path>& downloads) {
  return verified_download(task, path, download_path, download_identity, downloads).has_value();
}

bool task_artifact_open(const tasks::AgentTaskSnapshot& task, const std::string& path,
                        const std::string& download_path, const std::string& download_identity,
                        const std::optional<stdfs::path>& downloads) {
  auto copy = verified_download(task, path, download_path, download_identity, downloads);
  if (!copy) return false;
  reveal_in_file_manager(download_path, std::move(*copy));
  return true;
}

std::optional<std::string> task_artifact_save_as(const tasks::AgentTaskSnapshot& task, const std::string& path) {
  const auto record = find_task_artifact(list_task_artifacts(task), path);
  const auto destination = choose_save_destination(record.name);
  if (!destination) return std::nullopt;
  save_artifact_copy(record, record.path, *destination);
  return unicode::to_valid_utf8(destination->string());
}

}  // namespace norva::artifact_tool
