#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/task_snapshot.h"
#include "util/beneath.h"

// The task list is asked for at every start and reconnect of the window, and
// a finished task's run files hardly ever change: reading and parsing them
// (and writing the task's JSON form) once per change instead of once per list
// keeps the list cheap with a long history.
namespace norva::tasks {

// What stat tells of a file, enough to see that it was rewritten or replaced
// since: a crash-safe replace always gives a new inode, an in-place write a
// new size or time. A missing file has a stamp of its own.
struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_file(const std::filesystem::path& path);
FileStamp stamp_file(const char* path);

// A task refreshed from its run directory, and its full JSON form.
struct RunSummary {
  AgentTaskSnapshot snapshot;
  std::string json;
  bool left_open = false;  // see RunSummaryRead
};

// The run summaries of finished tasks, each kept while the stored task, the
// run folder at its path and the stamps of its report.md and run.json stay
// as they were read. A task
// that is queued or running is read afresh every time and never kept: its
// files change with every step; so is one whose run.json was left open. Safe to use from several threads; its lock
// is never held while a file is read.
class RunSummaryCache {
 public:
  // read_run_summary of the stored task and its summary_json, from the cache
  // when still valid.
  std::shared_ptr<const RunSummary> refresh(const AgentTaskSnapshot& stored);
  // Forgets the tasks not in the list (deleted ones).
  void keep_only(const std::vector<AgentTaskSnapshot>& tasks);
  std::size_t size() const;

 private:
  struct Entry {
    AgentTaskSnapshot stored;
    FileStamp report;
    FileStamp run;
    std::optional<fs::FolderIdentity> folder;  // the run folder as its guard held it; nothing: none there
    std::shared_ptr<const RunSummary> summary;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace norva::tasks
