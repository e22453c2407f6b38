#include "agent/protected_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/secrets.h"
#include "util/text.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;

// How far up the parent chain a process is followed.
constexpr int kMaxAncestors = 64;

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

// The process whose environ, mem or cmdline `real` is:
// /proc/<pid>/<view> or /proc/<pid>/task/<tid>/<view>.
std::optional<pid_t> process_view_owner(const std::string& real) {
  const std::vector<std::string> parts = text::split(real, "/");
  // "", "proc", pid, ...
  if (parts.size() < 4 || !parts[0].empty() || parts[1] != "proc") return std::nullopt;
  const std::string& view = parts.back();
  if (view != "environ" && view != "mem" && view != "cmdline") return std::nullopt;
  if (parts.size() == 4) return parse_pid(parts[2]);
  if (parts.size() == 6 && parts[3] == "task" && parse_pid(parts[4])) return parse_pid(parts[2]);
  return std::nullopt;
}

std::optional<pid_t> parent_of(pid_t pid) {
  std::optional<std::string> stat;
  try {
    stat = fs::read_file_if_exists(fmt::format("/proc/{}/stat", pid), 64 * 1024);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!stat) return std::nullopt;
  const auto paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 4 >= stat->size()) return std::nullopt;
  const std::vector<std::string> fields = text::split(stat->substr(paren + 2), " ");
  if (fields.size() < 2) return std::nullopt;
  return parse_pid(fields[1]);
}

stdfs::path canonical_or_lexical(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path out = stdfs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

bool inside(const stdfs::path& path, const stdfs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// A browser started on a profile folder norva manages, recognised by its
// command line.
bool uses_protected_profile(pid_t pid, const std::vector<stdfs::path>& profiles) {
  if (profiles.empty()) return false;
  std::optional<std::string> cmdline;
  try {
    cmdline = fs::read_file_if_exists(fmt::format("/proc/{}/cmdline", pid), 1 << 20);
  } catch (const std::exception&) {
    return false;
  }
  if (!cmdline) return false;
  constexpr std::string_view kFlag = "--user-data-dir=";
  for (const std::string& arg : text::split(*cmdline, std::string_view("\0", 1))) {
    if (!arg.starts_with(kFlag)) continue;
    const stdfs::path dir = canonical_or_lexical(arg.substr(kFlag.size()));
    if (std::find(profiles.begin(), profiles.end(), dir) != profiles.end()) return true;
  }
  return false;
}

}  // namespace

std::string credential_file_refusal(std::string_view shown) {
  return fmt::format("{} is one of norva's credential files and is not readable by tools", shown);
}

std::string browser_profile_refusal(std::string_view shown) {
  return fmt::format("{} is inside a browser profile folder norva manages and is not readable by tools", shown);
}

std::string process_view_refusal(std::string_view shown) {
  return fmt::format("{} shows the memory, environment or command line of norva or its browser and is not readable "
                     "by tools",
                     shown);
}

bool is_protected_process(pid_t pid) {
  const pid_t self = ::getpid();
  const std::vector<pid_t> registered = secrets::protected_processes();
  std::vector<stdfs::path> profiles;
  for (const auto& path : secrets::protected_paths()) {
    if (path.kind == secrets::Protection::BrowserProfile) profiles.push_back(canonical_or_lexical(path.path));
  }
  const std::optional<std::string> own_exe = read_link("/proc/self/exe");
  std::optional<pid_t> current = pid;
  for (int depth = 0; current && *current > 1 && depth < kMaxAncestors; ++depth) {
    const pid_t p = *current;
    if (p == self || std::find(registered.begin(), registered.end(), p) != registered.end()) return true;
    // Another copy of norva (a fork that supervises a tool command holds
    // this process's memory).
    if (own_exe && read_link(fmt::format("/proc/{}/exe", p)) == own_exe) return true;
    if (uses_protected_profile(p, profiles)) return true;
    current = parent_of(p);
  }
  return false;
}

std::optional<std::string> protected_file_refusal(int fd, std::string_view shown) {
  const std::optional<std::string> real = read_link(fmt::format("/proc/self/fd/{}", fd));
  struct stat opened {};
  const bool have_identity = ::fstat(fd, &opened) == 0;
  if (real) {
    if (const auto owner = process_view_owner(*real); owner && is_protected_process(*owner)) {
      return process_view_refusal(shown);
    }
  }
  for (const auto& path : secrets::protected_paths()) {
    if (path.kind == secrets::Protection::CredentialFile) {
      struct stat protected_file {};
      if (have_identity && ::stat(path.path.c_str(), &protected_file) == 0 &&
          protected_file.st_dev == opened.st_dev && protected_file.st_ino == opened.st_ino) {
        return credential_file_refusal(shown);
      }
      if (real && canonical_or_lexical(path.path) == stdfs::path(*real)) return credential_file_refusal(shown);
    } else if (real && inside(stdfs::path(*real), canonical_or_lexical(path.path))) {
      return browser_profile_refusal(shown);
    }
  }
  return std::nullopt;
}

}  // namespace norva::agent
