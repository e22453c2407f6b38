#include "artifact_tool/artifact_commands.h"

#include <condition_variable>
#include <exception>
#include <functional>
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

// The previews being read, by task and file (as listed: its version names
// its identity, size and time). A later request for a file being read joins
// that reading and gets its answer too, so windows previewing one file all
// get it; a request that stops (its window gave it up) leaves, and the
// reading stops once no request is left. The reading runs on the thread of
// the request that began it, which waits for it to end even when that
// request left first.
class SharedPreviews {
 public:
  std::string read(const std::string& key, std::stop_token stop,
                   const std::function<std::string(std::stop_token)>& build) {
    std::unique_lock lock(mutex_);
    auto& slot = readings_[key];
    const bool runs = slot == nullptr;
    if (runs) slot = std::make_shared<Reading>();
    const std::shared_ptr<Reading> reading = slot;
    ++reading->waiting;
    lock.unlock();
    bool left = false;
    bool answered = false;
    {
      // Called at once when the stop was already asked for.
      const std::stop_callback leave(stop, [&] { depart(key, *reading, left); });
      if (runs) {
        std::string result;
        std::exception_ptr failure;
        try {
          result = build(reading->source.get_token());
        } catch (...) {
          failure = std::current_exception();
        }
        lock.lock();
        reading->done = true;
        reading->result = std::move(result);
        reading->failure = failure;
        const auto found = readings_.find(key);
        if (found != readings_.end() && found->second == reading) readings_.erase(found);
        answered = true;
        lock.unlock();
        ended_.notify_all();
      } else {
        lock.lock();
        ended_.wait(lock, [&] { return reading->done || left; });
        answered = reading->done;
        lock.unlock();
      }
    }
    // A request that stopped gets no answer: the reading's own stop, when it
    // was the last to leave, or a stop of its own.
    if (!answered || (stop.stop_requested() && !reading->failure)) throw Cancelled("preview cancelled");
    if (reading->failure) std::rethrow_exception(reading->failure);
    return reading->result;
  }

 private:
  struct Reading {
    std::stop_source source;
    std::size_t waiting = 0;
    bool done = false;
    std::string result;
    std::exception_ptr failure;
  };

  // A request leaves; the last one to leave stops the reading, which takes
  // no newcomer from then on.
  void depart(const std::string& key, Reading& reading, bool& left) {
    {
      std::lock_guard lock(mutex_);
      if (left) return;
      left = true;
      if (--reading.waiting == 0 && !reading.done) {
        reading.source.request_stop();
        const auto found = readings_.find(key);
        if (found != readings_.end() && found->second.get() == &reading) readings_.erase(found);
      }
    }
    ended_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::string, std::shared_ptr<Reading>> readings_;
};

SharedPreviews& shared_previews() {
  static SharedPreviews previews;
  return previews;
}

std::function<void(std::stop_token)>& preview_reading_hook() {
  static std::function<void(std::stop_token)> hook;
  return hook;
}

}  // namespace

std::string task_artifact_preview(const tasks::AgentTaskSnapshot& task, const std::string& path,
                                  std::stop_token stop) {
  const auto record = find_task_artifact(list_task_artifacts(task), path);
  if (!record.preview_kind) throw Error("artifact type is not previewable");
  return shared_previews().read(task.task_id + '\n' + record.path + '\n' + record.version, std::move(stop),
                                [&](std::stop_token reading) {
                                  if (preview_reading_hook()) preview_reading_hook()(reading);
                                  return build_artifact_preview(record, *record.preview_kind, std::move(reading));
                                });
}

void set_preview_reading_hook_for_testing(std::function<void(std::stop_token)> hook) {
  preview_reading_hook() = std::move(hook);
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
