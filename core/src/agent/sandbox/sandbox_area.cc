#include "agent/sandbox/sandbox_area.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "util/config.h"
#include "util/descriptor.h"
#include "util/error.h"
#include "util/folder_walk.h"
#include "util/fs.h"
#include "util/log.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;

auto area_log() { return log::logger("norva_core::agent::shell"); }

// Field 22 of the process's stat: when it started, in clock ticks since
// boot; empty when it is gone.
std::string start_of(pid_t pid) {
  try {
    const std::string stat = fs::read_file(fmt::format("/proc/{}/stat", pid));
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::size_t at = close + 2;
    for (int field = 3; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at) + 1;
    return stat.substr(at, stat.find(' ', at) - at);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

stdfs::path sandbox_area() {
  const stdfs::path area = norva_home() / "sandbox";
  std::error_code ec;
  fs::create_folders(area, ec);
  if (ec) throw Error(fmt::format("cannot make {}: {}", area.string(), ec.message()));
  ::chmod(area.c_str(), 0700);
  return area;
}

stdfs::path sandbox_empty_file() {
  const stdfs::path file = sandbox_area() / "empty";
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) return file;
  ::unlink(file.c_str());
  const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0444);
  if (fd < 0) throw Error(fmt::format("cannot make {}: {}", file.string(), std::generic_category().message(errno)));
  ::close(fd);
  return file;
}

stdfs::path sandbox_empty_folder() {
  const stdfs::path folder = sandbox_area() / "empty-folder";
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return folder;
  ::unlink(folder.c_str());
  if (::mkdir(folder.c_str(), 0555) != 0 && errno != EEXIST) {
    throw Error(fmt::format("cannot make {}: {}", folder.string(), std::generic_category().message(errno)));
  }
  return folder;
}

std::string process_tag() {
  static const std::string tag = fmt::format("{}-{}", ::getpid(), start_of(::getpid()));
  return tag;
}

bool names_live_process(std::string_view name, bool with_start) {
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string pid_text(name.substr(0, dash));
  char* end = nullptr;
  const long pid = std::strtol(pid_text.c_str(), &end, 10);
  if (end == pid_text.c_str() || *end != '\0' || pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  if (!with_start) return true;
  const std::size_t second = name.find('-', dash + 1);
  const std::string_view start =
      name.substr(dash + 1, second == std::string_view::npos ? std::string_view::npos : second - dash - 1);
  return start_of(static_cast<pid_t>(pid)) == start;
}

void remove_tree(int parent_fd, const std::string& name) {
  const int fd = ::openat(parent_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    fs::UniqueFd folder(fd);
    fs::WalkVisitor remove;
    remove.file = [](int dir_fd, const fs::WalkEntry& e, const std::string&) { ::unlinkat(dir_fd, e.name.c_str(), 0); };
    remove.left = [](int dir_fd, const fs::WalkEntry& e) { ::unlinkat(dir_fd, e.name.c_str(), AT_REMOVEDIR); };
    try {
      fs::walk_beneath(fd, nullptr, remove);
    } catch (const Error& e) {
      area_log()->warn("{} not removed whole: {}", name, e.what());
    }
  }
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) ::unlinkat(parent_fd, name.c_str(), 0);
}

void sweep_sandbox_area() {
  const stdfs::path area = norva_home() / "sandbox";
  const int fd = ::open(area.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const fs::UniqueFd held(fd);
  std::vector<fs::FolderEntry> entries;
  fs::list_entries(fd, entries);
  for (const fs::FolderEntry& entry : entries) {
    // "<kind>-<pid>-<start>-<n>": a copy of a process that is gone.
    const std::size_t dash = entry.name.find('-');
    if (dash == std::string::npos || entry.type != fs::EntryType::Folder || entry.name == "empty-folder") continue;
    if (names_live_process(std::string_view(entry.name).substr(dash + 1), true)) continue;
    remove_tree(fd, entry.name);
  }
}

}  // namespace norva::agent
