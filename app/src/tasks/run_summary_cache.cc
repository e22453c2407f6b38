#include "tasks/run_summary_cache.h"

#include <set>

#include "agent/runs/run_folder.h"
#include "tasks/run_summary.h"
#include "util/beneath.h"
#include "util/error.h"

namespace norva::tasks {
FileStamp stamp_file(const std::filesystem::path& path) {
  std::optional<fs::EntryStat> info;
  try {
    info = fs::stat_entry(path);  // beneath a guarded run folder; a link is stamped, not followed
  } catch (const Error&) {
    return {};
  }
  if (!info) return {};
  return FileStamp{.exists = true,
                   .device = static_cast<std::uint64_t>(info->device),
                   .inode = static_cast<std::uint64_t>(info->inode),
                   .size = info->size,
                   .modified_ns = info->modified_ns,
                   .changed_ns = info->changed_ns};
}

std::shared_ptr<const RunSummary> RunSummaryCache::refresh(const AgentTaskSnapshot& stored) {
  const bool keep = !is_unfinished_status(stored.status);
  // The stamps are taken before the files are read: a write in between
  // leaves an entry whose stamps are older than what it holds, and the next
  // refresh reads again.
  FileStamp report;
  FileStamp run;
  bool replaced = false;
  if (stored.run_dir) {
    const std::filesystem::path dir(*stored.run_dir);
    const auto guard = agent::guard_run_folder(dir);
    replaced = replaced_run_folder(dir).has_value();
    report = stamp_file(dir / "report.md");
    run = stamp_file(dir / "run.json");
  }
  if (keep && !replaced) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(stored.task_id);
    if (it != entries_.end() && it->second.report == report && it->second.run == run &&
        it->second.stored == stored) {
      return it->second.summary;
    }
  }
  auto summary = std::make_shared<RunSummary>();
  summary->snapshot = read_run_summary(stored);
  summary->json = summary->snapshot.summary_json();
  std::lock_guard lock(mutex_);
  if (keep && !replaced) {
    entries_.insert_or_assign(stored.task_id, Entry{stored, report, run, summary});
  } else if (const auto it = entries_.find(stored.task_id); it != entries_.end()) {
    entries_.erase(it);
  }
  return summary;
}

void RunSummaryCache::keep_only(const std::vector<AgentTaskSnapshot>& tasks) {
  std::set<std::string_view> ids;
  for (const auto& task : tasks) ids.insert(task.task_id);
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return !ids.contains(entry.first); });
}

std::size_t RunSummaryCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace norva::tasks
