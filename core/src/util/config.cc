#include "util/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/json.h"

namespace norva {
namespace {

namespace stdfs = std::filesystem;
using json::Json;

constexpr std::string_view kConfigDisplayPath = "~/.norva/config.json";
constexpr std::string_view kSupportedKeys =
    "browser.action_speeds.<platform>, chrome.profile, chrome.profile_dir, runs.dir, cloud.base_url";
constexpr std::string_view kSpeedKeyPrefix = "browser.action_speeds.";
// A configuration file larger than this is not a configuration file.
constexpr std::size_t kMaxConfigBytes = 4u << 20;

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<stdfs::path> home_dir() {
  if (auto home = env_value("HOME"); home && !home->empty()) return stdfs::path(*home);
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return stdfs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::string trim(std::string_view text) {
  // Walk code points from both ends; anything that is not valid UTF-8 stops the trim.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- keys --------------------------------------------------------------------

enum class KeyKind { kActionSpeed, kChromeProfile, kChromeProfileDir, kRunsDir, kCloudBaseUrl };

struct ResolvedKey {
  KeyKind kind;
  // The JSON path the value lives under.
  std::vector<std::string> path;
};

bool valid_platform_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

ResolvedKey resolve_key(std::string_view key) {
  if (key.starts_with(kSpeedKeyPrefix)) {
    const std::string_view platform = key.substr(kSpeedKeyPrefix.size());
    if (!valid_platform_id(platform)) throw Error(fmt::format("invalid platform id in config key {}", key));
    return {KeyKind::kActionSpeed, {"browser", "action_speeds", std::string(platform)}};
  }
  if (key == "chrome.profile") return {KeyKind::kChromeProfile, {"chrome", "profile"}};
  if (key == "chrome.profile_dir" || key == "chrome.profile-dir") {
    return {KeyKind::kChromeProfileDir, {"chrome", "profile_dir"}};
  }
  if (key == "runs.dir" || key == "runs_dir" || key == "runs-dir" || key == "output.dir" || key == "output_dir" ||
      key == "output-dir") {
    return {KeyKind::kRunsDir, {"runs", "dir"}};
  }
  if (key == "cloud.base_url" || key == "cloud.base-url" || key == "cloud.url" || key == "server.url") {
    return {KeyKind::kCloudBaseUrl, {"cloud", "base_url"}};
  }
  throw Error(fmt::format("unknown config key {}; supported keys: {}", key, kSupportedKeys));
}

std::string normalize_cloud_base_url(std::string_view value) {
  std::string url = trim(value);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) throw Error("cloud.base_url cannot be empty");
  const bool http = url.starts_with("http://") && url.size() > 7;
  const bool https = url.starts_with("https://") && url.size() > 8;
  if (!http && !https) throw Error("cloud.base_url must start with http:// or https:// and name a host");
  return url;
}

std::string normalize_value(KeyKind kind, std::string_view value) {
  switch (kind) {
    case KeyKind::kActionSpeed: {
      const auto speed = parse_action_speed(value);
      if (!speed) throw Error(fmt::format("invalid browser action speed {}; expected instant, normal, or slow", value));
      return std::string(to_string(*speed));
    }
    case KeyKind::kChromeProfile: {
      const auto profile = parse_chrome_profile(value);
      if (!profile) {
        throw Error(fmt::format("invalid chrome profile {}; expected existing, managed, auto, or remote", value));
      }
      return std::string(to_string(*profile));
    }
    case KeyKind::kChromeProfileDir:
      return std::string(value);
    case KeyKind::kRunsDir: {
      stdfs::path path = expand_tilde(value);
      if (path.is_relative()) {
        std::error_code ec;
        const stdfs::path cwd = stdfs::current_path(ec);
        if (ec) throw Error(ec.message()).add_context("failed to resolve the current directory");
        path = cwd / path;
      }
      return path.string();
    }
    case KeyKind::kCloudBaseUrl:
      return normalize_cloud_base_url(value);
  }
  throw Error("unreachable config key kind");
}

// ---- the file ----------------------------------------------------------------

stdfs::path config_path_or_throw() {
  const auto home = home_dir();
  if (!home) throw Error(fmt::format("could not resolve $HOME for {}", kConfigDisplayPath));
  return *home / ".norva" / "config.json";
}

std::optional<std::string> read_if_exists(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Error(std::strerror(errno)).add_context(fmt::format("failed to read {}", path.string()));
  }
  std::string data;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      throw Error(std::strerror(saved)).add_context(fmt::format("failed to read {}", path.string()));
    }
    if (n == 0) break;
    data.append(buffer.data(), static_cast<std::size_t>(n));
    if (data.size() > kMaxConfigBytes) {
      ::close(fd);
      throw Error("file too large").add_context(fmt::format("failed to read {}", path.string()));
    }
  }
  ::close(fd);
  return data;
}

enum class RootCheck { kLoad, kRewrite };

// The parsed document; an empty object for a missing file. Refuses a root that
// is not an object.
Json read_document(const stdfs::path& path, RootCheck check) {
  const auto text = read_if_exists(path);
  if (!text) return Json::object();
  Json doc;
  try {
    doc = json::parse_strict(*text);
  } catch (Error& e) {
    e.add_context(fmt::format("failed to parse {}", path.string()));
    throw;
  }
  if (!doc.is_object()) {
    if (check == RootCheck::kRewrite) throw Error("norva config root must be a JSON object");
    throw Error(fmt::format("{} must contain a JSON object", path.string()));
  }
  return doc;
}

void write_all(int fd, std::string_view data, const stdfs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(std::strerror(errno)).add_context(fmt::format("failed to write {}", path.string()));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes a temporary file next to the target, flushes it to disk and renames
// it over the old file, so a crash leaves either the old or the new file
// whole, never a half-written one.
void write_file_replacing(const stdfs::path& path, std::string_view data) {
  std::string temp_template = (path.parent_path() / (path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(temp_template.data());
  if (fd < 0) throw Error(std::strerror(errno)).add_context(fmt::format("failed to write {}", path.string()));
  const stdfs::path temp_path(temp_template);
  try {
    ::fchmod(fd, 0644);
    write_all(fd, data, path);
    if (::fsync(fd) != 0) throw Error(std::strerror(errno)).add_context(fmt::format("failed to write {}", path.string()));
    ::close(fd);
  } catch (...) {
    ::close(fd);
    std::error_code ignored;
    stdfs::remove(temp_path, ignored);
    throw;
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    std::error_code ignored;
    stdfs::remove(temp_path, ignored);
    throw Error(std::strerror(saved)).add_context(fmt::format("failed to write {}", path.string()));
  }
  const int dir_fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

// Serialises read-modify-write cycles of the configuration across threads and
// processes, so that two concurrent changes cannot lose one another.
class ConfigWriteLock {
 public:
  explicit ConfigWriteLock(const stdfs::path& config_path) {
    const stdfs::path lock_path = config_path.parent_path() / "config.json.lock";
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw Error(std::strerror(errno)).add_context(fmt::format("failed to lock {}", lock_path.string()));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd_);
      throw Error(std::strerror(saved)).add_context(fmt::format("failed to lock {}", lock_path.string()));
    }
  }
  ~ConfigWriteLock() { ::close(fd_); }
  ConfigWriteLock(const ConfigWriteLock&) = delete;
  ConfigWriteLock& operator=(const ConfigWriteLock&) = delete;

 private:
  int fd_ = -1;
};

void ensure_config_dir(const stdfs::path& config_path) {
  std::error_code ec;
  stdfs::create_directories(config_path.parent_path(), ec);
  if (ec) throw failed_to_create_context(config_path.parent_path(), ec);
}

std::string render(const Json& doc) { return doc.dump(2) + "\n"; }

void modify_document(const std::function<void(Json&)>& change) {
  const stdfs::path path = config_path_or_throw();
  ensure_config_dir(path);
  ConfigWriteLock lock(path);
  Json doc = read_document(path, RootCheck::kRewrite);
  change(doc);
  write_file_replacing(path, render(doc));
}

// ---- typed view ----------------------------------------------------------------

[[noreturn]] void shape_error(const std::string& cause) {
  throw Error(cause).add_context(fmt::format("failed to parse {}", kConfigDisplayPath));
}

// A null member counts as absent.
const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json* section(const Json& doc, const char* name) {
  const Json* value = member(doc, name);
  if (value != nullptr && !value->is_object()) shape_error(fmt::format("{}: expected a JSON object", name));
  return value;
}

std::optional<std::string> string_member(const Json* object, const char* section_name, const char* key) {
  if (object == nullptr) return std::nullopt;
  const Json* value = member(*object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) shape_error(fmt::format("{}.{}: expected a string", section_name, key));
  return value->get<std::string>();
}

NorvaConfig typed_config(const Json& doc) {
  NorvaConfig config;
  if (const Json* chrome = section(doc, "chrome")) {
    if (auto profile = string_member(chrome, "chrome", "profile")) {
      const auto parsed = parse_chrome_profile(*profile);
      if (!parsed || *profile != to_string(*parsed)) {
        shape_error(fmt::format("chrome.profile: unknown variant `{}`, expected one of existing, managed, auto, remote",
                                *profile));
      }
      config.chrome_profile = parsed;
    }
    config.chrome_profile_dir = string_member(chrome, "chrome", "profile_dir");
  }
  if (const Json* runs = section(doc, "runs")) config.runs_dir = string_member(runs, "runs", "dir");
  if (const Json* cloud = section(doc, "cloud")) config.cloud_base_url = string_member(cloud, "cloud", "base_url");
  if (const Json* shell = section(doc, "shell")) {
    if (const Json* readable = member(*shell, "readable")) {
      if (!readable->is_array()) shape_error("shell.readable: expected an array of folder paths");
      for (const Json& folder : *readable) {
        if (!folder.is_string()) shape_error("shell.readable: expected an array of folder paths");
        config.shell_readable.push_back(folder.get<std::string>());
      }
    }
  }
  if (const Json* browser = section(doc, "browser")) {
    if (const Json* speeds = member(*browser, "action_speeds")) {
      if (!speeds->is_object()) shape_error("browser.action_speeds: expected a JSON object");
      for (const auto& [platform, value] : speeds->items()) {
        const auto parsed = value.is_string() ? parse_action_speed(value.get<std::string>()) : std::nullopt;
        if (!parsed || value.get<std::string>() != to_string(*parsed)) {
          shape_error(fmt::format("browser.action_speeds.{}: expected one of instant, normal, slow", platform));
        }
        config.action_speeds[platform] = *parsed;
      }
    }
  }
  return config;
}

// Removes the object at the path's last key and any parent objects the
// removal leaves empty.
void erase_path(Json& object, const std::vector<std::string>& path, std::size_t index) {
  const auto it = object.find(path[index]);
  if (it == object.end()) return;
  if (index + 1 == path.size()) {
    object.erase(it);
    return;
  }
  if (!it->is_object()) return;
  erase_path(*it, path, index + 1);
  if (it->empty()) object.erase(it);
}

}  // namespace

std::string_view to_string(ChromeProfile profile) {
  switch (profile) {
    case ChromeProfile::kExisting: return "existing";
    case ChromeProfile::kManaged: return "managed";
    case ChromeProfile::kAuto: return "auto";
    case ChromeProfile::kRemote: return "remote";
  }
  return "existing";
}

std::string_view to_string(BrowserActionSpeed speed) {
  switch (speed) {
    case BrowserActionSpeed::kInstant: return "instant";
    case BrowserActionSpeed::kNormal: return "normal";
    case BrowserActionSpeed::kSlow: return "slow";
  }
  return "normal";
}

std::optional<ChromeProfile> parse_chrome_profile(std::string_view text) {
  const std::string lower = lower_ascii(text);
  for (ChromeProfile p : {ChromeProfile::kExisting, ChromeProfile::kManaged, ChromeProfile::kAuto, ChromeProfile::kRemote}) {
    if (lower == to_string(p)) return p;
  }
  return std::nullopt;
}

std::optional<BrowserActionSpeed> parse_action_speed(std::string_view text) {
  const std::string lower = lower_ascii(text);
  for (BrowserActionSpeed s : {BrowserActionSpeed::kInstant, BrowserActionSpeed::kNormal, BrowserActionSpeed::kSlow}) {
    if (lower == to_string(s)) return s;
  }
  return std::nullopt;
}

std::filesystem::path config_file_path() { return config_path_or_throw(); }

NorvaConfig NorvaConfig::load() {
  const stdfs::path path = config_path_or_throw();
  return typed_config(read_document(path, RootCheck::kLoad));
}

void config_set_value(std::string_view raw_key, std::string_view raw_value) {
  const std::string key = trim(raw_key);
  const std::string value = trim(raw_value);
  const ResolvedKey resolved = resolve_key(key);
  if (value.empty()) {
    throw Error(fmt::format("config value cannot be empty; use `norva config unset {}` to clear it", key));
  }
  const std::string stored = normalize_value(resolved.kind, value);
  modify_document([&](Json& doc) {
    Json* node = &doc;
    std::string walked;
    for (std::size_t i = 0; i + 1 < resolved.path.size(); ++i) {
      walked += (walked.empty() ? "" : ".") + resolved.path[i];
      Json& child = (*node)[resolved.path[i]];
      if (child.is_null()) child = Json::object();
      if (!child.is_object()) {
        throw Error(fmt::format("{} must be a JSON object", walked))
            .add_context(fmt::format("failed to parse {}", kConfigDisplayPath));
      }
      node = &child;
    }
    (*node)[resolved.path.back()] = stored;
  });
}

std::optional<std::filesystem::path> runs_dir_of_setting(std::string_view raw_key, std::string_view raw_value) {
  const ResolvedKey resolved = resolve_key(trim(raw_key));
  const std::string value = trim(raw_value);
  if (resolved.kind != KeyKind::kRunsDir || value.empty()) return std::nullopt;
  return std::filesystem::path(normalize_value(resolved.kind, value));
}

void config_unset_value(std::string_view raw_key) {
  const std::string key = trim(raw_key);
  const ResolvedKey resolved = resolve_key(key);
  modify_document([&](Json& doc) { erase_path(doc, resolved.path, 0); });
}

std::filesystem::path norva_home() {
  if (auto value = env_value("NORVA_HOME"); value && !value->empty()) return stdfs::path(*value);
  if (auto home = home_dir()) return *home / ".norva";
  return stdfs::path(".norva");
}

std::filesystem::path expand_tilde(std::string_view path) {
  if (path == "~") {
    if (auto home = home_dir()) return *home;
  } else if (path.starts_with("~/")) {
    if (auto home = home_dir()) return *home / stdfs::path(path.substr(2));
  }
  return stdfs::path(path);
}

std::string sanitize_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    bool keep = false;
    if (c >= 0) {
      const int8_t type = u_charType(c);
      keep = c == '-' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
             type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    }
    if (keep) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

std::filesystem::path managed_profile_dir() {
  if (auto value = env_value("NORVA_CHROME_PROFILE_DIR"); value && !trim(*value).empty()) return stdfs::path(*value);
  if (auto value = env_value("NORVA_HOME"); value && !value->empty()) return stdfs::path(*value) / "chrome-profile";
  if (auto home = home_dir()) return *home / ".norva" / "chrome-profile";
  return stdfs::path(".norva") / "chrome-profile";
}

Error failed_to_create_context(const std::filesystem::path& path, const std::error_code& cause) {
  return Error(cause.message()).add_context(fmt::format("failed to create {}", path.string()));
}

Error failed_to_create_context(const std::filesystem::path& path, const std::exception& cause) {
  if (const auto* error = dynamic_cast<const Error*>(&cause)) {
    Error wrapped = *error;
    wrapped.add_context(fmt::format("failed to create {}", path.string()));
    return wrapped;
  }
  return Error(cause.what()).add_context(fmt::format("failed to create {}", path.string()));
}

}  // namespace norva
