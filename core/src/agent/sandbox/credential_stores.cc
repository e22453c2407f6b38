#include "agent/sandbox/credential_stores.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "util/folder_walk.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;

auto stores_log() { return log::logger("norva_core::agent::tools"); }

using Entry = fs::FolderEntry;

// The entries of a folder (nothing when it can't be listed), no link
// followed in it.
std::vector<Entry> list_folder(const stdfs::path& folder) {
  std::vector<Entry> out;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  fs::list_entries(fd, out);
  ::close(fd);
  return out;
}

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
// with `Local State`) for the user-data folder, which holds the others.
stdfs::path profile_root(stdfs::path folder, const stdfs::path& home) {
  auto inside_home = [&](const stdfs::path& p) { return p != home && fs::lies_within(p, home); };
  if (folder.filename() == "Network" && inside_home(folder.parent_path())) folder = folder.parent_path();
  const stdfs::path parent = folder.parent_path();
  struct stat info {};
  if (inside_home(parent) && ::lstat((parent / "Local State").c_str(), &info) == 0) return parent;
  return folder;
}

// Program code named after what it handles (token.py, credentials.h) is
// no store.
constexpr std::string_view kCodeExtensions[] = {
    ".py", ".pyc", ".pyi", ".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".rs", ".go", ".js", ".mjs", ".cjs",
    ".ts", ".tsx", ".jsx", ".java", ".kt", ".class", ".rb", ".php", ".pl", ".pm", ".lua", ".html", ".htm", ".css",
    ".md", ".rst", ".so", ".o", ".a", ".map"};

// Folders of installed code and package caches, which hold no store of the
// user's and would spend the search's bound: not looked into.
constexpr std::string_view kCodeFolderNames[] = {"node_modules", "site-packages", "dist-packages", "__pycache__",
                                                 ".git"};
constexpr std::string_view kCodeFoldersInHome[] = {".pyenv/versions", ".rustup/toolchains", ".cargo/registry",
                                                   ".nvm/versions", ".npm/_cacache", ".m2/repository",
                                                   ".gradle/caches", ".cache/pip"};

bool is_code_folder(std::string_view name, const stdfs::path& path, const stdfs::path& home) {
  if (std::find(std::begin(kCodeFolderNames), std::end(kCodeFolderNames), name) != std::end(kCodeFolderNames)) {
    return true;
  }
  return std::any_of(std::begin(kCodeFoldersInHome), std::end(kCodeFoldersInHome),
                     [&](std::string_view folder) { return path == home / folder; });
}

// Whether the name says the entry holds credentials or tokens, or a private
// key (files only).
bool names_credentials(std::string_view name, bool directory) {
  const std::string lower = text::to_lower_ascii(name);
  if (!directory && std::any_of(std::begin(kCodeExtensions), std::end(kCodeExtensions),
                                [&](std::string_view extension) { return lower.ends_with(extension); })) {
    return false;
  }
  if (lower.find("credential") != std::string::npos) return true;
  if (lower.find("token") != std::string::npos && lower.find("tokeniz") == std::string::npos) return true;
  if (directory) return false;
  if (lower.starts_with("id_") && !lower.ends_with(".pub")) return true;
  return lower.ends_with(".pem") || lower.ends_with(".key");
}

struct Pending {
  stdfs::path folder;
  int depth = 0;       // levels below the home
  bool by_name = false;  // the name rules hold here
};

}  // namespace

std::vector<FoundCredentialStore> find_credential_stores(const stdfs::path& home, const std::optional<stdfs::path>& config,
                                                         const std::vector<stdfs::path>& skip,
                                                         const CredentialSearchBounds& bounds) {
  std::vector<FoundCredentialStore> found;
  if (home.empty() || home == home.root_path() || !is_directory_no_follow(home)) return found;
  auto skipped = [&](const stdfs::path& path) {
    return std::any_of(skip.begin(), skip.end(), [&](const stdfs::path& s) { return fs::lies_within(path, s); });
  };
  // The configuration folder is searched by name wherever it is, once.
  const bool config_searched = config && is_directory_no_follow(*config) && !skipped(*config);
  const bool config_in_dot_folder = config && fs::lies_within(*config, home) && *config != home &&
                                    config->lexically_relative(home).begin()->string().starts_with(".");
  // The dot-folders and the configuration folder first, where the stores
  // live; then the home's other folders, for profiles only.
  std::deque<Pending> first;
  std::deque<Pending> then;
  std::size_t read = 0;
  const std::vector<Entry> top = list_folder(home);
  read += top.size();
  // Outside the dot-folders the configuration folder is searched first, by
  // name, and not again for profiles.
  const bool config_apart = config_searched && !config_in_dot_folder;
  auto searched_apart = [&](const stdfs::path& path) { return config_apart && fs::lies_within(path, *config); };
  for (const Entry& entry : top) {
    if (entry.type != fs::EntryType::Folder) continue;
    const stdfs::path path = home / entry.name;
    if (skipped(path) || searched_apart(path)) continue;
    if (entry.name.starts_with(".")) {
      first.push_back({path, 1, true});
    } else {
      then.push_back({path, 1, false});
    }
  }
  if (config_apart) first.push_back({*config, 1, true});
  bool cut = false;
  auto keep = [&](stdfs::path path, bool profile) {
    if (found.size() >= bounds.found) {
      cut = true;
      return;
    }
    const bool listed = std::any_of(found.begin(), found.end(), [&](const FoundCredentialStore& f) {
      return f.path == path || (f.profile && fs::lies_within(path, f.path));
    });
    if (!listed) found.push_back({std::move(path), profile});
  };
  for (std::deque<Pending>* queue : {&first, &then}) {
    while (!queue->empty() && !cut) {
      const Pending at = std::move(queue->front());
      queue->pop_front();
      const std::vector<Entry> entries = list_folder(at.folder);
      read += entries.size();
      if (is_profile(at.folder, entries)) {
        keep(profile_root(at.folder, home), true);
        continue;
      }
      for (const Entry& entry : entries) {
        if (at.by_name && names_credentials(entry.name, entry.type == fs::EntryType::Folder)) {
          keep(at.folder / entry.name, false);
          continue;
        }
        if (entry.type != fs::EntryType::Folder || at.depth >= bounds.depth) continue;
        stdfs::path path = at.folder / entry.name;
        if (!skipped(path) && (at.by_name || !searched_apart(path)) && !is_code_folder(entry.name, path, home)) {
          queue->push_back({std::move(path), at.depth + 1, at.by_name});
        }
      }
      if (read >= bounds.entries) cut = true;
    }
  }
  if (cut) {
    stores_log()->info("the search of {} for credential stores stopped after {} entries and {} stores found",
                       home.string(), read, found.size());
  }
  return found;
}

namespace {

struct SearchKey {
  stdfs::path home;
  std::optional<stdfs::path> config;
  std::vector<stdfs::path> skip;
  std::optional<timespec> home_changed;
  std::optional<timespec> config_changed;

  static bool same_time(const std::optional<timespec>& a, const std::optional<timespec>& b) {
    if (!a || !b) return !a && !b;
    return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
  }
  bool operator==(const SearchKey& o) const {
    return home == o.home && config == o.config && skip == o.skip && same_time(home_changed, o.home_changed) &&
           same_time(config_changed, o.config_changed);
  }
};

std::optional<timespec> changed_at(const std::optional<stdfs::path>& folder) {
  struct stat info {};
  if (!folder || ::stat(folder->c_str(), &info) != 0) return std::nullopt;
  return info.st_mtim;
}

std::mutex g_search_mutex;
std::optional<SearchKey> g_search_key;                       // guarded by g_search_mutex
std::vector<FoundCredentialStore> g_search_found;            // guarded by g_search_mutex
std::optional<CredentialSearchBounds> g_search_bounds_for_testing;  // guarded by g_search_mutex

}  // namespace

std::vector<FoundCredentialStore> credential_stores_found(const stdfs::path& home, const std::optional<stdfs::path>& config,
                                                          const std::vector<stdfs::path>& skip) {
  SearchKey key{home, config, skip, changed_at(home), changed_at(config)};
  std::lock_guard lock(g_search_mutex);
  if (g_search_key && *g_search_key == key) return g_search_found;
  g_search_found = find_credential_stores(home, config, skip, g_search_bounds_for_testing.value_or(CredentialSearchBounds{}));
  g_search_key = std::move(key);
  return g_search_found;
}

void set_credential_search_bounds_for_testing(std::optional<CredentialSearchBounds> bounds) {
  std::lock_guard lock(g_search_mutex);
  g_search_bounds_for_testing = bounds;
  g_search_key.reset();
}

}  // namespace norva::agent
