#include "shell/asset_scope.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <system_error>

#include <fmt/format.h>

#include "agent/runs/run_folder.h"
#include "util/beneath.h"
#include "util/error.h"

namespace norva::shell {

namespace stdfs = std::filesystem;

namespace {

// Closes a descriptor at the end of a scope unless released.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The part of `path` below `root` (both lexically absolute), or nothing when
// the path does not start with the root as whole components.
std::optional<std::string> below(std::string_view path, const std::string& root) {
  if (path.substr(0, root.size()) != root) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  if (rest.empty()) return std::string();
  if (rest.front() != '/' && root != "/") return std::nullopt;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

// A file of a conversation's run ("<conversation>/<run>/..." below the
// root) is opened in the run folder norva made, as the conversation recorded
// it, with no link followed: nothing of a folder put in its place reaches the
// window. Nothing when the path lies in no conversation's run.
std::optional<AssetScope::Opened> open_in_run_folder(const stdfs::path& root, const std::string& relative) {
  const stdfs::path path = (root / relative).lexically_normal();
  const stdfs::path below_root = path.lexically_relative(root);
  if (below_root.empty() || *below_root.begin() == "..") return std::nullopt;
  auto part = below_root.begin();
  const stdfs::path conversation = root / *part;
  if (++part == below_root.end()) return std::nullopt;
  const stdfs::path run_dir = conversation / *part;
  if (++part == below_root.end() || !agent::conversation_of_run(run_dir)) return std::nullopt;
  const auto guard = agent::guard_run_folder(run_dir);
  try {
    const auto guarded = fs::guarded_path(path);
    if (!guarded) return std::nullopt;
    const int fd = guarded->folder.open_regular(guarded->relative);
    if (fd < 0) return AssetScope::Opened{AssetScope::Status::NotFound};
    return AssetScope::Opened{AssetScope::Status::Ok, fd};
  } catch (const Error& e) {
    const std::string_view why = e.what();
    if (why.find("more than one hard link") != std::string_view::npos) {
      return AssetScope::Opened{AssetScope::Status::MultipleLinks};
    }
    if (why.find("not a regular file") != std::string_view::npos || why.find("is a directory") != std::string_view::npos) {
      return AssetScope::Opened{AssetScope::Status::NotFound};
    }
    return AssetScope::Opened{AssetScope::Status::Forbidden};
  }
}

}  // namespace

void AssetScope::allow_directory(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  const stdfs::path canonical = stdfs::canonical(dir, ec);
  if (ec) throw Error(fmt::format("cannot resolve {}: {}", dir.string(), ec.message()));
  std::lock_guard lock(mutex_);
  for (const auto& spelling : {dir.lexically_normal(), canonical}) {
    std::string text = spelling.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    bool known = false;
    for (const auto& root : roots_) known = known || root.spelling == text;
    if (!known) roots_.push_back(Root{text, canonical});
  }
}

std::vector<stdfs::path> AssetScope::roots() const {
  std::lock_guard lock(mutex_);
  std::vector<stdfs::path> out;
  for (const auto& root : roots_) {
    if (std::find(out.begin(), out.end(), root.canonical) == out.end()) out.push_back(root.canonical);
  }
  return out;
}

AssetScope::Opened AssetScope::open(std::string_view path) const {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return {Status::Forbidden};
  std::vector<Root> roots;
  {
    std::lock_guard lock(mutex_);
    roots = roots_;
  }
  for (const Root& root : roots) {
    const auto relative = below(path, root.spelling);
    if (!relative) continue;
    if (relative->empty()) return {Status::NotFound};
    if (const auto opened = open_in_run_folder(root.canonical, *relative)) return *opened;
    FdGuard dir{::open(root.canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return {Status::NotFound};
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    // Nothing may lead out of the root: no "..", no absolute link, no link
    // pointing outside, no /proc magic links.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    FdGuard file{static_cast<int>(::syscall(SYS_openat2, dir.fd, relative->c_str(), &how, sizeof how))};
    if (file.fd < 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) return {Status::NotFound};
      return {Status::Forbidden};
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return {Status::NotFound};
    if (info.st_nlink > 1) return {Status::MultipleLinks};
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
    return {Status::Ok, file.release()};
  }
  return {Status::Forbidden};
}

}  // namespace norva::shell
