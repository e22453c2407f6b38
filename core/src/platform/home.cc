#include "platform/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/stop.h"
#include "util/text.h"
#include "util/url.h"

namespace norva::platform {
namespace {

namespace stdfs = std::filesystem;

std::optional<stdfs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  stdfs::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<stdfs::path> under_home(const char* relative) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / relative;
}

// Reads NAME="value" from user-dirs.dirs. Values are either absolute or
// "$HOME/..."; anything else is ignored, as xdg-user-dirs does.
std::optional<stdfs::path> user_dir_from_file(std::string_view name) {
  auto config = config_dir();
  if (!config) return std::nullopt;
  std::optional<std::string> text;
  try {
    text = fs::read_file_if_exists(*config / "user-dirs.dirs", 1 << 20);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  std::optional<stdfs::path> found;
  for (const std::string& raw : text::split(*text, "\n")) {
    std::string_view line = text::trim_ascii(raw);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != name) continue;
    std::string_view value = line.substr(eq + 1);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      auto home = home_dir();
      if (!home) continue;
      std::string_view rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      found = rest.empty() ? *home : *home / std::string(rest);
    } else if (!value.empty() && value.front() == '/') {
      found = stdfs::path(std::string(value));
    }
  }
  return found;
}

std::optional<stdfs::path> user_dir(const char* name, const char* fallback) {
  if (auto env = absolute_env(name)) return env;
  if (auto from_file = user_dir_from_file(name)) return from_file;
  return under_home(fallback);
}

void open_detached(const std::string& target, const std::string& shown) {
  // The opener is started through a tiny shell that backgrounds it and
  // exits at once, so it is never left as a zombie of ours. The target is a
  // positional argument, never part of the command text.
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c",
                  "command -v xdg-open >/dev/null 2>&1 || exit 127\n"
                  "xdg-open \"$1\" </dev/null >/dev/null 2>&1 &",
                  "sh", target};
  try {
    // No stop: the opener returns at once; the ten seconds bound it.
    ProcessResult result = run_process(options, std::chrono::seconds(10), kNoStop, 4096);
    if (result.exit_code == 127) throw Error("xdg-open is not installed");
    if (result.exit_code != 0 || result.timed_out) {
      throw Error(fmt::format("opener exited with {}", result.exit_code));
    }
  } catch (Error& e) {
    e.add_context(fmt::format("cannot open {}", shown));
    throw;
  }
}

}  // namespace

std::optional<stdfs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return stdfs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  while (true) {
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr || *result->pw_dir == '\0') return std::nullopt;
    return stdfs::path(result->pw_dir);
  }
}

std::optional<stdfs::path> config_dir() {
  if (auto p = absolute_env("XDG_CONFIG_HOME")) return p;
  return under_home(".config");
}

std::optional<stdfs::path> data_dir() {
  if (auto p = absolute_env("XDG_DATA_HOME")) return p;
  return under_home(".local/share");
}

std::optional<stdfs::path> cache_dir() {
  if (auto p = absolute_env("XDG_CACHE_HOME")) return p;
  return under_home(".cache");
}

std::optional<stdfs::path> downloads_dir() { return user_dir("XDG_DOWNLOAD_DIR", "Downloads"); }
std::optional<stdfs::path> desktop_dir() { return user_dir("XDG_DESKTOP_DIR", "Desktop"); }

void open_path(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path absolute = stdfs::absolute(path, ec);
  if (ec || path.empty()) throw Error(fmt::format("cannot open {}: invalid path", path.string()));
  open_detached(absolute.string(), path.string());
}

void open_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "mailto")) {
    throw Error(fmt::format("cannot open {}: not an http, https or mailto URL", text));
  }
  open_detached(parsed->href(), parsed->href());
}

}  // namespace norva::platform
