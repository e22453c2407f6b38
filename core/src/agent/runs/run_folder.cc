#include "agent/runs/run_folder.h"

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

// Identities already read, by conversation folder (its identity) and run
// folder name: a recorded identity never changes, so the task list reads
// each record once.
using IdentityKey = std::tuple<dev_t, ino_t, std::int64_t, std::string>;
std::mutex g_known_mutex;
std::map<IdentityKey, fs::FolderIdentity> g_known;  // guarded by g_known_mutex

IdentityKey identity_key(const fs::Folder& conversation, const std::string& name) {
  const fs::FolderIdentity id = conversation.identity();
  return {id.device, id.inode, id.birth_ns, name};
}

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
  std::error_code ec;
  for (const char* record : {"conversation.json", "session.json"}) {
    if (stdfs::is_regular_file(stdfs::symlink_status(parent / record, ec))) return parent;
  }
  return std::nullopt;
}

std::map<std::string, fs::FolderIdentity> read_run_folder_identities(const fs::Folder& conversation) {
  std::map<std::string, fs::FolderIdentity> out;
  try {
    const auto text = conversation.read_if_exists(std::string(kRunFoldersFile));
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      if (auto entry = identity_from_line(rest.substr(0, end))) out.insert_or_assign(entry->first, entry->second);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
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
  g_known.insert_or_assign(identity_key(conversation, name), identity);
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
    const IdentityKey key = identity_key(conversation, name);
    {
      std::lock_guard known(g_known_mutex);
      if (const auto it = g_known.find(key); it != g_known.end()) {
        out.identity = it->second;
        out.record = true;
        return out;
      }
    }
    const auto record = conversation.stat_if_exists(std::string(kRunFoldersFile));
    out.record = record && record->type == fs::EntryType::File;
    const auto recorded = read_run_folder_identities(conversation);
    const auto entry = recorded.find(name);
    if (entry == recorded.end()) return out;
    std::lock_guard known(g_known_mutex);
    g_known.insert_or_assign(key, entry->second);
    out.identity = entry->second;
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
  const auto status = stdfs::symlink_status(run_dir, ec);
  if (status.type() == stdfs::file_type::not_found) return std::nullopt;  // nothing there to read
  if (looked && looked->record) {
    // Once a conversation records its run folders, one it does not name is
    // not norva's, but for a run starting now, which records itself just
    // after it made its folder.
    if (const auto made = fs::made_folder_identity(run_dir)) {
      return std::optional<fs::FolderGuard>(std::in_place, run_dir, *made);
    }
    return refused();
  }
  fs::FolderIdentity now;  // none: a link or anything but a folder matches nothing
  try {
    now = fs::Folder::open(run_dir).identity();
  } catch (const Error&) {
  }
  return std::optional<fs::FolderGuard>(std::in_place, run_dir, now);
}

void check_run_folder(const stdfs::path& run_dir) { fs::check_guarded_folder(run_dir); }

}  // namespace norva::agent
