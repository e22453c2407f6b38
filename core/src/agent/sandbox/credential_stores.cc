#include "agent/sandbox/credential_stores.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "util/descriptor.h"
#include "util/folder_walk.h"
#include "util/fs.h"
#include "util/text.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;

using Entry = fs::FolderEntry;

bool is_directory_no_follow(const stdfs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool has_entry(const std::vector<Entry>& entries, std::string_view name, std::optional<bool> directory = {}) {
  return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
    return e.name == name && (!directory || (e.type == fs::EntryType::Folder) == *directory);
  });
}

// Whether a folder with these entries is a browser-style profile.
bool is_profile(const stdfs::path& folder, const std::vector<Entry>& entries) {
  if (has_entry(entries, "Cookies") || has_entry(entries, "Login Data")) return true;
  return has_entry(entries, "Local Storage", true) && is_directory_no_follow(folder / "Local Storage" / "leveldb");
}

// The folder to hide for a profile found at `folder`: a profile's Network
// folder stands for the profile, and a profile in a user-data folder (one
// with `Local State`) for the user-data folder, which holds the others;
// never a folder above the one searched.
stdfs::path profile_root(stdfs::path folder, const stdfs::path& searched) {
  auto inside = [&](const stdfs::path& p) { return p != searched && fs::lies_within(p, searched); };
  if (folder.filename() == "Network" && inside(folder.parent_path())) folder = folder.parent_path();
  const stdfs::path parent = folder.parent_path();
  struct stat info {};
  if (inside(parent) && ::lstat((parent / "Local State").c_str(), &info) == 0) return parent;
  return folder;
}

// Program code named after what it handles (token.py, credentials.h) is
// no store.
constexpr std::string_view kCodeExtensions[] = {
    ".py", ".pyc", ".pyi", ".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".rs", ".go", ".js", ".mjs", ".cjs",
    ".ts", ".tsx", ".jsx", ".java", ".kt", ".class", ".rb", ".php", ".pl", ".pm", ".lua", ".html", ".htm", ".css",
    ".md", ".rst", ".so", ".o", ".a", ".map"};

// Folders of installed code, which hold no store of the person's and would
// spend the search's bound: not looked into.
constexpr std::string_view kCodeFolderNames[] = {"node_modules", "site-packages", "dist-packages", "__pycache__",
                                                 ".git"};

bool is_code_folder(std::string_view name) {
  return std::find(std::begin(kCodeFolderNames), std::end(kCodeFolderNames), name) != std::end(kCodeFolderNames);
}

// Whether the name says the entry holds credentials, keys or passwords.
bool names_credentials(std::string_view name, bool directory) {
  const std::string lower = text::to_lower_ascii(name);
  if (!directory && std::any_of(std::begin(kCodeExtensions), std::end(kCodeExtensions),
                                [&](std::string_view extension) { return lower.ends_with(extension); })) {
    return false;
  }
  const auto holds = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (holds("secret") || holds("passw") || holds("apikey") || holds("api_key") || holds("credential")) return true;
  if (holds("token") && !holds("tokeniz")) return true;
  if (directory) return false;
  if (lower == ".env" || lower.ends_with(".env") || lower == ".netrc" || lower == "auth.json" ||
      lower.ends_with(".kdbx")) {
    return true;
  }
  if (lower.starts_with("id_") && !lower.ends_with(".pub")) return true;
  return lower.ends_with(".pem") || lower.ends_with(".key");
}

struct StorePending {
  stdfs::path folder;
  int depth = 0;
};

}  // namespace

CredentialSearch find_credential_stores(const stdfs::path& folder, const CredentialSearchBounds& bounds) {
  CredentialSearch out;
  std::unordered_set<std::string> profiles;
  const auto keep = [&](stdfs::path path, bool profile) {
    for (stdfs::path up = path; !up.empty(); up = up.parent_path()) {
      if (profiles.contains(up.native())) return;
      if (up == up.root_path()) break;
    }
    if (out.found.size() >= bounds.found) {
      out.complete = false;
      return;
    }
    if (profile) {
      // A profile found above stores found before it holds them.
      std::erase_if(out.found, [&](const FoundCredentialStore& f) { return fs::lies_within(f.path, path); });
      profiles.insert(path.native());
    }
    out.found.push_back({std::move(path), profile});
  };
  std::set<std::pair<dev_t, ino_t>> visited;
  std::deque<StorePending> queue{{folder, 0}};
  std::size_t seen = 0;
  while (!queue.empty() && out.complete) {
    const StorePending at = std::move(queue.front());
    queue.pop_front();
    const int fd = ::open(at.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // what cannot be opened, commands cannot read either
    const fs::UniqueFd held(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !visited.insert({info.st_dev, info.st_ino}).second) continue;
    std::vector<Entry> entries;
    fs::list_entries(fd, entries, bounds.entries - seen + 1);
    seen += entries.size();
    if (seen > bounds.entries) {
      out.complete = false;
      break;
    }
    if (at.folder != folder && is_profile(at.folder, entries)) {
      keep(profile_root(at.folder, folder), true);
      continue;
    }
    for (const Entry& entry : entries) {
      const bool directory = entry.type == fs::EntryType::Folder;
      const stdfs::path path = at.folder / entry.name;
      if (entry.type == fs::EntryType::Link) continue;  // shown as a link; where it leads is judged there
      if (names_credentials(entry.name, directory)) {
        keep(path, false);
        continue;
      }
      if (!directory || is_code_folder(entry.name)) continue;
      if (at.depth + 1 > bounds.depth) {
        out.complete = false;
        break;
      }
      queue.push_back({path, at.depth + 1});
    }
  }
  return out;
}

}  // namespace norva::agent
