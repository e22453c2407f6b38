#include "agent/runs/run_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/json.h"
#include "util/log.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;

auto run_folder_log() { return log::logger("norva_core::agent::run_folder"); }

std::int64_t ns_of(const struct statx_timestamp& time) {
  return std::int64_t{time.tv_sec} * 1'000'000'000 + std::int64_t{time.tv_nsec};
}

// What each conversation's run_folders.jsonl said, by conversation folder
// (its identity): every line is parsed once per process, however many runs
// are looked up in it after a restart. The file only grows by appended
// lines; one grown since is parsed from where the last parse stopped, one
// that shrank or was rewritten anew from its start. A recorded identity
// never changes: a name found is not looked up in the file again.
using ConversationKey = std::tuple<dev_t, ino_t, std::int64_t>;
struct KnownRecord {
  std::uint64_t size = 0;    // the file's size when last parsed
  std::uint64_t parsed = 0;  // how far it was parsed: the end of its last whole line
  std::map<std::string, fs::FolderIdentity> runs;
};
std::mutex g_known_mutex;
std::map<ConversationKey, KnownRecord> g_known;  // guarded by g_known_mutex

ConversationKey conversation_key(const fs::Folder& conversation) {
  const fs::FolderIdentity id = conversation.identity();
  return {id.device, id.inode, id.birth_ns};
}

// Whether a folder holds a conversation, by its path: a folder found to
// hold one keeps it (its conversation.json is replaced, never removed); one
// found without is asked again once it changed, or while it changed within
// the second before it was last looked at (a conversation.json written in
// the same tick as a look-up leaves the coarse time stamp as it was).
struct KnownParent {
  fs::FolderIdentity identity;
  std::int64_t modified_ns = 0;
  std::int64_t looked_ns = 0;  // when its files were looked at
  bool conversation = false;
};
std::mutex g_parents_mutex;
std::map<std::string, KnownParent, std::less<>> g_parents;  // guarded by g_parents_mutex

std::string identity_line(const std::string& name, const fs::FolderIdentity& identity) {
  return json::dump_lossy(nlohmann::json{{"run", name},
                                         {"device", static_cast<std::uint64_t>(identity.device)},
                                         {"inode", static_cast<std::uint64_t>(identity.inode)},
                                         {"birth_ns", identity.birth_ns}}) +
         "\n";
}

std::optional<std::pair<std::string, fs::FolderIdentity>> identity_from_line(std::string_view line) {
  const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto run = value.find("run");
  const auto device = value.find("device");
  const auto inode = value.find("inode");
  const auto birth = value.find("birth_ns");
  if (run == value.end() || !run->is_string() || device == value.end() || inode == value.end() ||
      !device->is_number_unsigned() || !inode->is_number_unsigned()) {
    return std::nullopt;
  }
  fs::FolderIdentity out;
  out.device = static_cast<dev_t>(device->get<std::uint64_t>());
  out.inode = static_cast<ino_t>(inode->get<std::uint64_t>());
  if (birth != value.end() && birth->is_number_integer()) out.birth_ns = birth->get<std::int64_t>();
  if (out.inode == 0) return std::nullopt;
  return std::make_pair(run->get<std::string>(), out);
}

}  // namespace

std::optional<stdfs::path> conversation_of_run(const stdfs::path& run_dir) {
  if (run_dir.empty()) return std::nullopt;
  stdfs::path run = run_dir.lexically_normal();
  if (!run.has_filename()) run = run.parent_path();
  const stdfs::path parent = run.parent_path();
  if (parent.empty() || parent == run) return std::nullopt;
  struct statx stx {};
  if (::statx(AT_FDCWD, parent.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_BTIME | STATX_MTIME,
              &stx) != 0 ||
      !S_ISDIR(stx.stx_mode)) {
    return std::nullopt;
  }
  KnownParent now;
  now.identity = fs::identity_of_statx(stx);
  now.modified_ns = ns_of(stx.stx_mtime);
  now.looked_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A "no" holds while the folder is unchanged only when it was looked at
  // more than a second after its last change: a conversation.json written
  // after an earlier look, in the same tick, leaves the stamp as it was.
  const auto settled = [](const KnownParent& was) {
    return was.looked_ns - was.modified_ns > std::int64_t{1'000'000'000};
  };
  {
    std::lock_guard known(g_parents_mutex);
    if (const auto it = g_parents.find(parent.native()); it != g_parents.end()) {
      const KnownParent& was = it->second;
      if (was.identity.inode == now.identity.inode && was.identity.device == now.identity.device &&
          was.identity.birth_ns == now.identity.birth_ns &&
          (was.conversation || (was.modified_ns == now.modified_ns && settled(was)))) {
        if (was.conversation) return parent;
        return std::nullopt;
      }
    }
  }
  std::error_code ec;
  for (const char* record : {"conversation.json", "session.json"}) {
    if (stdfs::is_regular_file(stdfs::symlink_status(parent / record, ec))) {
      now.conversation = true;
      break;
    }
  }
  {
    std::lock_guard known(g_parents_mutex);
    g_parents.insert_or_assign(parent.native(), now);
  }
  if (now.conversation) return parent;
  return std::nullopt;
}

namespace {

// Parses the lines of `text` into `runs`; the offset of the end of its last
// whole line.
std::size_t parse_identity_lines(std::string_view text,
                                 std::map<std::string, fs::FolderIdentity>& runs) {
  std::string_view rest = text;
  std::size_t parsed = 0;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (auto entry = identity_from_line(rest.substr(0, end))) runs.insert_or_assign(entry->first, entry->second);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
    parsed = text.size() - rest.size();
  }
  return parsed;
}

}  // namespace

std::map<std::string, fs::FolderIdentity> read_run_folder_identities(const fs::Folder& conversation) {
  std::map<std::string, fs::FolderIdentity> out;
  try {
    const auto text = conversation.read_if_exists(std::string(kRunFoldersFile));
    if (!text) return out;
    parse_identity_lines(*text, out);
  } catch (const std::exception& e) {
    run_folder_log()->warn("run folder identities not readable folder={} error={}", conversation.path().string(),
                           e.what());
  }
  return out;
}

void record_run_folder_identity(const stdfs::path& run_dir, const fs::FolderIdentity& identity) {
  const auto conversation_dir = conversation_of_run(run_dir);
  if (!conversation_dir) return;
  const std::string name = run_dir.lexically_normal().filename().string();
  const fs::Folder conversation = fs::Folder::open(*conversation_dir);
  conversation.append(std::string(kRunFoldersFile), identity_line(name, identity), fs::kDefaultFileMode,
                      fs::Durability::PowerLoss);
  std::lock_guard known(g_known_mutex);
  g_known[conversation_key(conversation)].runs.insert_or_assign(name, identity);
}

namespace {

// What a conversation's record says of one of its run folders.
struct RecordedRun {
  std::optional<fs::FolderIdentity> identity;  // the line for its name
  bool record = false;                         // the conversation has run_folders.jsonl
  bool births = false;                         // its file system gives birth times
};

// Nothing for a run folder outside a conversation, or a conversation that
// can't be opened.
std::optional<RecordedRun> look_up_run(const stdfs::path& run_dir) {
  try {
    const auto conversation_dir = conversation_of_run(run_dir);
    if (!conversation_dir) return std::nullopt;
    const std::string name = run_dir.lexically_normal().filename().string();
    const fs::Folder conversation = fs::Folder::open(*conversation_dir);
    RecordedRun out;
    out.births = conversation.identity().birth_ns != 0;
    const ConversationKey key = conversation_key(conversation);
    {
      std::lock_guard known(g_known_mutex);
      if (const auto it = g_known.find(key); it != g_known.end()) {
        if (const auto run = it->second.runs.find(name); run != it->second.runs.end()) {
          out.identity = run->second;
          out.record = true;
          return out;
        }
      }
    }
    const auto record = conversation.stat_if_exists(std::string(kRunFoldersFile));
    out.record = record && record->type == fs::EntryType::File;
    if (!out.record) return out;
    std::unique_lock known(g_known_mutex);
    KnownRecord* known_record = &g_known[key];
    if (known_record->size != record->size) {
      // Read outside the lock; the parse goes into what is known by then.
      known.unlock();
      std::optional<std::string> text;
      try {
        text = conversation.read_if_exists(std::string(kRunFoldersFile));
      } catch (const std::exception& e) {
        run_folder_log()->warn("run folder identities not readable folder={} error={}", conversation.path().string(),
                               e.what());
      }
      known.lock();
      known_record = &g_known[key];
      if (text) {
        const std::string_view all = *text;
        // Appended to since: the part parsed before still ends a line.
        const bool appended = known_record->parsed > 0 && known_record->parsed <= all.size() &&
                              all[known_record->parsed - 1] == '\n';
        const std::size_t from = appended ? known_record->parsed : 0;
        known_record->parsed = from + parse_identity_lines(all.substr(from), known_record->runs);
        known_record->size = all.size();
      }
    }
    if (const auto run = known_record->runs.find(name); run != known_record->runs.end()) out.identity = run->second;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<fs::FolderIdentity> recorded_run_folder_identity(const stdfs::path& run_dir) {
  const auto looked = look_up_run(run_dir);
  return looked ? looked->identity : std::nullopt;
}

std::optional<fs::FolderGuard> guard_run_folder(const stdfs::path& run_dir) {
  if (run_dir.empty()) return std::nullopt;
  // Matches no folder: every read and write beneath it fails.
  const auto refused = [&] { return std::optional<fs::FolderGuard>(std::in_place, run_dir, fs::FolderIdentity{}); };
  const std::optional<RecordedRun> looked = look_up_run(run_dir);
  if (looked && looked->identity) {
    // Every identity norva records has the birth time the file system
    // gives: a line without one was not written by norva.
    if (looked->identity->birth_ns == 0 && looked->births) return refused();
    return std::optional<fs::FolderGuard>(std::in_place, run_dir, *looked->identity);
  }
  std::error_code ec;
  if (looked && looked->record) {
    if (stdfs::symlink_status(run_dir, ec).type() == stdfs::file_type::not_found) return std::nullopt;
    // Once a conversation records its run folders, one it does not name is
    // not norva's, but for a run starting now, which records itself just
    // after it made its folder.
    if (const auto made = fs::made_folder_identity(run_dir)) {
      return std::optional<fs::FolderGuard>(std::in_place, run_dir, *made);
    }
    return refused();
  }
  // No record: the folder there now, held as it was opened.
  try {
    return std::optional<fs::FolderGuard>(std::in_place, fs::Folder::open(run_dir));
  } catch (const Error&) {
  }
  // Nothing there to read.
  if (stdfs::symlink_status(run_dir, ec).type() == stdfs::file_type::not_found) return std::nullopt;
  return refused();  // a link or anything but a folder matches nothing
}

void check_run_folder(const stdfs::path& run_dir) { fs::check_guarded_folder(run_dir); }

}  // namespace norva::agent
