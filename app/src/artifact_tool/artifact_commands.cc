#include "artifact_tool/artifact_commands.h"

#include <map>
#include <memory>
#include <mutex>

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

namespace {

// The previews being read, by task and file: a newer preview of the same
// file stops the older one, whose answer nobody waits for any more.
class PreviewsInFlight {
 public:
  class Ticket {
   public:
    Ticket(PreviewsInFlight& owner, std::string key, std::uint64_t id, std::shared_ptr<std::stop_source> source)
        : owner_(owner), key_(std::move(key)), id_(id), source_(std::move(source)) {}
    ~Ticket() { owner_.finish(key_, id_); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    std::stop_source& source() { return *source_; }

   private:
    PreviewsInFlight& owner_;
    std::string key_;
    std::uint64_t id_;
    std::shared_ptr<std::stop_source> source_;
  };

  Ticket start(std::string key) {
    auto source = std::make_shared<std::stop_source>();
    std::lock_guard lock(mutex_);
    auto& slot = newest_[key];
    if (slot.source) slot.source->request_stop();
    slot = {++next_id_, source};
    return Ticket(*this, std::move(key), slot.id, std::move(source));
  }

 private:
  void finish(const std::string& key, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto found = newest_.find(key);
    if (found != newest_.end() && found->second.id == id) newest_.erase(found);
  }

  struct Slot {
    std::uint64_t id = 0;
    std::shared_ptr<std::stop_source> source;
  };
  std::mutex mutex_;
  std::map<std::string, Slot> newest_;
  std::uint64_t next_id_ = 0;
};

PreviewsInFlight& previews_in_flight() {
  static PreviewsInFlight previews;
  return previews;
}

}  // namespace

std::string task_artifact_preview(const tasks::AgentTaskSnapshot& task, const std::string& path,
                                  std::stop_token stop) {
  const auto record = find_task_artifact(list_task_artifacts(task), path);
  if (!record.preview_kind) throw Error("artifact type is not previewable");
  auto ticket = previews_in_flight().start(task.task_id + '\n' + record.path);
  std::stop_source& source = ticket.source();
  const std::stop_callback forward(stop, [&source] { source.request_stop(); });
  return build_artifact_preview(record, *record.preview_kind, source.get_token());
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
