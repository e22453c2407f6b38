#include "agent/sandbox/protected_files.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "agent/runs/run_dir.h"
#include "platform/home.h"
#include "util/config.h"
#include "util/fs.h"
#include "util/secrets.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;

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

namespace {

CodedText path_refusal(std::string text, std::string_view code, std::string_view shown) {
  return {std::move(text), Coded{std::string(code), {{"path", std::string(shown)}}}};
}

CodedText system_refusal(std::string_view verb, std::string_view code, std::string_view shown, int error) {
  const std::string cause = std::generic_category().message(error);
  CodedText out = path_refusal(fmt::format("cannot {} {}: {}", verb, shown, cause), code, shown);
  out.coded.params["cause"] = cause;
  const char* name = ::strerrorname_np(error);
  out.coded.params["errno"] = name != nullptr ? name : std::to_string(error);
  return out;
}

}  // namespace

CodedText credential_file_refusal(std::string_view shown) {
  return path_refusal(fmt::format("{} is one of norva's credential files and is not readable by tools", shown),
                      "read_file.credential_file", shown);
}

CodedText credentials_refusal(std::string_view shown) {
  return path_refusal(fmt::format("{} holds keys or credentials and is not readable by tools", shown),
                      "read_file.credentials", shown);
}

CodedText norva_state_refusal(std::string_view shown) {
  return path_refusal(fmt::format("{} is one of norva's own files and is not readable by tools", shown),
                      "read_file.norva_state", shown);
}

CodedText browser_profile_refusal(std::string_view shown) {
  return path_refusal(
      fmt::format("{} is inside a browser profile folder norva manages and is not readable by tools", shown),
      "read_file.browser_profile", shown);
}

CodedText process_view_refusal(std::string_view shown) {
  return path_refusal(fmt::format("{} shows the memory, environment, command line or open files of a process and is "
                                  "not readable by tools",
                                  shown),
                      "read_file.process_view", shown);
}

CodedText outside_tools_refusal(std::string_view shown) {
  return path_refusal(
      fmt::format("read_file reads the task's folder and the tools' folders; {} is outside them. {}", shown, kShareHint),
      "read_file.outside", shown);
}

CodedText cannot_stat_refusal(std::string_view shown, int error) {
  return system_refusal("stat", "read_file.cannot_stat", shown, error);
}

CodedText cannot_read_refusal(std::string_view shown, int error) {
  return system_refusal("read", "read_file.cannot_read", shown, error);
}

CodedText directory_refusal(std::string_view shown) {
  return path_refusal(fmt::format("{} is a directory; use shell to list it", shown), "read_file.directory", shown);
}

}  // namespace norva::agent
