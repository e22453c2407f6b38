#include "agent/sandbox/visible_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "agent/sandbox/credential_stores.h"
#include "platform/home.h"
#include "util/config.h"
#include "util/descriptor.h"
#include "util/folder_walk.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;

auto visible_log() { return log::logger("norva_core::agent::shell"); }

std::optional<stdfs::path> visible_canonical_folder(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path canonical = stdfs::canonical(path, ec);
  if (ec || !stdfs::is_directory(canonical, ec) || ec) return std::nullopt;
  return canonical;
}

bool visible_is_folder(const stdfs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool visible_exists(const stdfs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Sorted, without those inside another.
void visible_drop_nested(std::vector<stdfs::path>& folders) {
  std::sort(folders.begin(), folders.end());
  std::vector<stdfs::path> kept;
  for (stdfs::path& folder : folders) {
    if (!fs::lies_within_any(folder, kept)) kept.push_back(std::move(folder));
  }
  folders = std::move(kept);
}

// `path` as the person writes it: ~ for the home.
std::string as_written(const stdfs::path& path, const std::optional<stdfs::path>& home) {
  if (home && fs::lies_within(path, *home)) {
    const stdfs::path below = path.lexically_relative(*home);
    return below == "." ? std::string("~") : "~/" + below.string();
  }
  return path.string();
}

// Whether a folder holding `bin` is an install prefix, not a project that
// keeps its scripts in `bin`: it holds a library folder and nothing a
// repository or a project has.
bool looks_like_prefix(const stdfs::path& folder) {
  if (!visible_is_folder(folder / "lib") && !visible_is_folder(folder / "libexec")) return false;
  return !visible_exists(folder / ".git") && !visible_exists(folder / ".env") && !visible_exists(folder / "src");
}

// The folders of the system's own layout, shown whole.
bool in_system_layout(const stdfs::path& folder) {
  for (const char* root : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc"}) {
    if (fs::lies_within(folder, root)) return true;
  }
  return false;
}

struct ChosenFolders {
  std::vector<stdfs::path> folders;
  std::vector<WithheldFolder> withheld;
};

// shell.readable, as far as it names folders, with a note for each entry
// that names none; nothing when the configuration cannot be read (warned
// once for each reason).
ChosenFolders chosen_folders(const std::optional<stdfs::path>& home) {
  static std::mutex warned_mutex;
  static std::set<std::string> warned;
  const auto warn_once = [&](const std::string& text) {
    std::lock_guard lock(warned_mutex);
    if (warned.insert(text).second) visible_log()->warn("{}", text);
  };
  ChosenFolders out;
  std::vector<std::string> listed;
  try {
    listed = NorvaConfig::load().shell_readable;
  } catch (const std::exception& e) {
    warn_once(fmt::format("shell.readable not read, no folder of the home is shared with the agent's tools: {}",
                          e.what()));
    return out;
  }
  for (const std::string& entry : listed) {
    const std::string_view written = text::trim_ascii(entry);
    const stdfs::path path = expand_tilde(written);
    std::string why;
    std::optional<stdfs::path> folder;
    std::error_code ec;
    if (!path.is_absolute()) {
      why = fmt::format("{} in shell.readable is not shared: it is no absolute path (write it from / or ~)", written);
    } else if (!stdfs::exists(path, ec)) {
      why = fmt::format("{} in shell.readable is not shared: it does not exist", written);
    } else if (folder = visible_canonical_folder(path); !folder) {
      why = fmt::format("{} in shell.readable is not shared: it is no folder", written);
    } else if (*folder == folder->root_path()) {
      why = fmt::format("{} in shell.readable is not shared: the whole machine cannot be; share its folders", written);
    } else if (fs::lies_within(*folder, "/proc") || fs::lies_within(*folder, "/dev")) {
      // The call's own /proc and /dev stand there: the host's would show
      // every process and device.
      why = fmt::format("{} in shell.readable is not shared: it is the system's own view of processes or devices",
                        written);
    }
    if (!why.empty()) {
      warn_once("shell.readable: " + why);
      out.withheld.push_back({path.lexically_normal(), std::move(why)});
      continue;
    }
    out.folders.push_back(std::move(*folder));
  }
  (void)home;
  return out;
}

// The files and folders of /etc that other users cannot read (a root
// norva's commands would read them by owning them: /etc/shadow, the host's
// keys), found by a walk kept while /etc's folders do not change.
struct EtcSearch {
  std::vector<ToolMask> unreadable;
  std::vector<SearchedFolder> folders;
};

void etc_walk(const stdfs::path& folder, int depth, EtcSearch& out) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const fs::UniqueFd held(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  out.folders.push_back({folder, info.st_dev, info.st_ino,
                         static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec});
  std::vector<fs::FolderEntry> entries;
  fs::list_entries(fd, entries, 20000);
  for (const fs::FolderEntry& entry : entries) {
    if (entry.type != fs::EntryType::File && entry.type != fs::EntryType::Folder) continue;
    struct stat st {};
    if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if ((st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)) {
        out.unreadable.push_back({folder / entry.name, true, DeniedKind::Unreadable});
      } else if (depth < 8) {
        etc_walk(folder / entry.name, depth + 1, out);
      }
    } else if (S_ISREG(st.st_mode) && (st.st_mode & S_IROTH) == 0) {
      out.unreadable.push_back({folder / entry.name, false, DeniedKind::Unreadable});
    }
  }
}

std::vector<ToolMask> etc_unreadable() {
  static std::mutex mutex;
  static std::optional<EtcSearch> kept;
  std::lock_guard lock(mutex);
  bool holds = kept.has_value();
  for (std::size_t i = 0; holds && i < kept->folders.size(); ++i) {
    const SearchedFolder& folder = kept->folders[i];
    struct stat info {};
    holds = ::lstat(folder.path.c_str(), &info) == 0 && info.st_dev == folder.device && info.st_ino == folder.inode &&
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec == folder.modified_ns;
  }
  if (!holds) {
    kept.emplace();
    etc_walk("/etc", 0, *kept);
  }
  return kept->unreadable;
}

// What a store's files are: their identities, a few levels deep, with the
// folders read on the way.
struct StoreIdentities {
  std::vector<stdfs::path> stores;
  std::set<std::pair<dev_t, ino_t>> files;
  std::vector<SearchedFolder> folders;
};

SearchedFolder stamp_of(const stdfs::path& path, const struct stat& info) {
  return {path, info.st_dev, info.st_ino,
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

void store_identities(const stdfs::path& path, int depth, std::size_t& budget, StoreIdentities& out) {
  struct stat st {};
  if (budget == 0) return;
  if (::lstat(path.c_str(), &st) != 0) {
    // A store that is not there yet: kept as missing, so that its coming
    // is seen.
    if (depth == 0) out.folders.push_back({path});
    return;
  }
  --budget;
  if (S_ISREG(st.st_mode)) {
    out.files.insert({st.st_dev, st.st_ino});
    if (depth == 0) out.folders.push_back(stamp_of(path, st));
    return;
  }
  if (!S_ISDIR(st.st_mode) || depth > 3) return;
  out.folders.push_back(stamp_of(path, st));
  std::error_code ec;
  for (stdfs::directory_iterator it(path, ec), end; !ec && it != end && budget > 0; it.increment(ec)) {
    store_identities(it->path(), depth + 1, budget, out);
  }
}

// The identities of the files of `stores`, kept while the stores are the
// same and none of their folders changed (each call would otherwise read
// every store again wherever a shown folder holds a hard link).
std::set<std::pair<dev_t, ino_t>> kept_store_identities(const std::vector<stdfs::path>& stores) {
  static std::mutex mutex;
  static std::optional<StoreIdentities> kept;
  std::lock_guard lock(mutex);
  bool holds = kept && kept->stores == stores;
  for (std::size_t i = 0; holds && i < kept->folders.size(); ++i) {
    const SearchedFolder& was = kept->folders[i];
    struct stat info {};
    holds = ::lstat(was.path.c_str(), &info) == 0 ? stamp_of(was.path, info) == was : was == SearchedFolder{was.path};
  }
  if (!holds) {
    kept.emplace();
    kept->stores = stores;
    for (const stdfs::path& store : stores) {
      std::size_t budget = 4000;
      store_identities(store, 0, budget, *kept);
    }
  }
  return kept->files;
}

std::string bound_note(const stdfs::path& folder, const std::optional<stdfs::path>& home, SearchBound bound) {
  const CredentialSearchBounds bounds;
  const std::string name = as_written(folder, home);
  switch (bound) {
    case SearchBound::Found:
      return fmt::format("{} is not shared: it holds more than {} credential stores; share its subfolders", name,
                         bounds.found);
    case SearchBound::Depth:
      return fmt::format("{} is not shared: it holds folders deeper than {} levels; share its subfolders", name,
                         bounds.depth);
    default:
      return fmt::format("{} is not shared: it holds more than {} entries; share its subfolders", name,
                         bounds.entries);
  }
}

}  // namespace

std::vector<stdfs::path> tool_folders(std::string_view path_variable, const stdfs::path& home) {
  std::vector<stdfs::path> out;
  for (const std::string& entry : text::split(path_variable, ":")) {
    if (entry.empty() || !stdfs::path(entry).is_absolute()) continue;
    const std::optional<stdfs::path> folder = visible_canonical_folder(entry);
    if (!folder || *folder == home || !fs::lies_within(*folder, home)) continue;
    const stdfs::path parent = folder->parent_path();
    const std::string name = folder->filename().string();
    if (parent == home || (name != "bin" && name != "shims")) {
      out.push_back(*folder);
    } else if (name == "shims") {
      out.push_back(parent);
    } else if (parent == home / ".local") {
      out.push_back(*folder);
      if (visible_is_folder(parent / "lib")) out.push_back(parent / "lib");
    } else if (looks_like_prefix(parent)) {
      out.push_back(parent);
    } else {
      out.push_back(*folder);
    }
  }
  visible_drop_nested(out);
  return out;
}

std::vector<stdfs::path> system_tool_folders(std::string_view path_variable, const stdfs::path& home) {
  std::vector<stdfs::path> out;
  for (const std::string& entry : text::split(path_variable, ":")) {
    if (entry.empty() || !stdfs::path(entry).is_absolute()) continue;
    const std::optional<stdfs::path> folder = visible_canonical_folder(entry);
    if (!folder || fs::lies_within(*folder, home) || in_system_layout(*folder)) continue;
    if (fs::lies_within(*folder, "/nix/store")) {
      out.emplace_back("/nix/store");
      continue;
    }
    // A top-level folder is never shown whole for a tool.
    if (std::distance(folder->begin(), folder->end()) < 3) continue;
    const stdfs::path parent = folder->parent_path();
    const std::string name = folder->filename().string();
    const bool deep_parent = std::distance(parent.begin(), parent.end()) >= 3;
    if (name == "shims" && deep_parent) {
      out.push_back(parent);
    } else if ((name == "bin" || name == "sbin") && deep_parent && looks_like_prefix(parent)) {
      out.push_back(parent);
    } else {
      out.push_back(*folder);
    }
  }
  visible_drop_nested(out);
  return out;
}

std::vector<std::pair<stdfs::path, stdfs::path>> tool_folder_links(std::string_view path_variable,
                                                                   const stdfs::path& home) {
  std::vector<std::pair<stdfs::path, stdfs::path>> out;
  for (const std::string& entry : text::split(path_variable, ":")) {
    if (entry.empty() || !stdfs::path(entry).is_absolute()) continue;
    stdfs::path named = stdfs::path(entry).lexically_normal();
    if (!named.has_filename()) named = named.parent_path();
    const std::optional<stdfs::path> folder = visible_canonical_folder(named);
    if (!folder || *folder == named || *folder == home || !fs::lies_within(*folder, home)) continue;
    if (named == home || !fs::lies_within(named, home)) continue;
    if (std::none_of(out.begin(), out.end(), [&](const auto& link) { return link.first == named; })) {
      out.emplace_back(std::move(named), *folder);
    }
  }
  return out;
}

std::vector<stdfs::path> tool_install_folders(const std::vector<stdfs::path>& tools, const stdfs::path& home) {
  std::vector<stdfs::path> out;
  for (const stdfs::path& tool : tools) {
    if (tool.filename() != "bin") continue;
    std::error_code ec;
    std::size_t listed = 0;
    for (stdfs::directory_iterator it(tool, ec), end; !ec && it != end && listed < 2000; it.increment(ec), ++listed) {
      std::error_code link_ec;
      if (!it->is_symlink(link_ec)) continue;
      const stdfs::path target = stdfs::canonical(it->path(), link_ec);
      if (link_ec || !fs::lies_within(target, home) || fs::lies_within_any(target, tools)) continue;
      // The program's own folder, or the environment around its bin
      // folder (a virtual environment: bin, lib, pyvenv.cfg).
      stdfs::path folder = target.parent_path();
      if (folder.filename() == "bin" && visible_exists(folder.parent_path() / "pyvenv.cfg")) {
        folder = folder.parent_path();
      }
      const stdfs::path below = folder.lexically_relative(home);
      if (std::distance(below.begin(), below.end()) < 3) continue;  // never ~/.local/share itself
      if (visible_exists(folder / ".env") || visible_exists(folder / ".git")) continue;
      out.push_back(std::move(folder));
    }
  }
  visible_drop_nested(out);
  return out;
}

ToolVisibleSet tool_visible_set(const std::vector<stdfs::path>& writable) {
  ToolVisibleSet set;
  set.writable = writable;
  if (const std::optional<stdfs::path> home = platform::home_dir()) {
    if (std::optional<stdfs::path> canonical = visible_canonical_folder(*home); canonical && *canonical != "/") {
      set.home = std::move(canonical);
    }
  }

  // The deny-list where it leads now: a link re-pointed since the list was
  // made is followed to where it leads at this call.
  const std::shared_ptr<const DeniedPaths> denied = tool_denied_paths();
  for (const DeniedPath& entry : denied->entries) {
    std::error_code ec;
    stdfs::path target = stdfs::canonical(entry.path, ec);
    if (ec || target == target.root_path()) continue;
    const bool directory = stdfs::is_directory(target, ec);
    if (ec) continue;
    set.denied.push_back({std::move(target), directory, entry.kind});
  }
  const std::size_t named_count = set.denied.size();
  const auto inside_denied = [&](const stdfs::path& folder) {
    return std::any_of(set.denied.begin(), set.denied.begin() + static_cast<std::ptrdiff_t>(named_count),
                       [&](const ToolMask& d) { return fs::lies_within(folder, d.path); });
  };
  for (ToolMask& mask : etc_unreadable()) set.denied.push_back(std::move(mask));

  const char* path_value = std::getenv("PATH");
  const std::string path_variable = path_value != nullptr ? path_value : "";
  const stdfs::path home_or_none = set.home ? *set.home : stdfs::path("/nonexistent-home");
  if (set.home) {
    set.tools = tool_folders(path_variable, *set.home);
    std::erase_if(set.tools, inside_denied);
    for (stdfs::path& folder : tool_install_folders(set.tools, *set.home)) {
      if (!inside_denied(folder)) set.tools.push_back(std::move(folder));
    }
    // A link's name is shown only where it leads to a tool folder shown,
    // and where no shown folder holds the link itself already.
    for (auto& link : tool_folder_links(path_variable, *set.home)) {
      if (fs::lies_within_any(link.second, set.tools) && !fs::lies_within_any(link.first, set.tools) &&
          !inside_denied(link.first)) {
        set.tool_links.push_back(std::move(link));
      }
    }
  }
  for (stdfs::path& folder : system_tool_folders(path_variable, home_or_none)) {
    if (!inside_denied(folder)) set.tools.push_back(std::move(folder));
  }
  visible_drop_nested(set.tools);

  ChosenFolders chosen = chosen_folders(set.home);
  set.withheld = std::move(chosen.withheld);
  set.chosen = std::move(chosen.folders);
  std::erase_if(set.chosen, inside_denied);
  visible_drop_nested(set.chosen);
  // Every shown folder is searched alike. A chosen folder is shown without
  // the stores found in it, or not at all when the search cannot finish
  // (what lies past the bound could hold anything), and that is said; a
  // tool folder is shown in any case, for the person's tools to run,
  // without what the search found.
  std::vector<stdfs::path> shown;
  std::vector<LinkedFile> linked;
  const auto take = [&](const CredentialSearch& search) {
    for (const FoundCredentialStore& store : search.found) {
      set.denied.push_back({store.path, store.directory, DeniedKind::Credentials});
    }
    linked.insert(linked.end(), search.linked.begin(), search.linked.end());
  };
  for (const stdfs::path& folder : set.chosen) {
    const std::shared_ptr<const CredentialSearch> search = kept_credential_search(folder, CredentialSearchBounds{});
    if (!search->complete) {
      set.withheld.push_back({folder, bound_note(folder, set.home, search->bound)});
      static std::mutex warned_mutex;
      static std::set<std::string> warned;
      std::lock_guard lock(warned_mutex);
      if (warned.insert(folder.native()).second) visible_log()->warn("shell.readable: {}", set.withheld.back().note);
      continue;
    }
    take(*search);
    shown.push_back(folder);
  }
  set.chosen = std::move(shown);
  for (const stdfs::path& folder : set.tools) {
    if (!set.home || !fs::lies_within(folder, *set.home)) continue;  // the system's tools hold the system's files
    take(*kept_credential_search(folder, CredentialSearchBounds{}));
  }
  // A shown file that is one of the person's named stores under another
  // name (a hard link of ~/.ssh/id_rsa) is masked as the store is.
  if (!linked.empty()) {
    std::vector<stdfs::path> stores;
    for (std::size_t i = 0; i < named_count; ++i) stores.push_back(set.denied[i].path);
    const std::set<std::pair<dev_t, ino_t>> identities = kept_store_identities(stores);
    for (const LinkedFile& file : linked) {
      if (identities.contains({file.device, file.inode})) {
        set.denied.push_back({file.path, false, DeniedKind::Credentials});
      }
    }
  }
  return set;
}

}  // namespace norva::agent
