#include "tasks/run_summary_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tasks/run_summary.h"
#include "util/beneath.h"
#include "util/error.h"

namespace norva::tasks {
FileStamp stamp_file(const std::filesystem::path& path) { return stamp_file(path.c_str()); }

FileStamp stamp_file(const char* path) {
  // By the path's text, no guard taken: a stamp only decides whether what
  // was read under the guard before still holds, and nothing is read here.
  struct stat st {};
  if (::lstat(path, &st) != 0) return {};
  return FileStamp{.exists = true,
                   .device = static_cast<std::uint64_t>(st.st_dev),
                   .inode = static_cast<std::uint64_t>(st.st_ino),
                   .size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0,
                   .modified_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                   .changed_ns = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

namespace {

// Whether the run folder found now is the one an entry was read from: the
// same folder (as the guard would hold it), or still none.
bool same_folder(const std::optional<fs::FolderIdentity>& kept, const std::optional<fs::FolderIdentity>& now) {
  if (!kept || !now) return !kept && !now;
  return kept->inode != 0 && kept->matches(*now);
}

}  // namespace

std::shared_ptr<const RunSummary> RunSummaryCache::refresh(const AgentTaskSnapshot& stored) {
  const bool keep = !is_unfinished_status(stored.status);
  // The stamps are taken before the files are read: a write in between
  // leaves an entry whose stamps are older than what it holds, and the next
  // refresh reads again. A hit costs three stats and no guard: the folder at
  // the path is the one the entry was read from under its guard (held to
  // its recorded identity), and its two files are as they were then, so
  // what the guard would let through is what the entry holds. A folder put
  // in its place is another folder: it misses, and the read under the guard
  // refuses it.
  //
  // A task with nothing kept yet skips the look at its folder: the read's
  // guard holds it to its identity, and a later hit needs both that folder
  // and these stamps.
  //
  // The kept entry is looked up once, and what a hit needs copied out: a
  // refresh that replaces it meanwhile was read from files these stamps do
  // not match, or from the same ones.
  bool kept_before = false;
  struct {
    FileStamp report;
    FileStamp run;
    std::optional<fs::FolderIdentity> folder;
    std::shared_ptr<const RunSummary> summary;
  } candidate;
  if (keep) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(stored.task_id);
    if (it != entries_.end() && it->second.stored == stored) {
      kept_before = true;
      candidate.report = it->second.report;
      candidate.run = it->second.run;
      candidate.folder = it->second.folder;
      candidate.summary = it->second.summary;
    }
  }
  FileStamp report;
  FileStamp run;
  std::optional<fs::FolderIdentity> folder;
  if (stored.run_dir) {
    // The path's text as the folder's path would join it, without parsing
    // it into components three times a task.
    std::string path = *stored.run_dir;
    if (kept_before) folder = fs::folder_identity_at(path.c_str());
    if (!path.empty() && path.back() != '/') path += '/';
    const std::size_t folder_length = path.size();
    path += "report.md";
    report = stamp_file(path.c_str());
    path.resize(folder_length);
    path += "run.json";
    run = stamp_file(path.c_str());
  }
  if (kept_before && candidate.report == report && candidate.run == run && same_folder(candidate.folder, folder)) {
    return candidate.summary;
  }
  RunSummaryRead read = read_run_summary_held(stored);
  auto summary = std::make_shared<RunSummary>();
  summary->snapshot = std::move(read.snapshot);
  summary->json = summary->snapshot.summary_json();
  summary->left_open = read.left_open;
  // A replaced folder is read (and refused) afresh every time, and so is a
  // run.json left open, until it is closed.
  const bool kept = keep && !read.replaced && !read.left_open && (!read.folder || read.folder->inode != 0);
  std::lock_guard lock(mutex_);
  if (kept) {
    entries_.insert_or_assign(stored.task_id, Entry{stored, report, run, read.folder, summary});
  } else if (const auto it = entries_.find(stored.task_id); it != entries_.end()) {
    entries_.erase(it);
  }
  return summary;
}

void RunSummaryCache::keep_only(const std::vector<AgentTaskSnapshot>& tasks) {
  // One sorted list rather than a node per id: this runs at every list.
  std::vector<std::string_view> ids;
  ids.reserve(tasks.size());
  for (const auto& task : tasks) ids.emplace_back(task.task_id);
  std::sort(ids.begin(), ids.end());
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return !std::binary_search(ids.begin(), ids.end(), entry.first); });
}

std::size_t RunSummaryCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace norva::tasks
