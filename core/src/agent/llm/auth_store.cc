#include "agent/llm/auth_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "agent/llm/provider_table.h"
#include "agent/llm/text_util.h"
#include "platform/home.h"
#include "util/error.h"
#include "util/file_lock.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/secrets.h"
#include "util/stop.h"

namespace norva::llm {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kMaxAuthFileBytes = 4u << 20;
constexpr std::chrono::seconds kAuthLockTimeout{10};

// Compact-free pretty form: two-space indentation, members sorted by name
// (nlohmann::json keeps objects sorted), no newline at the end.
std::string render(const nlohmann::json& document) { return document.dump(2); }

nlohmann::json object_or_empty(const nlohmann::json& document, const std::string& key) {
  auto it = document.find(key);
  if (it != document.end() && it->is_object()) return *it;
  return nlohmann::json::object();
}

// Creates the missing folders of `dir`, each with mode 0700: the folder holds
// credentials.
void create_private_dirs(const stdfs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (stdfs::is_directory(dir, ec)) return;
  create_private_dirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
  }
}

}  // namespace

std::optional<stdfs::path> user_home_dir() { return platform::home_dir(); }

std::optional<stdfs::path> auth_file_path() {
  if (auto norva_home = env_value("NORVA_HOME"); norva_home && !is_blank(*norva_home)) {
    return stdfs::path(*norva_home) / "auth.json";
  }
  if (auto home = user_home_dir()) return *home / ".norva" / "auth.json";
  return std::nullopt;
}

stdfs::path auth_file_lock_path(const stdfs::path& auth_path) {
  return auth_path.parent_path() / (auth_path.filename().string() + ".lock");
}

AuthMembers read_auth_file(const stdfs::path& path) {
  AuthMembers members;
  try {
    auto text = fs::read_file_if_exists(path, kMaxAuthFileBytes);
    if (!text) return members;
    // A repeated member keeps the later value, so duplicates are allowed here.
    auto document = json::parse_strict(*text, {.refuse_duplicate_keys = false});
    if (!document.is_object()) return members;
    for (auto& [key, value] : document.items()) members[key] = value;
  } catch (const std::exception&) {
    members.clear();
  }
  return members;
}

std::vector<std::pair<stdfs::path, AuthMembers>> load_auth_files() {
  std::vector<std::pair<stdfs::path, AuthMembers>> files;
  if (auto path = auth_file_path()) files.emplace_back(*path, read_auth_file(*path));
  return files;
}

stdfs::path update_auth_file(const std::function<void(nlohmann::json& document)>& change) {
  auto path = auth_file_path();
  if (!path) throw Error("could not resolve $HOME");
  update_auth_file(*path, change);
  return *path;
}

bool update_auth_file(const stdfs::path& path, const std::function<void(nlohmann::json& document)>& change,
                      bool keep_missing) {
  if (keep_missing && !stdfs::exists(path)) return false;
  create_private_dirs(path.parent_path());

  // No stop: a save that began must not leave the file half updated; the lock wait is bounded.
  auto lock = fs::FileLock::acquire(auth_file_lock_path(path), kAuthLockTimeout, kNoStop);
  nlohmann::json document = nlohmann::json::object();
  auto text = fs::read_file_if_exists(path, kMaxAuthFileBytes);
  if (!text && keep_missing) return false;
  if (text) {
    // Overwriting a file we cannot understand would lose whatever it holds
    // (other providers' keys, the cloud sign-in), so the save fails instead.
    try {
      document = json::parse_strict(*text, {.refuse_duplicate_keys = false});
    } catch (const Error& e) {
      throw Error(fmt::format("{} is not valid JSON ({}); fix or remove it, then try again", path.string(),
                              e.what()));
    }
    if (!document.is_object()) {
      throw Error(fmt::format("{} must contain a JSON object; fix or remove it, then try again", path.string()));
    }
  }
  change(document);
  // A key or token saved now is redacted from tool results at once.
  for (const std::string& value : secrets::secret_values_in(document)) secrets::remember(value);
  fs::write_file_atomic(path, render(document), fs::kPrivateFileMode);
  return true;
}

void write_auth_json(const stdfs::path& path, const nlohmann::json& document) {
  create_private_dirs(path.parent_path());
  // No stop: a save that began must not leave the file half updated; the lock wait is bounded.
  auto lock = fs::FileLock::acquire(auth_file_lock_path(path), kAuthLockTimeout, kNoStop);
  for (const std::string& value : secrets::secret_values_in(document)) secrets::remember(value);
  fs::write_file_atomic(path, render(document), fs::kPrivateFileMode);
}

stdfs::path save_provider_api_key(ProviderKind kind, std::string_view key) {
  const std::string trimmed(trim(key));
  if (trimmed.size() < 8) {
    throw Error(fmt::format("API key looks too short ({} chars). Paste the full key.", trimmed.size()));
  }
  const std::string provider_id(provider_info(kind).provider_id);
  return update_auth_file([&](nlohmann::json& document) {
    auto provider = object_or_empty(document, provider_id);
    provider["api_key"] = trimmed;
    document[provider_id] = std::move(provider);
    auto defaults = object_or_empty(document, "defaults");
    defaults["provider"] = provider_id;
    document["defaults"] = std::move(defaults);
  });
}

stdfs::path save_default_model(ProviderKind kind, std::string_view model) {
  const std::string provider_id(provider_info(kind).provider_id);
  const std::string trimmed(trim(model));
  return update_auth_file([&](nlohmann::json& document) {
    auto defaults = object_or_empty(document, "defaults");
    defaults["provider"] = provider_id;
    if (!trimmed.empty()) defaults[provider_id + "_model"] = trimmed;
    document["defaults"] = std::move(defaults);
  });
}

}  // namespace norva::llm
