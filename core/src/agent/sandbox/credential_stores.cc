#include "agent/sandbox/credential_stores.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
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
  // Firefox's and Thunderbird's.
  if (has_entry(entries, "logins.json", false) || has_entry(entries, "key4.db", false) ||
      has_entry(entries, "cookies.sqlite", false)) {
    return true;
  }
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
    ".md", ".rst", ".so", ".o", ".a", ".map", ".pyo", ".pyd", ".dll", ".dylib", ".txt.gz"};

// Folders of installed code: only their files' names are judged (a
// package's own token file is still a token), and they spend no bound.
constexpr std::string_view kCodeFolderNames[] = {"node_modules", "site-packages", "dist-packages", "__pycache__"};

// The stores tools keep under a home or an install prefix, by the name of
// the entry: folders, then files.
constexpr std::string_view kStoreFolderNames[] = {
    ".ssh", ".gnupg", ".aws", ".azure", ".kube", ".docker", ".password-store", "keyrings", ".thunderbird",
    ".mozilla", ".terraform.d", ".codex", ".lark-cli", "gcloud", ".vault"};
constexpr std::string_view kStoreFileNames[] = {
    ".pgpass", ".my.cnf", ".npmrc", ".pypirc", ".condarc", "condarc", "rclone.conf", ".git-credentials",
    ".vault-token", ".s3cfg", ".wakatime.cfg", ".bash_history", ".zsh_history", ".python_history",
    ".node_repl_history", ".psql_history", ".mysql_history", ".sqlite_history", ".lesshst", "fish_history",
    "wallet.dat", "terraform.tfstate", "terraform.tfstate.backup", ".terraform.tfstate", "settings-security.xml"};

// Whether the entry `name` of the folder `folder` is one of them.
bool names_store(const stdfs::path& folder, std::string_view name, bool directory) {
  const std::string lower = text::to_lower_ascii(name);
  if (directory) {
    if (std::find(std::begin(kStoreFolderNames), std::end(kStoreFolderNames), name) != std::end(kStoreFolderNames)) {
      return true;
    }
    // conda's scripts run at activation, which set a prefix's variables.
    return name == "activate.d" && folder.filename() == "conda";
  }
  if (std::find(std::begin(kStoreFileNames), std::end(kStoreFileNames), name) != std::end(kStoreFileNames)) {
    return true;
  }
  if (name == "npmrc" && folder.filename() == "etc") return true;
  // gh's logins and Gradle's, not a project's inventory or build settings.
  if (name == "hosts.yml" && folder.filename() == "gh") return true;
  if (name == "gradle.properties" && folder.filename() == ".gradle") return true;
  if (lower.ends_with("_history") || lower.ends_with(".tfstate")) return true;
  return lower.ends_with(".p12") || lower.ends_with(".pfx") || lower.ends_with(".jks") ||
         lower.ends_with(".keystore") || lower.ends_with(".ovpn");
}

// Whether a repository's configuration names a remote with a password or
// token in its URL (https://user:token@host, https://token@host).
bool config_carries_credentials(const stdfs::path& config) {
  std::ifstream in(config);
  std::string line;
  static const std::regex with_password(R"(://[^/@\s]*:[^/@\s]+@)");
  static const std::regex web_user(R"(https?://[^/@\s]+@)", std::regex::icase);
  for (int lines = 0; lines < 2000 && std::getline(in, line); ++lines) {
    if (std::regex_search(line, with_password) || std::regex_search(line, web_user)) return true;
  }
  return false;
}

// Whether the folder `name` in `parent` holds installed code: a package
// folder, or the package cache of a conda prefix (beside its conda-meta).
bool is_code_folder(const stdfs::path& parent, std::string_view name) {
  if (std::find(std::begin(kCodeFolderNames), std::end(kCodeFolderNames), name) != std::end(kCodeFolderNames)) {
    return true;
  }
  return name == "pkgs" && is_directory_no_follow(parent / "conda-meta");
}

// Whether the name says the entry holds credentials, keys or passwords; a
// file also by a key's or certificate's extension where `by_extension`.
bool names_credentials(std::string_view name, bool directory, bool by_extension = true) {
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
  if (!by_extension) return false;
  if (lower.starts_with("id_") && !lower.ends_with(".pub")) return true;
  return lower.ends_with(".pem") || lower.ends_with(".key");
}

struct StorePending {
  stdfs::path folder;
  int depth = 0;
  bool code = false;  // inside a folder of installed code
};

}  // namespace

CredentialSearch find_credential_stores(const stdfs::path& folder, const CredentialSearchBounds& bounds) {
  CredentialSearch out;
  std::unordered_set<std::string> profiles;
  const auto stop = [&](SearchBound bound) {
    out.complete = false;
    if (out.bound == SearchBound::None) out.bound = bound;
  };
  const auto keep = [&](stdfs::path path, bool profile, bool directory) {
    for (stdfs::path up = path; !up.empty(); up = up.parent_path()) {
      if (profiles.contains(up.native())) return;
      if (up == up.root_path()) break;
    }
    if (out.found.size() >= bounds.found) {
      stop(SearchBound::Found);
      return;
    }
    if (profile) {
      // A profile found above stores found before it holds them.
      std::erase_if(out.found, [&](const FoundCredentialStore& f) { return fs::lies_within(f.path, path); });
      std::erase_if(out.linked, [&](const LinkedFile& f) { return fs::lies_within(f.path, path); });
      profiles.insert(path.native());
    }
    out.found.push_back({std::move(path), profile, directory || profile});
  };
  auto watch = std::make_shared<fs::FolderWatch>(fs::FolderWatch::Names);
  bool watched = true;
  std::set<std::pair<dev_t, ino_t>> visited;
  std::deque<StorePending> queue{{folder, 0, bounds.prefix}};
  std::size_t seen = 0;
  while (!queue.empty() && out.complete) {
    const StorePending at = std::move(queue.front());
    queue.pop_front();
    const int fd = ::open(at.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // what cannot be opened, commands cannot read either
    const fs::UniqueFd held(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !visited.insert({info.st_dev, info.st_ino}).second) continue;
    watched = watched && watch->add(fd);
    out.folders.push_back({at.folder, info.st_dev, info.st_ino,
                           static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec});
    std::vector<Entry> entries;
    if (at.code) {
      fs::list_entries(fd, entries);
    } else {
      // One past what is left of the bound, to tell a folder that passes it.
      const std::size_t left = bounds.entries - seen;
      fs::list_entries(fd, entries, left == std::numeric_limits<std::size_t>::max() ? left : left + 1);
      seen += entries.size();
      if (seen > bounds.entries) {
        stop(SearchBound::Entries);
        break;
      }
    }
    if (!at.code && at.folder != folder && is_profile(at.folder, entries)) {
      keep(profile_root(at.folder, folder), true, true);
      continue;
    }
    for (const Entry& entry : entries) {
      const bool directory = entry.type == fs::EntryType::Folder;
      const stdfs::path path = at.folder / entry.name;
      if (entry.type == fs::EntryType::Link) continue;  // shown as a link; where it leads is judged there
      // In installed code a store is a file, or one of the stores tools
      // keep in a prefix (activate.d, a .ssh of a home copied there).
      const bool named = at.code ? (!directory && (names_credentials(entry.name, false, false) ||
                                                   names_store(at.folder, entry.name, false))) ||
                                       (directory && bounds.prefix && names_store(at.folder, entry.name, true))
                                 : names_credentials(entry.name, directory) ||
                                       names_store(at.folder, entry.name, directory);
      if (named) {
        keep(path, false, directory);
        continue;
      }
      if (directory && entry.name == ".git") {
        // The repository's configuration, watched itself: a remote's URL
        // given a token later (git renames a new file over it) is seen.
        const int config = ::openat(fd, ".git/config", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (config >= 0) {
          const fs::UniqueFd config_held(config);
          struct stat st {};
          if (::fstat(config, &st) == 0 && S_ISREG(st.st_mode)) {
            watched = watched && watch->add_file(config);
            if (config_carries_credentials(path / "config")) keep(path / "config", false, false);
          }
        }
      }
      if (entry.type == fs::EntryType::File) {
        struct stat file {};
        if (::fstatat(fd, entry.name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode) &&
            file.st_nlink > 1) {
          out.linked.push_back({path, file.st_dev, file.st_ino});
        }
      }
      if (!directory || entry.name == ".git") continue;
      if (at.depth + 1 > bounds.depth) {
        stop(SearchBound::Depth);
        break;
      }
      queue.push_back({path, at.depth + 1, at.code || is_code_folder(at.folder, entry.name)});
    }
  }
  if (bounds.prefix) {
    // A folder below the prefix's top levels that holds several stores is
    // masked whole: one mount for it, where each store would be one.
    std::map<stdfs::path, std::size_t> per_folder;
    for (const FoundCredentialStore& store : out.found) ++per_folder[store.path.parent_path()];
    for (const auto& [parent, count] : per_folder) {
      const stdfs::path below = parent.lexically_relative(folder);
      if (count < 2 || std::distance(below.begin(), below.end()) < 2 || below.begin()->string() == "..") continue;
      const stdfs::path& holder = parent;
      std::erase_if(out.found, [&](const FoundCredentialStore& f) { return f.path.parent_path() == holder; });
      out.found.push_back({holder, false, true});
    }
  }
  if (watched) {
    // The kernel keeps the watch: the folders' stamps, the fallback where it
    // refused one, would only weigh on norva's memory.
    out.watch = std::move(watch);
    out.folders.clear();
    out.folders.shrink_to_fit();
  }
  return out;
}

namespace {

struct KeptSearch {
  CredentialSearchBounds bounds;
  std::shared_ptr<const CredentialSearch> search;
};

std::mutex g_kept_mutex;
std::map<std::string, KeptSearch> g_kept;  // guarded by g_kept_mutex

// Whether every folder the search read is as it was.
bool still_holds(const CredentialSearch& search) {
  for (const SearchedFolder& folder : search.folders) {
    struct stat info {};
    if (::lstat(folder.path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    const SearchedFolder now{folder.path, info.st_dev, info.st_ino,
                             static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
    if (now != folder) return false;
  }
  return !search.folders.empty();
}

}  // namespace

std::shared_ptr<const CredentialSearch> kept_credential_search(const stdfs::path& folder,
                                                               const CredentialSearchBounds& bounds) {
  {
    std::shared_ptr<const CredentialSearch> kept;
    {
      std::lock_guard lock(g_kept_mutex);
      if (const auto it = g_kept.find(folder.native()); it != g_kept.end() && it->second.bounds == bounds) {
        kept = it->second.search;
      }
    }
    if (kept && (kept->watch ? kept->watch->quiet() : still_holds(*kept))) return kept;
  }
  auto search = std::make_shared<const CredentialSearch>(find_credential_stores(folder, bounds));
  std::lock_guard lock(g_kept_mutex);
  // A few folders are chosen; a bound keeps a long-running norva from
  // holding the searches of every folder it was ever given.
  if (g_kept.size() >= 64) g_kept.clear();
  g_kept[folder.native()] = KeptSearch{bounds, search};
  return search;
}

}  // namespace norva::agent
