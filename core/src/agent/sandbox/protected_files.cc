#include "agent/sandbox/protected_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "agent/runs/run_dir.h"
#include "agent/sandbox/visible_set.h"
#include "platform/home.h"
#include "util/config.h"
#include "util/fs.h"
#include "util/secrets.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;

std::optional<std::string> read_link(const std::string& path) {
  std::error_code ec;
  const stdfs::path target = stdfs::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target.string();
}

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

stdfs::path canonical_or_lexical(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path out = stdfs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

// The views of a process that show what it holds: its environment, command
// line, memory and memory map, auxiliary vector, and (by their names) its
// open files.
bool is_process_view(std::string_view name) {
  constexpr std::string_view kViews[] = {"environ", "cmdline", "mem",      "maps",    "smaps",
                                         "smaps_rollup", "pagemap", "numa_maps", "auxv"};
  return std::find(std::begin(kViews), std::end(kViews), name) != std::end(kViews);
}

bool is_descriptor_folder(std::string_view name) { return name == "fd" || name == "fdinfo" || name == "map_files"; }

// The parts of `path` after /proc/<pid>/ or /proc/<pid>/task/<tid>/, or
// nothing when it lies elsewhere.
std::optional<std::vector<std::string>> process_relative(const stdfs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    if (!part.empty() && part != "/") parts.push_back(part.string());
  }
  if (parts.size() < 3 || parts[0] != "proc" || !parse_pid(parts[1])) return std::nullopt;
  std::size_t first = 2;
  if (parts.size() >= 5 && parts[2] == "task" && parse_pid(parts[3])) first = 4;
  return std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(first), parts.end());
}

// Whether `real` (where an opened file really is) is a process view:
// /proc/<pid>/<view> or /proc/<pid>/task/<tid>/<view>.
bool is_process_view_path(const std::string& real) {
  const auto rest = process_relative(real);
  return rest && rest->size() == 1 && is_process_view(rest->front());
}

// Whether `real` lies in the /proc folder of another process than this one
// (a thread of this process counts as this one).
bool is_other_process_entry(const std::string& real) {
  std::vector<std::string> parts;
  for (const auto& part : stdfs::path(real)) {
    if (!part.empty() && part != "/") parts.push_back(part.string());
  }
  if (parts.size() < 3 || parts[0] != "proc") return false;
  const std::optional<pid_t> pid = parse_pid(parts[1]);
  if (!pid || *pid == ::getpid()) return false;
  std::error_code ec;
  return !stdfs::exists(fmt::format("/proc/self/task/{}", *pid), ec);
}

// Whether opening `path` goes through a process's descriptor folder
// (/proc/<pid>/fd/<n>, also by /proc/self, /proc/thread-self or a chain of
// links): what such a name opens is the process's own open file, a pipe,
// socket or memory file included, which the opened descriptor no longer
// tells apart.
bool through_descriptor_folder(stdfs::path path) {
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code ec;
    const stdfs::path folder = canonical_or_lexical(path.parent_path());
    const auto rest = process_relative(folder);
    if (rest && rest->size() == 1 && is_descriptor_folder(rest->front())) return true;
    if (!stdfs::is_symlink(path, ec)) return false;
    const stdfs::path target = stdfs::read_symlink(path, ec);
    if (ec) return false;
    path = (target.is_absolute() ? target : folder / target).lexically_normal();
  }
  return false;
}

// Key and credential stores of common tools, under the home folder, and
// what holds keys typed or pasted by the user: the shells' and REPLs'
// histories and the mail client's profiles. ".lark-cli" is the Feishu
// client's configuration (its apps, profiles and tokens).
constexpr std::string_view kCredentialStores[] = {
    ".ssh", ".gnupg", ".aws", ".azure", ".config/gcloud", ".kube", ".docker", ".netrc", ".git-credentials",
    ".config/gh", ".local/share/keyrings", ".password-store", ".codex", ".lark-cli", ".npmrc", ".pypirc",
    ".cargo/credentials", ".cargo/credentials.toml", ".config/rclone", ".vault-token", ".terraform.d",
    ".bash_history", ".zsh_history", ".python_history", ".node_repl_history", ".thunderbird",
    // Databases', build tools', coding assistants' and storage clients'
    // logins, and what a database shell kept of the queries typed.
    ".config/git/credentials", ".pgpass", ".my.cnf", ".m2/settings.xml", ".gradle/gradle.properties",
    ".config/github-copilot", ".claude/.credentials.json", ".gemini/oauth_creds.json", ".psql_history",
    ".local/share/fish/fish_history", ".s3cfg", ".config/filezilla", ".filezilla",
    // Chat clients: each keeps a browser profile (cookies, local storage) or
    // its session keys.
    ".config/Slack", ".config/discord", ".config/Signal", ".local/share/TelegramDesktop", ".config/LarkShell",
    // GitHub's hub, WakaTime's key, and the Hugging Face token, which lives
    // under the cache folder.
    ".config/hub", ".wakatime.cfg", ".cache/huggingface/token", ".cache/huggingface/stored_tokens",
};

// Those of them that live in the configuration or data folder, where the
// XDG variables move them.
constexpr std::string_view kConfigCredentialStores[] = {"gcloud", "gh", "rclone", "git/credentials",
                                                        "github-copilot", "filezilla", "Slack", "discord",
                                                        "Signal", "LarkShell", "hub"};
constexpr std::string_view kCacheCredentialStores[] = {"huggingface/token", "huggingface/stored_tokens"};
constexpr std::string_view kDataCredentialStores[] = {"keyrings", "fish/fish_history", "TelegramDesktop"};

// Variables that move one of them elsewhere: the Feishu client's
// configuration and data folders, ~/.codex, a shell's history file.
constexpr const char* kCredentialStoreVariables[] = {"LARKSUITE_CLI_CONFIG_DIR", "LARKSUITE_CLI_DATA_DIR",
                                                     "CODEX_HOME", "HISTFILE", "PSQL_HISTORY"};

// The user-data folders of Chromium-family browsers under the configuration
// folder: those endpoint discovery looks in, their other channels, and the
// other common browsers. BraveSoftware holds all of Brave's channels.
constexpr std::string_view kChromiumConfigFolders[] = {
    "google-chrome", "google-chrome-beta", "google-chrome-unstable", "chromium", "microsoft-edge",
    "microsoft-edge-beta", "microsoft-edge-dev", "BraveSoftware", "vivaldi", "vivaldi-snapshot",
    "opera", "opera-beta", "opera-developer",
};

// Their snap and flatpak copies, under the home folder.
constexpr std::string_view kChromiumPackagedFolders[] = {
    "snap/chromium",
    "snap/brave",
    "snap/opera",
    "snap/opera-beta",
    "snap/vivaldi",
    ".var/app/org.chromium.Chromium",
    ".var/app/com.google.Chrome",
    ".var/app/com.google.ChromeDev",
    ".var/app/com.brave.Browser",
    ".var/app/com.microsoft.Edge",
    ".var/app/com.microsoft.EdgeDev",
    ".var/app/com.vivaldi.Vivaldi",
    ".var/app/com.opera.Opera",
    ".var/app/io.github.ungoogled_software.ungoogled_chromium",
    // Firefox's.
    "snap/firefox/common/.mozilla",
    ".var/app/org.mozilla.firefox",
};

stdfs::path absolute_lexical(const stdfs::path& path) {
  std::error_code ec;
  const stdfs::path absolute = stdfs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

// What the list is made of, read afresh at each call: when it is what the
// kept list was made of, the kept list serves.
struct DenyInputs {
  std::optional<stdfs::path> home;
  std::optional<stdfs::path> config;
  std::optional<stdfs::path> data;
  std::optional<stdfs::path> cache;
  stdfs::path norva;
  stdfs::path runs;
  std::vector<std::pair<stdfs::path, secrets::Protection>> registered;
  std::vector<std::optional<std::string>> variables;
  bool operator==(const DenyInputs&) const = default;
};

DenyInputs deny_inputs() {
  DenyInputs in;
  in.home = platform::home_dir();
  in.config = platform::config_dir();
  in.data = platform::data_dir();
  in.cache = platform::cache_dir();
  in.norva = norva_home();
  in.runs = runs_root_dir();
  for (const secrets::ProtectedPath& path : secrets::protected_paths()) in.registered.emplace_back(path.path, path.kind);
  for (const char* variable : kCredentialStoreVariables) {
    const char* value = std::getenv(variable);
    in.variables.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  const char* chrome = std::getenv("NORVA_CHROME_USER_DATA_DIR");
  in.variables.push_back(chrome != nullptr ? std::optional<std::string>(chrome) : std::nullopt);
  return in;
}

// The named entries, each once.
std::vector<DeniedPath> named_denied_paths(const DenyInputs& in) {
  std::vector<DeniedPath> out;
  std::unordered_set<std::string> listed;
  auto add = [&](const std::optional<stdfs::path>& path, DeniedKind kind) {
    if (!path || path->empty()) return;
    stdfs::path absolute = absolute_lexical(*path);
    if (listed.insert(absolute.native()).second) out.push_back({std::move(absolute), kind});
  };
  auto in_home = [&](std::string_view relative) -> std::optional<stdfs::path> {
    if (!in.home) return std::nullopt;
    return *in.home / relative;
  };

  add(in.norva, DeniedKind::NorvaState);
  add(in_home(".norva"), DeniedKind::NorvaState);
  add(in.runs, DeniedKind::RunsRoot);
  for (const auto& [path, kind] : in.registered) {
    add(path, kind == secrets::Protection::CredentialFile ? DeniedKind::CredentialFile : DeniedKind::BrowserProfile);
  }
  for (const std::string_view store : kCredentialStores) add(in_home(store), DeniedKind::Credentials);
  // Where the XDG variables move them.
  if (in.config) {
    for (const std::string_view store : kConfigCredentialStores) add(*in.config / store, DeniedKind::Credentials);
  }
  if (in.data) {
    for (const std::string_view store : kDataCredentialStores) add(*in.data / store, DeniedKind::Credentials);
  }
  if (in.cache) {
    for (const std::string_view store : kCacheCredentialStores) add(*in.cache / store, DeniedKind::Credentials);
  }
  for (std::size_t i = 0; i < std::size(kCredentialStoreVariables); ++i) {
    const std::optional<std::string>& where = in.variables[i];
    if (where && stdfs::path(*where).is_absolute()) add(stdfs::path(*where), DeniedKind::Credentials);
  }
  if (const std::optional<std::string>& dir = in.variables.back(); dir && !dir->empty()) {
    add(stdfs::path(*dir), DeniedKind::BrowserProfile);
  }
  if (in.config) {
    for (const std::string_view folder : kChromiumConfigFolders) add(*in.config / folder, DeniedKind::BrowserProfile);
  }
  for (const std::string_view folder : kChromiumPackagedFolders) add(in_home(folder), DeniedKind::BrowserProfile);
  add(in_home(".mozilla"), DeniedKind::BrowserProfile);
  return out;
}

struct KeptDenyList {
  DenyInputs inputs;
  std::shared_ptr<const DeniedPaths> list;
};

std::mutex g_deny_mutex;
std::optional<KeptDenyList> g_deny;  // guarded by g_deny_mutex

// Follows `path` (absolute, normal) one component at a time as the kernel
// does; false when a link on the way lies out of the commands' sight, where
// a command finds no link to follow.
bool links_in_sight(const stdfs::path& path, const ToolVisibleSet& set) {
  std::vector<std::string> pending;  // the components still to follow, the next one last
  for (const auto& part : path.relative_path()) pending.push_back(part.string());
  std::reverse(pending.begin(), pending.end());
  stdfs::path at = "/";
  for (int hops = 0; !pending.empty();) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    const stdfs::path next = at / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return true;  // nothing there: what was opened is judged alone
    if (!S_ISLNK(st.st_mode)) {
      at = next;
      continue;
    }
    if (!set.shows(next) || ++hops > 40) return false;
    std::error_code ec;
    const stdfs::path target = stdfs::read_symlink(next, ec);
    if (ec) return false;
    if (target.is_absolute()) at = "/";
    std::vector<std::string> parts;
    for (const auto& p : target.relative_path()) parts.push_back(p.string());
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  }
  return true;
}

}  // namespace

std::shared_ptr<const DeniedPaths> tool_denied_paths() {
  DenyInputs inputs = deny_inputs();
  std::lock_guard lock(g_deny_mutex);
  if (g_deny && g_deny->inputs == inputs) return g_deny->list;
  auto list = std::make_shared<DeniedPaths>();
  list->entries = named_denied_paths(inputs);
  g_deny = KeptDenyList{std::move(inputs), list};
  return list;
}

std::string credential_file_refusal(std::string_view shown) {
  return fmt::format("{} is one of norva's credential files and is not readable by tools", shown);
}

std::string credentials_refusal(std::string_view shown) {
  return fmt::format("{} holds keys or credentials and is not readable by tools", shown);
}

std::string norva_state_refusal(std::string_view shown) {
  return fmt::format("{} is one of norva's own files and is not readable by tools", shown);
}

std::string browser_profile_refusal(std::string_view shown) {
  return fmt::format("{} is inside a browser profile folder norva manages and is not readable by tools", shown);
}

std::string process_view_refusal(std::string_view shown) {
  return fmt::format("{} shows the memory, environment, command line or open files of a process and is not readable "
                     "by tools",
                     shown);
}

std::string other_process_refusal(std::string_view shown) {
  return fmt::format("{} belongs to another process than norva and is not readable by tools", shown);
}

std::string outside_tools_refusal(std::string_view shown) {
  return fmt::format("read_file reads the task's folder and the tools' folders; {} is outside them", shown);
}

std::optional<std::string> protected_file_refusal(int fd, std::string_view shown,
                                                  const std::vector<stdfs::path>& writable) {
  const std::optional<std::string> real = read_link(fmt::format("/proc/self/fd/{}", fd));
  struct stat opened {};
  const bool have_identity = ::fstat(fd, &opened) == 0;
  const stdfs::path asked = absolute_lexical(stdfs::path(shown));
  if ((real && is_process_view_path(*real)) || through_descriptor_folder(asked)) {
    return process_view_refusal(shown);
  }
  if (real && is_other_process_entry(*real)) return other_process_refusal(shown);
  const ToolVisibleSet set = tool_visible_set(writable);
  for (const ToolMask& entry : set.denied) {
    if (entry.kind != DeniedKind::CredentialFile) continue;
    struct stat protected_file {};
    if (have_identity && ::stat(entry.path.c_str(), &protected_file) == 0 &&
        protected_file.st_dev == opened.st_dev && protected_file.st_ino == opened.st_ino) {
      return credential_file_refusal(shown);
    }
  }
  // A file whose name no longer leads to it (deleted, or a pipe's) is in
  // nobody's sight.
  if (!real || !stdfs::path(*real).is_absolute()) return outside_tools_refusal(shown);
  const stdfs::path at(*real);
  // The opened file and each folder around it, among the entries where
  // they lead now. A browser profile norva knows of says so, also where the
  // search of a chosen folder found it as a store. norva's home around the
  // task's own conversation says nothing of the conversation.
  bool browser_profile = false;
  bool credentials = false;
  bool norva_state = false;
  bool runs = false;
  bool credential_file = false;
  for (const ToolMask& entry : set.denied) {
    if (!fs::lies_within(at, entry.path)) continue;
    const bool around_task = std::any_of(writable.begin(), writable.end(), [&](const stdfs::path& w) {
      return fs::lies_within(w, entry.path) && fs::lies_within(at, w);
    });
    if (around_task) continue;
    browser_profile = browser_profile || entry.kind == DeniedKind::BrowserProfile;
    credentials = credentials || entry.kind == DeniedKind::Credentials;
    runs = runs || entry.kind == DeniedKind::RunsRoot;
    norva_state = norva_state || entry.kind == DeniedKind::NorvaState;
    credential_file = credential_file || (entry.kind == DeniedKind::CredentialFile && entry.path == at);
  }
  if (credential_file) return credential_file_refusal(shown);
  if (browser_profile) return browser_profile_refusal(shown);
  if (credentials) return credentials_refusal(shown);
  // Runs other than the task's are out of sight, as everything else is.
  if (norva_state && !runs) return norva_state_refusal(shown);
  if (!set.shows(at) || !links_in_sight(through_tool_links(set, asked), set)) return outside_tools_refusal(shown);
  return std::nullopt;
}

}  // namespace norva::agent
