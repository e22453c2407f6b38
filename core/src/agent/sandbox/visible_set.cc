#include "agent/sandbox/visible_set.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "agent/sandbox/credential_stores.h"
#include "platform/home.h"
#include "util/config.h"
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

// Sorted, without those inside another.
void visible_drop_nested(std::vector<stdfs::path>& folders) {
  std::sort(folders.begin(), folders.end());
  std::vector<stdfs::path> kept;
  for (stdfs::path& folder : folders) {
    if (!fs::lies_within_any(folder, kept)) kept.push_back(std::move(folder));
  }
  folders = std::move(kept);
}

// The homes of the machine's other people (uid 1000 and above, as the
// password file names them), where they are not under /home.
const std::vector<stdfs::path>& other_homes() {
  static const std::vector<stdfs::path> homes = [] {
    std::vector<stdfs::path> out;
    std::ifstream passwd("/etc/passwd");
    std::string line;
    while (std::getline(passwd, line)) {
      const std::vector<std::string> fields = text::split(line, ":");
      if (fields.size() < 7) continue;
      char* end = nullptr;
      const unsigned long uid = std::strtoul(fields[2].c_str(), &end, 10);
      if (end == fields[2].c_str() || *end != '\0' || uid < 1000 || uid == 65534 || uid == ::getuid()) continue;
      const stdfs::path home(fields[5]);
      if (!home.is_absolute() || fs::lies_within(home, "/home")) continue;
      if (const std::optional<stdfs::path> found = visible_canonical_folder(home)) out.push_back(*found);
    }
    return out;
  }();
  return homes;
}

// shell.readable, as far as it names folders; nothing when the
// configuration cannot be read (warned once for each reason).
std::vector<stdfs::path> chosen_folders() {
  static std::mutex warned_mutex;
  static std::set<std::string> warned;
  const auto warn_once = [&](const std::string& text) {
    std::lock_guard lock(warned_mutex);
    if (warned.insert(text).second) visible_log()->warn("{}", text);
  };
  std::vector<std::string> listed;
  try {
    listed = NorvaConfig::load().shell_readable;
  } catch (const std::exception& e) {
    warn_once(fmt::format("shell.readable not read, no folder of the home is shared with the agent's tools: {}",
                          e.what()));
    return {};
  }
  std::vector<stdfs::path> out;
  for (const std::string& entry : listed) {
    const stdfs::path path = expand_tilde(text::trim_ascii(entry));
    std::optional<stdfs::path> folder;
    if (path.is_absolute()) folder = visible_canonical_folder(path);
    if (!folder || *folder == folder->root_path()) {
      warn_once(fmt::format("shell.readable: {} is no absolute path of a folder other than /; not shared", entry));
      continue;
    }
    out.push_back(std::move(*folder));
  }
  return out;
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
    } else if (visible_is_folder(parent / "lib") || visible_is_folder(parent / "libexec")) {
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

stdfs::path through_tool_links(const ToolVisibleSet& set, const stdfs::path& path) {
  for (const auto& [named, folder] : set.tool_links) {
    if (fs::lies_within(path, named)) return folder / path.lexically_relative(named);
  }
  return path;
}

bool ToolVisibleSet::shows(const stdfs::path& real) const {
  for (const stdfs::path& folder : writable) {
    if (!fs::lies_within(real, folder)) continue;
    return std::none_of(masks.begin(), masks.end(), [&](const ToolMask& m) {
      return fs::lies_within(m.path, folder) && fs::lies_within(real, m.path);
    });
  }
  if (std::any_of(masks.begin(), masks.end(), [&](const ToolMask& m) { return fs::lies_within(real, m.path); })) {
    return false;
  }
  return in_sight_unmasked(real);
}

bool ToolVisibleSet::in_sight_unmasked(const stdfs::path& path) const {
  if (fs::lies_within_any(path, writable) || fs::lies_within_any(path, tools) || fs::lies_within_any(path, chosen)) {
    return true;
  }
  if ((home && fs::lies_within(path, *home)) || fs::lies_within_any(path, hidden)) return false;
  return !is_private_tool_path(path);
}

bool is_private_tool_path(const stdfs::path& path) {
  return std::any_of(std::begin(kPrivateToolRoots), std::end(kPrivateToolRoots),
                     [&](std::string_view root) { return fs::lies_within(path, stdfs::path(root)); });
}

ToolVisibleSet tool_visible_set(const std::vector<stdfs::path>& writable) {
  ToolVisibleSet set;
  set.writable = writable;
  if (const std::optional<stdfs::path> home = platform::home_dir()) {
    if (std::optional<stdfs::path> canonical = visible_canonical_folder(*home); canonical && *canonical != "/") {
      set.home = std::move(canonical);
    }
  }
  // What must not be hidden whole: the folders around the home and the
  // task's folders.
  const auto holds_what_is_shown = [&](const stdfs::path& folder) {
    return (set.home && fs::lies_within(*set.home, folder)) ||
           std::any_of(writable.begin(), writable.end(), [&](const stdfs::path& w) { return fs::lies_within(w, folder); });
  };
  for (const char* root : {"/home", "/root"}) {
    if (std::optional<stdfs::path> folder = visible_canonical_folder(root); folder && folder != set.home) {
      set.hidden.push_back(std::move(*folder));
    }
  }
  std::vector<std::optional<stdfs::path>> personal = {platform::config_dir(), platform::data_dir(),
                                                      platform::cache_dir()};
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && stdfs::path(state).is_absolute()) {
    personal.emplace_back(state);
  }
  for (const std::optional<stdfs::path>& folder : personal) {
    if (!folder) continue;
    std::optional<stdfs::path> found = visible_canonical_folder(*folder);
    if (!found || (set.home && fs::lies_within(*found, *set.home))) continue;
    if (std::distance(found->begin(), found->end()) > 2 && !holds_what_is_shown(*found)) {
      set.hidden.push_back(std::move(*found));
    }
  }
  for (const stdfs::path& other : other_homes()) {
    if (std::distance(other.begin(), other.end()) > 2 && !holds_what_is_shown(other)) set.hidden.push_back(other);
  }
  visible_drop_nested(set.hidden);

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
  const auto inside_denied = [&](const stdfs::path& folder) {
    return std::any_of(set.denied.begin(), set.denied.end(),
                       [&](const ToolMask& d) { return fs::lies_within(folder, d.path); });
  };
  if (set.home) {
    const char* path = std::getenv("PATH");
    set.tools = tool_folders(path != nullptr ? path : "", *set.home);
    std::erase_if(set.tools, inside_denied);
    // A link's name is shown only where it leads to a tool folder shown,
    // and where no shown folder holds the link itself already.
    for (auto& link : tool_folder_links(path != nullptr ? path : "", *set.home)) {
      if (fs::lies_within_any(link.second, set.tools) && !fs::lies_within_any(link.first, set.tools) &&
          !inside_denied(link.first)) {
        set.tool_links.push_back(std::move(link));
      }
    }
  }
  set.chosen = chosen_folders();
  std::erase_if(set.chosen, inside_denied);
  visible_drop_nested(set.chosen);
  // A chosen folder is shown without the stores found in it, or not at all
  // when the search cannot finish.
  std::vector<stdfs::path> shown;
  for (const stdfs::path& folder : set.chosen) {
    CredentialSearch search = find_credential_stores(folder, CredentialSearchBounds{});
    if (!search.complete) {
      static std::mutex warned_mutex;
      static std::set<std::string> warned;
      std::lock_guard lock(warned_mutex);
      if (warned.insert(folder.native()).second) {
        const CredentialSearchBounds bounds;
        visible_log()->warn(
            "shell.readable: {} holds more than {} entries, folders deeper than {} levels or more than {} "
            "credential stores; it is not shared with the agent's tools",
            folder.string(), bounds.entries, bounds.depth, bounds.found);
      }
      continue;
    }
    for (FoundCredentialStore& store : search.found) {
      set.denied.push_back({std::move(store.path), store.profile, DeniedKind::Credentials});
    }
    shown.push_back(folder);
  }
  set.chosen = std::move(shown);

  // Each denied entry that would be in sight is masked.
  for (const ToolMask& entry : set.denied) {
    if (set.in_sight_unmasked(entry.path)) set.masks.push_back(entry);
  }
  std::sort(set.masks.begin(), set.masks.end(), [](const ToolMask& a, const ToolMask& b) { return a.path < b.path; });
  std::vector<ToolMask> outermost;
  for (ToolMask& mask : set.masks) {
    // A mask over a task's folder (norva's home around the conversation)
    // does not cover what is masked inside that folder, which is bound
    // after it.
    const bool covered = std::any_of(outermost.begin(), outermost.end(), [&](const ToolMask& k) {
      if (k.path == mask.path) return true;
      if (!k.directory || !fs::lies_within(mask.path, k.path)) return false;
      return std::none_of(set.writable.begin(), set.writable.end(), [&](const stdfs::path& w) {
        return fs::lies_within(w, k.path) && fs::lies_within(mask.path, w);
      });
    });
    if (!covered) outermost.push_back(std::move(mask));
  }
  set.masks = std::move(outermost);
  // A second bind of a tool folder would not hold the masks inside it.
  std::erase_if(set.tool_links, [&](const auto& link) {
    return std::any_of(set.masks.begin(), set.masks.end(),
                       [&](const ToolMask& m) { return fs::lies_within(m.path, link.second); });
  });
  return set;
}

}  // namespace norva::agent
