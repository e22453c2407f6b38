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
#include "agent/sandbox/etc_copy.h"
#include "platform/home.h"
#include "util/config.h"
#include "util/descriptor.h"
#include "util/folder_walk.h"
#include "util/folder_watch.h"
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
ChosenFolders chosen_folders() {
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
    std::string code;
    std::optional<stdfs::path> folder;
    std::error_code ec;
    if (!path.is_absolute()) {
      why = fmt::format("{} in shell.readable is not shared: it is no absolute path (write it from / or ~)", written);
      code = "shared.not_absolute";
    } else if (!stdfs::exists(path, ec)) {
      why = fmt::format("{} in shell.readable is not shared: it does not exist", written);
      code = "shared.missing";
    } else if (folder = visible_canonical_folder(path); !folder) {
      why = fmt::format("{} in shell.readable is not shared: it is no folder", written);
      code = "shared.no_folder";
    } else if (*folder == folder->root_path()) {
      why = fmt::format("{} in shell.readable is not shared: the whole machine cannot be; share its folders", written);
      code = "shared.whole_machine";
    } else if (fs::lies_within(*folder, "/proc") || fs::lies_within(*folder, "/dev")) {
      // The call's own /proc and /dev stand there: the host's would show
      // every process and device.
      why = fmt::format("{} in shell.readable is not shared: it is the system's own view of processes or devices",
                        written);
      code = "shared.system_view";
    }
    if (!why.empty()) {
      warn_once("shell.readable: " + why);
      out.withheld.push_back(
          {path.lexically_normal(), {std::move(why), Coded{std::move(code), {{"folder", std::string(written)}}}}});
      continue;
    }
    out.folders.push_back(std::move(*folder));
  }
  return out;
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

CodedText bound_note(const stdfs::path& folder, const std::optional<stdfs::path>& home, SearchBound bound) {
  const CredentialSearchBounds bounds;
  const std::string name = as_written(folder, home);
  const auto note = [&](std::string text, std::string_view code, std::uint64_t count) {
    return CodedText{std::move(text), Coded{std::string(code), {{"folder", name}, {"count", count}}}};
  };
  switch (bound) {
    case SearchBound::Found:
      return note(fmt::format("{} is not shared: it holds more than {} credential stores; share its subfolders", name,
                              bounds.found),
                  "shared.too_many_stores", bounds.found);
    case SearchBound::Depth:
      return note(fmt::format("{} is not shared: it holds folders deeper than {} levels; share its subfolders", name,
                              bounds.depth),
                  "shared.too_deep", static_cast<std::uint64_t>(bounds.depth));
    default:
      return note(fmt::format("{} is not shared: it holds more than {} entries; share its subfolders", name,
                              bounds.entries),
                  "shared.too_many_entries", bounds.entries);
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

namespace {

// The folders of `path_variable` inside `home` that PATH names through a
// link: each as PATH names it (normal), with where it leads.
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

// The install folders that the programs of the PATH folders `tools` lead
// into through a link, elsewhere in `home`: a pipx venv
// (~/.local/bin/x -> ~/.local/share/pipx/venvs/x/bin/x gives
// ~/.local/share/pipx/venvs/x), canonical.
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

// The configuration file as it is now: a change to it is a new
// shell.readable.
struct ConfigStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const ConfigStamp&) const = default;
};

ConfigStamp config_stamp(const std::optional<stdfs::path>& home) {
  ConfigStamp out;
  struct stat st {};
  if (!home || ::stat((*home / ".norva" / "config.json").c_str(), &st) != 0) return out;
  out = {true, st.st_dev, st.st_ino, st.st_size,
         static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
         static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  return out;
}

// What the set is made of besides the task's folders, as it was when it was
// made.
struct SetInputs {
  std::string path_variable;
  std::optional<std::string> home_variable;
  ConfigStamp config;
  std::shared_ptr<const DeniedPaths> denied;
  bool operator==(const SetInputs& other) const {
    return path_variable == other.path_variable && home_variable == other.home_variable && config == other.config &&
           denied == other.denied;
  }
};

SetInputs set_inputs(const std::optional<stdfs::path>& home) {
  SetInputs in;
  if (const char* path = std::getenv("PATH"); path != nullptr) in.path_variable = path;
  if (const char* value = std::getenv("HOME"); value != nullptr) in.home_variable = value;
  in.config = config_stamp(home);
  in.denied = tool_denied_paths();
  return in;
}

// The set of everything but the task's folders, kept while its inputs hold:
// the variables and the configuration it was made of are the same, the
// kernel tells of no change in the folders whose entries it read, /etc's
// copy and each search it used are still current.
struct KeptSet {
  SetInputs inputs;
  ToolVisibleSet set;
  std::unique_ptr<fs::FolderWatch> watch;
  std::vector<std::pair<stdfs::path, CredentialSearchBounds>> searched;
  std::vector<std::shared_ptr<const CredentialSearch>> searches;

  bool holds(const SetInputs& now) const {
    if (!(now == inputs) || !watch->quiet()) return false;
    if (!etc_copy_holds(*set.etc)) return false;
    for (std::size_t i = 0; i < searched.size(); ++i) {
      if (kept_credential_search(searched[i].first, searched[i].second).get() != searches[i].get()) return false;
    }
    return true;
  }
};

// Watches the folder whose entries decide what `path` is: the folder
// itself, or where it is missing the nearest folder around it that is
// there, so that its making is seen.
void watch_around(fs::FolderWatch& watch, stdfs::path path) {
  for (; !path.empty(); path = path.parent_path()) {
    if (visible_is_folder(path)) {
      watch.add(path);
      return;
    }
    if (path == path.root_path()) return;
  }
}

std::unique_ptr<KeptSet> make_set(SetInputs inputs) {
  auto kept = std::make_unique<KeptSet>();
  kept->watch = std::make_unique<fs::FolderWatch>(fs::FolderWatch::Names);
  fs::FolderWatch& watch = *kept->watch;
  ToolVisibleSet& set = kept->set;
  if (const std::optional<stdfs::path> home = platform::home_dir()) {
    if (std::optional<stdfs::path> canonical = visible_canonical_folder(*home); canonical && *canonical != "/") {
      set.home = std::move(canonical);
    }
  }
  // The system's layout, and the little of /var that is shown.
  for (const char* folder : {"/", "/var", "/var/lib", "/var/cache"}) watch_around(watch, folder);
  set.etc = etc_copy();

  // The deny-list where it leads now: a link re-pointed since is a change
  // of the folder that holds it.
  for (const DeniedPath& entry : inputs.denied->entries) {
    watch_around(watch, entry.path.parent_path());
    std::error_code ec;
    stdfs::path target = stdfs::canonical(entry.path, ec);
    if (ec || target == target.root_path()) continue;
    const bool directory = stdfs::is_directory(target, ec);
    if (ec) continue;
    if (target != entry.path) watch_around(watch, target.parent_path());
    set.denied.push_back({std::move(target), directory, entry.kind});
  }
  const std::size_t named_count = set.denied.size();
  const auto inside_denied = [&](const stdfs::path& folder) {
    return std::any_of(set.denied.begin(), set.denied.begin() + static_cast<std::ptrdiff_t>(named_count),
                       [&](const ToolMask& d) { return fs::lies_within(folder, d.path); });
  };
  for (const ToolMask& mask : set.etc->withheld) set.denied.push_back(mask);

  // The person's tools: each PATH folder and the folder around it (whose
  // lib, .git and the like make it a prefix).
  const std::string& path_variable = inputs.path_variable;
  for (const std::string& entry : text::split(path_variable, ":")) {
    if (entry.empty() || !stdfs::path(entry).is_absolute()) continue;
    const stdfs::path named = stdfs::path(entry).lexically_normal();
    watch_around(watch, named);
    watch_around(watch, named.parent_path());
    std::error_code ec;
    const stdfs::path real = stdfs::canonical(named, ec);
    if (!ec && real != named) {
      watch_around(watch, real);
      watch_around(watch, real.parent_path());
    }
  }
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

  ChosenFolders chosen = chosen_folders();
  for (const WithheldFolder& folder : chosen.withheld) {
    if (folder.path.is_absolute()) watch_around(watch, folder.path);
  }
  set.withheld = std::move(chosen.withheld);
  set.chosen = std::move(chosen.folders);
  for (const stdfs::path& folder : set.chosen) watch_around(watch, folder.parent_path());
  std::erase_if(set.chosen, inside_denied);
  visible_drop_nested(set.chosen);
  // Every shown folder is searched alike. A chosen folder is shown without
  // the stores found in it, or not at all when the search cannot finish
  // (what lies past the bound could hold anything), and that is said; a
  // tool folder is searched whole, wherever it lies, for it is shown in any
  // case for the person's tools to run (the Nix store, whose files are
  // every user's by design, is not).
  std::vector<stdfs::path> shown;
  std::vector<LinkedFile> linked;
  const auto search = [&](const stdfs::path& folder, const CredentialSearchBounds& bounds) {
    std::shared_ptr<const CredentialSearch> found = kept_credential_search(folder, bounds);
    kept->searched.emplace_back(folder, bounds);
    kept->searches.push_back(found);
    return found;
  };
  const auto take = [&](const CredentialSearch& found) {
    for (const FoundCredentialStore& store : found.found) {
      set.denied.push_back({store.path, store.directory, DeniedKind::Credentials});
    }
    linked.insert(linked.end(), found.linked.begin(), found.linked.end());
  };
  for (const stdfs::path& folder : set.chosen) {
    const std::shared_ptr<const CredentialSearch> found = search(folder, CredentialSearchBounds{});
    if (!found->complete) {
      set.withheld.push_back({folder, bound_note(folder, set.home, found->bound)});
      static std::mutex warned_mutex;
      static std::set<std::string> warned;
      std::lock_guard lock(warned_mutex);
      if (warned.insert(folder.native()).second) visible_log()->warn("shell.readable: {}", set.withheld.back().note.text);
      continue;
    }
    take(*found);
    shown.push_back(folder);
  }
  set.chosen = std::move(shown);
  for (const stdfs::path& folder : set.tools) {
    if (fs::lies_within(folder, "/nix/store") || folder == "/snap/bin") continue;
    take(*search(folder, CredentialSearchBounds::whole()));
  }
  // A shown file that is one of the person's named stores under another
  // name (a hard link of ~/.ssh/id_rsa) is masked as the store is.
  if (!linked.empty()) {
    std::vector<stdfs::path> stores;
    // The person's stores and norva's credential files; not norva's home
    // and runs whole, whose files are norva's own records (its credential
    // files are entries of their own).
    for (std::size_t i = 0; i < named_count; ++i) {
      const DeniedKind kind = set.denied[i].kind;
      if (kind != DeniedKind::NorvaState && kind != DeniedKind::RunsRoot) stores.push_back(set.denied[i].path);
    }
    const std::set<std::pair<dev_t, ino_t>> identities = kept_store_identities(stores);
    for (const LinkedFile& file : linked) {
      if (identities.contains({file.device, file.inode})) {
        set.denied.push_back({file.path, false, DeniedKind::Credentials});
      }
    }
  }
  kept->inputs = std::move(inputs);
  return kept;
}

}  // namespace

ToolVisibleSet tool_visible_set(const std::vector<stdfs::path>& writable) {
  static std::mutex mutex;
  static std::unique_ptr<KeptSet> kept;  // guarded by mutex
  std::optional<stdfs::path> home = platform::home_dir();
  SetInputs inputs = set_inputs(home);
  std::lock_guard lock(mutex);
  if (!kept || !kept->holds(inputs)) kept = make_set(std::move(inputs));
  ToolVisibleSet set = kept->set;
  set.writable = writable;
  return set;
}

}  // namespace norva::agent
