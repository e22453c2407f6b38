#include "artifact_tool/artifact_catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "artifact_tool/desktop_launcher.h"
#include "agent/runs/run_folder.h"
#include "timeline/task_timeline.h"
#include "util/beneath.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::artifact_tool {

using unicode::is_valid_utf8;

namespace stdfs = std::filesystem;

namespace {

struct PreviewRule {
  const char* kind;
  std::uint64_t limit;
  std::vector<std::string> extensions;
};

const std::vector<PreviewRule>& preview_rules() {
  static const std::vector<PreviewRule> rules = {
      {"markdown", kTextPreviewLimit, {"md", "markdown"}},
      {"csv", kTextPreviewLimit, {"csv", "tsv"}},
      {"text", kTextPreviewLimit, {"txt", "log", "json", "jsonl", "yaml", "yml", "toml", "xml", "html", "htm",
                                   "css", "js", "mjs", "cjs", "ts", "tsx", "jsx", "py", "rs", "go", "java", "kt",
                                   "swift", "sh", "zsh", "fish", "ps1", "sql"}},
      {"pdf", kMediaPreviewLimit, {"pdf"}},
      {"image", kMediaPreviewLimit, {"png", "jpg", "jpeg", "gif", "webp", "bmp"}},
      {"spreadsheet", kSpreadsheetPreviewLimit, {"xlsx", "xlsm"}},
  };
  return rules;
}

std::uint64_t mtime_ns(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

// One candidate file at `relative` beneath the run folder (canonical path
// `run_root`), opened beneath it: no link followed.
void consider_candidate(const fs::Folder& run, const std::string& relative, const stdfs::path& run_root,
                        std::uint64_t turn_index, std::set<std::string>& seen, std::vector<ArtifactRecord>& out) {
  int opened = -1;
  try {
    opened = run.open_regular(relative);
  } catch (const Error&) {
    return;  // a link, a FIFO, a file with another hard link: not the run's to show
  }
  if (opened < 0) return;
  UniqueFd fd(opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const stdfs::path path = run_root / relative;
  if (!seen.insert(path.string()).second) return;
  FileIdentity identity;
  try {
    identity = identity_of(fd.get());
  } catch (const Error&) {
    return;
  }

  const std::string name = path.filename().string();
  if (!is_valid_utf8(name) || !is_valid_utf8(relative) || !is_valid_utf8(path.string())) return;

  ArtifactRecord record;
  record.identity = identity;
  record.name = name;
  record.path = path.string();
  record.relative_path = relative;
  record.kind = artifact_kind(name);
  record.size_bytes = static_cast<std::uint64_t>(st.st_size);
  record.version = fmt::format("{}:{}:{}", identity_token(identity), record.size_bytes, mtime_ns(st));
  record.preview_kind = artifact_preview_kind(name, record.size_bytes);
  record.turn_index = turn_index;
  out.push_back(std::move(record));
}

// What norva and publish_artifact put in a run: its outputs/ and artifacts/
// (bound read-only to its commands), walked beneath the run folder norva
// made; a folder put in its place lists nothing.
void list_run_directory(const stdfs::path& run_dir, std::uint64_t turn_index, std::set<std::string>& seen,
                        std::vector<ArtifactRecord>& out) {
  const auto guard = agent::guard_run_folder(run_dir);
  std::optional<fs::GuardedPath> run;
  stdfs::path run_root;
  try {
    run = fs::guarded_path(run_dir);
    run_root = canonical_path(run_dir);
  } catch (const Error&) {
    return;
  }
  if (!run || !run->relative.empty()) return;
  std::vector<std::string> stack = {"outputs", "artifacts"};
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    std::vector<fs::FolderEntry> entries;
    try {
      const auto folder = run->folder.open_folder_if_exists(dir);
      if (!folder) continue;
      entries = folder->list();
    } catch (const Error&) {
      continue;
    }
    std::vector<std::string> files;
    for (const fs::FolderEntry& entry : entries) {
      if (entry.type == fs::EntryType::Folder) stack.push_back(dir + "/" + entry.name);
      if (entry.type == fs::EntryType::File) files.push_back(dir + "/" + entry.name);
    }
    for (const auto& file : files) consider_candidate(run->folder, file, run_root, turn_index, seen, out);
  }
}

}  // namespace

nlohmann::ordered_json artifact_record_json(const ArtifactRecord& record) {
  nlohmann::ordered_json json;
  json["turn_index"] = record.turn_index;
  json["name"] = record.name;
  json["path"] = record.path;
  json["relative_path"] = record.relative_path;
  json["kind"] = record.kind;
  json["size_bytes"] = record.size_bytes;
  json["version"] = record.version;
  json["preview_kind"] = record.preview_kind ? nlohmann::ordered_json(*record.preview_kind) : nullptr;
  return json;
}

std::string artifact_kind(const std::string& name) {
  const auto ext = lower_extension(name);
  if (!ext || ext->empty()) return "FILE";
  std::string kind = *ext;
  for (char& c : kind) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return kind;
}

std::optional<std::string> artifact_preview_kind(const std::string& name, std::uint64_t size_bytes) {
  const auto ext = lower_extension(name);
  if (!ext) return std::nullopt;
  for (const auto& rule : preview_rules()) {
    if (std::find(rule.extensions.begin(), rule.extensions.end(), *ext) == rule.extensions.end()) continue;
    if (size_bytes > rule.limit) return std::nullopt;
    return std::string(rule.kind);
  }
  return std::nullopt;
}

std::vector<ArtifactRecord> list_task_artifacts(const tasks::AgentTaskSnapshot& snapshot) {
  std::vector<ArtifactRecord> records;
  std::set<std::string> seen;
  const auto turns = timeline::load_task_timeline(snapshot);
  for (std::size_t index = 0; index < turns.size(); ++index) list_run_directory(turns[index].path, index, seen, records);
  std::stable_sort(records.begin(), records.end(), [](const ArtifactRecord& a, const ArtifactRecord& b) {
    if (a.turn_index != b.turn_index) return a.turn_index < b.turn_index;
    return a.relative_path < b.relative_path;
  });
  return records;
}

ArtifactRecord find_task_artifact(std::vector<ArtifactRecord> records, const std::string& path) {
  for (auto& record : records) {
    if (record.path == path) return std::move(record);
  }
  throw Error("artifact is not part of this task");
}

UniqueFd open_listed_artifact(const ArtifactRecord& record) {
  const int opened = open_no_follow(record.path);
  if (opened == -ELOOP) throw Error(fmt::format("artifact is no longer a regular file: {}", record.path));
  if (opened < 0) throw Error(fmt::format("could not open {}: {}", record.path, system_error_text(-opened)));
  UniqueFd file(opened);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    throw Error(fmt::format("could not inspect open artifact {}: {}", record.path, system_error_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) throw Error(fmt::format("artifact is no longer a regular file: {}", record.path));
  if (st.st_nlink > 1) throw Error(fmt::format("artifact has more than one hard link: {}", record.path));
  UniqueFd copy;
  try {
    copy = duplicate(file.get());
  } catch (const Error& e) {
    throw Error(fmt::format("could not inspect {}: {}", record.path, e.root_cause()));
  }
  FileIdentity identity;
  try {
    identity = identity_of(copy.get());
  } catch (const Error& e) {
    throw Error(fmt::format("could not identify {}: {}", record.path, e.root_cause()));
  }
  if (identity != record.identity) {
    throw Error(fmt::format("artifact changed while opening download: {}", record.path));
  }
  stdfs::path resolved;
  try {
    resolved = canonical_path(record.path);
  } catch (const Error& e) {
    throw Error(fmt::format("could not resolve {}: {}", record.path, e.root_cause()));
  }
  if (!same_components(resolved, record.path)) {
    throw Error(fmt::format("artifact path changed before download: {}", record.path));
  }
  return file;
}

namespace {

// file:// URI of an absolute path with every byte outside the unreserved
// set and "/" percent-encoded, so it is also safe inside a GVariant string.
std::string file_uri(const std::string& path) {
  std::string uri = "file://";
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

}  // namespace

void reveal_in_file_manager(const std::string& path, UniqueFd file) {
  file.reset();
  // The desktop's file manager shows the item selected over D-Bus; without
  // one answering, the folder opens in the default application.
  try {
    const auto shown = launch_and_wait({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                                        "--object-path", "/org/freedesktop/FileManager1", "--method",
                                        "org.freedesktop.FileManager1.ShowItems",
                                        "['" + file_uri(path) + "']", ""});
    if (shown.exit_code == 0) return;
  } catch (const Error&) {
    // No gdbus: fall through to the folder.
  }
  const std::string folder = stdfs::path(path).parent_path().string();
  LaunchResult result;
  try {
    result = launch_and_wait({"xdg-open", folder});
  } catch (const Error& e) {
    throw Error(fmt::format("failed to reveal {}: {}", path, e.root_cause()));
  }
  if (result.exit_code != 0) {
    throw Error(fmt::format("file manager could not reveal {} (status {})", path, exit_status_text(result.exit_code)));
  }
}

}  // namespace norva::artifact_tool
