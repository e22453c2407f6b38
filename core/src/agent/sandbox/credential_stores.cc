#include "agent/sandbox/credential_stores.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "util/descriptor.h"
#include "util/folder_walk.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"
#include "util/work_threads.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;

auto stores_log() { return log::logger("norva_core::agent::tools"); }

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

// Caches and the trash: no store lives there, and they hold more entries
// than anything else in a home. Not looked into.
constexpr std::string_view kCacheFolderNames[] = {".cache", "cache", "Cache", "Code Cache", "GPUCache", "thumbnails",
                                                  "Trash"};

bool is_cache_folder(std::string_view name) {
  return std::find(std::begin(kCacheFolderNames), std::end(kCacheFolderNames), name) != std::end(kCacheFolderNames);
}

// Whether the name says the entry holds credentials, keys or passwords:
// anywhere, the names no other file takes; in the known roots and at the
// home's top level (`known_root`) also what names credentials or tokens,
// and private keys (files only).
bool names_credentials(std::string_view name, bool directory, bool known_root) {
  const std::string lower = text::to_lower_ascii(name);
  if (!directory && std::any_of(std::begin(kCodeExtensions), std::end(kCodeExtensions),
                                [&](std::string_view extension) { return lower.ends_with(extension); })) {
    return false;
  }
  const auto holds = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (holds("secret") || holds("passw") || holds("apikey") || holds("api_key")) return true;
  if (!directory && (lower == ".env" || lower.ends_with(".env") || lower == ".netrc" || lower == "auth.json" ||
                     lower.ends_with(".kdbx"))) {
    return true;
  }
  if (!known_root) return false;
  if (holds("credential")) return true;
  if (holds("token") && !holds("tokeniz")) return true;
  if (directory) return false;
  if (lower.starts_with("id_") && !lower.ends_with(".pub")) return true;
  return lower.ends_with(".pem") || lower.ends_with(".key");
}

// Where a folder lies: the home itself, a known root (by the name rules,
// watched), or one of the home's ordinary folders (profiles and the names
// no other file takes; walked last, within the search's bound).
enum class Area { Home, Known, Ordinary };

struct Pending {
  stdfs::path folder;
  int depth = 0;  // levels below the home (or the known root outside it)
  Area area = Area::Ordinary;
};

using FolderKey = std::pair<dev_t, ino_t>;

constexpr std::uint32_t kWatchedEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;

// One search of `places`, kept up to date by the watches on the folders of
// its known roots and the home (when watching). Not thread-safe: its owner
// locks.
class StoreIndex {
 public:
  StoreIndex(CredentialSearchPlaces places, CredentialSearchBounds bounds, bool watch)
      : places_(std::move(places)), bounds_(bounds) {
    if (watch) {
      inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (inotify_ < 0) behind_ = true;
    }
  }
  ~StoreIndex() {
    if (inotify_ >= 0) ::close(inotify_);
  }
  StoreIndex(const StoreIndex&) = delete;
  StoreIndex& operator=(const StoreIndex&) = delete;

  // The whole search.
  void search() {
    const stdfs::path& home = places_.home;
    if (home.empty() || home == home.root_path()) return;
    std::deque<Pending> known;
    std::deque<Pending> ordinary;
    // The configuration and data folders first, wherever they are, then
    // ~/snap; the home's own entries, and its dot-folders, come with it.
    for (const std::optional<stdfs::path>& root :
         {places_.config, places_.data, std::optional<stdfs::path>(home / "snap")}) {
      if (root && !skipped(*root)) known.push_back({*root, 1, Area::Known});
    }
    known.push_front({home, 0, Area::Home});
    std::size_t budget = bounds_.other_entries;
    walk(known, ordinary, nullptr, visited_);
    walk(ordinary, ordinary, &budget, visited_);
    if (budget == 0) {
      stores_log()->info("the search of {} for credential stores left the home's ordinary folders after {} entries",
                         home.string(), bounds_.other_entries);
    }
  }

  // Looks at what was made in the watched folders since the last look;
  // true when that found a store.
  bool drain() {
    if (inotify_ < 0) return false;
    const std::size_t before = found_.size();
    std::deque<Pending> known;
    std::deque<Pending> ordinary;
    std::vector<Pending> moved_in;  // folders moved in, walked afresh
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) behind_ = true;
        if (event->mask & IN_IGNORED) watched_.erase(event->wd);
        const auto it = watched_.find(event->wd);
        if (it == watched_.end() || event->len == 0) continue;
        const Pending folder = it->second;
        const std::string name(event->name);
        look_at_profile(folder, name);
        std::optional<Pending> child = classify(folder, {name, entry_type_at(folder.folder / name)});
        if (!child) continue;
        if (event->mask & IN_MOVED_TO) {
          moved_in.push_back(*child);
        } else {
          (child->area == Area::Ordinary ? ordinary : known).push_back(*child);
        }
      }
    }
    walk(known, ordinary, nullptr, visited_);
    std::size_t budget = bounds_.other_entries;
    walk(ordinary, ordinary, &budget, visited_);
    for (const Pending& child : moved_in) {
      // A folder moved in keeps its identity: its folders are walked (and
      // watched) again by their new paths.
      std::set<FolderKey> fresh;
      std::deque<Pending> queue{child};
      std::deque<Pending> rest;
      walk(queue, rest, nullptr, fresh);
      walk(rest, rest, &budget, fresh);
      visited_.insert(fresh.begin(), fresh.end());
    }
    return found_.size() != before;
  }

  const std::vector<FoundCredentialStore>& found() const { return found_; }
  // The watches fell behind: what is made may go unseen until the next
  // whole search.
  bool behind() const { return behind_; }
  const CredentialSearchPlaces& places() const { return places_; }
  const CredentialSearchBounds& bounds() const { return bounds_; }

 private:
  bool skipped(const stdfs::path& path) const {
    if (places_.cache && fs::lies_within(path, *places_.cache)) return true;
    return std::any_of(places_.skip.begin(), places_.skip.end(),
                       [&](const stdfs::path& s) { return fs::lies_within(path, s); });
  }

  static fs::EntryType entry_type_at(const stdfs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return fs::EntryType::Other;
    return fs::entry_type_of(info.st_mode);
  }

  // The folder a folder link in the home leads to, when it leads to one
  // inside the home.
  std::optional<stdfs::path> link_target(const stdfs::path& link) const {
    struct stat info {};
    if (::stat(link.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    std::error_code ec;
    stdfs::path target = stdfs::canonical(link, ec);
    if (ec || target == places_.home || !fs::lies_within(target, places_.home)) return std::nullopt;
    return target;
  }

  // What the entry `entry` of `at` is to the search: a store kept now, or a
  // folder to walk (nothing when neither).
  std::optional<Pending> classify(const Pending& at, const fs::FolderEntry& entry) {
    const stdfs::path path = at.folder / entry.name;
    std::optional<stdfs::path> folder;
    if (entry.type == fs::EntryType::Folder) folder = path;
    if (entry.type == fs::EntryType::Link) folder = link_target(path);
    if (names_credentials(entry.name, folder.has_value(), at.area != Area::Ordinary)) {
      keep(folder && entry.type == fs::EntryType::Link ? *folder : path, false);
      return std::nullopt;
    }
    if (!folder || at.depth >= bounds_.depth || skipped(*folder) || is_cache_folder(entry.name) ||
        is_code_folder(entry.name, *folder, places_.home)) {
      return std::nullopt;
    }
    Area area = at.area;
    if (at.area == Area::Home) area = entry.name.starts_with(".") ? Area::Known : Area::Ordinary;
    return Pending{std::move(*folder), at.depth + 1, area};
  }

  // A name made in `at` may make it a profile.
  void look_at_profile(const Pending& at, std::string_view name) {
    if (name != "Cookies" && name != "Login Data" && name != "Local Storage" && name != "leveldb" &&
        name != "Local State") {
      return;
    }
    for (const stdfs::path& folder : {at.folder, at.folder.parent_path()}) {
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;
      std::vector<fs::FolderEntry> entries;
      fs::list_entries(fd, entries, bounds_.folder_entries);
      ::close(fd);
      if (is_profile(folder, entries)) keep(profile_root(folder, places_.home), true);
    }
    // A user-data folder stands for the profiles in it.
    if (name == "Local State") {
      const bool holds_profile = std::any_of(found_.begin(), found_.end(), [&](const FoundCredentialStore& f) {
        return f.profile && f.path.parent_path() == at.folder;
      });
      if (holds_profile) keep(at.folder, true);
    }
  }

  void keep(stdfs::path path, bool profile) {
    if (found_paths_.contains(path.native())) return;
    for (stdfs::path up = path.parent_path(); !up.empty() && up != up.root_path(); up = up.parent_path()) {
      if (profiles_.contains(up.native())) return;
    }
    if (found_.size() >= bounds_.found) {
      if (!cut_) stores_log()->info("the search of {} for credential stores keeps {} stores at most",
                                     places_.home.string(), bounds_.found);
      cut_ = true;
      return;
    }
    found_paths_.insert(path.native());
    if (profile) profiles_.insert(path.native());
    found_.push_back({std::move(path), profile});
  }

  // Walks `queue` breadth first: the ordinary folders it meets go to
  // `ordinary` (which may be `queue`), each folder once (`visited`), within
  // `budget` entries when given.
  void walk(std::deque<Pending>& queue, std::deque<Pending>& ordinary, std::size_t* budget,
            std::set<FolderKey>& visited) {
    while (!queue.empty() && !cut_) {
      if (budget != nullptr && *budget == 0) {
        queue.clear();
        return;
      }
      const Pending at = std::move(queue.front());
      queue.pop_front();
      const int fd = ::open(at.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;
      fs::UniqueFd folder(fd);
      struct stat info {};
      if (::fstat(fd, &info) != 0 || !visited.insert({info.st_dev, info.st_ino}).second) continue;
      // Watched before it is listed: what is made after the listing is told.
      if (at.area != Area::Ordinary) watch(at);
      std::vector<fs::FolderEntry> entries;
      fs::list_entries(fd, entries, bounds_.folder_entries);
      if (budget != nullptr) *budget -= std::min(*budget, entries.size());
      if (at.area != Area::Home && is_profile(at.folder, entries)) {
        keep(profile_root(at.folder, places_.home), true);
        continue;
      }
      for (const fs::FolderEntry& entry : entries) {
        if (std::optional<Pending> child = classify(at, entry)) {
          (child->area == Area::Ordinary ? ordinary : queue).push_back(std::move(*child));
        }
      }
    }
  }

  void watch(const Pending& at) {
    if (inotify_ < 0) return;
    const int wd = ::inotify_add_watch(inotify_, at.folder.c_str(), kWatchedEvents);
    if (wd < 0) {
      // The kernel's bound on watches: what is made past it is seen at the
      // next whole search.
      if (!behind_) {
        stores_log()->info("credential stores: {} cannot be watched ({}); the home is searched again every {} s",
                           at.folder.string(), std::generic_category().message(errno), kSearchAgainAfter.count());
      }
      behind_ = true;
      return;
    }
    watched_[wd] = at;
  }

 public:
  static constexpr std::chrono::seconds kSearchAgainAfter{30};

 private:
  CredentialSearchPlaces places_;
  CredentialSearchBounds bounds_;
  std::vector<FoundCredentialStore> found_;
  std::unordered_set<std::string> found_paths_;
  std::unordered_set<std::string> profiles_;
  std::set<FolderKey> visited_;
  std::unordered_map<int, Pending> watched_;
  int inotify_ = -1;
  bool behind_ = false;
  bool cut_ = false;
};

struct KeptSearch {
  std::unique_ptr<StoreIndex> index;
  std::shared_ptr<const std::vector<FoundCredentialStore>> found;
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point searched;
  bool searching_again = false;
};

std::mutex g_search_mutex;
std::optional<KeptSearch> g_kept;                                   // guarded by g_search_mutex
std::optional<CredentialSearchBounds> g_search_bounds_for_testing;  // guarded by g_search_mutex
std::uint64_t g_generation = 0;                                     // guarded by g_search_mutex

CredentialSearchBounds search_bounds() { return g_search_bounds_for_testing.value_or(CredentialSearchBounds{}); }

// Searches `places` whole off the calling thread, and puts the result in
// place of the kept one when that is still for the same places.
void search_again_in_background(CredentialSearchPlaces places, CredentialSearchBounds bounds) {
  const bool started = background_work_threads().start([places = std::move(places), bounds](std::stop_token) {
    auto index = std::make_unique<StoreIndex>(places, bounds, true);
    index->search();
    std::lock_guard lock(g_search_mutex);
    if (!g_kept || g_kept->index->places() != places || !(g_kept->index->bounds() == bounds)) return;
    g_kept->found = std::make_shared<const std::vector<FoundCredentialStore>>(index->found());
    g_kept->index = std::move(index);
    g_kept->generation = ++g_generation;
    g_kept->searched = std::chrono::steady_clock::now();
    g_kept->searching_again = false;
  });
  if (!started) g_kept->searching_again = false;
}

}  // namespace

std::vector<FoundCredentialStore> find_credential_stores(const CredentialSearchPlaces& places,
                                                         const CredentialSearchBounds& bounds) {
  StoreIndex index(places, bounds, false);
  index.search();
  return index.found();
}

CredentialStores credential_stores_found(const CredentialSearchPlaces& places) {
  std::lock_guard lock(g_search_mutex);
  const CredentialSearchBounds bounds = search_bounds();
  if (!g_kept || g_kept->index->places() != places || !(g_kept->index->bounds() == bounds)) {
    // Nothing kept for these places: nothing to serve meanwhile.
    auto index = std::make_unique<StoreIndex>(places, bounds, true);
    index->search();
    g_kept.emplace();
    g_kept->found = std::make_shared<const std::vector<FoundCredentialStore>>(index->found());
    g_kept->index = std::move(index);
    g_kept->generation = ++g_generation;
    g_kept->searched = std::chrono::steady_clock::now();
    return {g_kept->found, g_kept->generation};
  }
  if (g_kept->index->drain()) {
    g_kept->found = std::make_shared<const std::vector<FoundCredentialStore>>(g_kept->index->found());
    g_kept->generation = ++g_generation;
  }
  if (g_kept->index->behind() && !g_kept->searching_again &&
      std::chrono::steady_clock::now() - g_kept->searched >= StoreIndex::kSearchAgainAfter) {
    g_kept->searching_again = true;
    search_again_in_background(places, bounds);
  }
  return {g_kept->found, g_kept->generation};
}

void set_credential_search_bounds_for_testing(std::optional<CredentialSearchBounds> bounds) {
  std::lock_guard lock(g_search_mutex);
  g_search_bounds_for_testing = bounds;
  g_kept.reset();
}

}  // namespace norva::agent
