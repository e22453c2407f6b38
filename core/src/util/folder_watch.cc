#include "util/folder_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace norva::fs {
namespace {

std::uint32_t kernel_mask(std::uint32_t changes) {
  std::uint32_t mask = IN_ONLYDIR | IN_MASK_ADD;
  if (changes & FolderWatch::Names) {
    mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  }
  if (changes & FolderWatch::Contents) mask |= IN_MODIFY | IN_CLOSE_WRITE;
  if (changes & FolderWatch::Modes) mask |= IN_ATTRIB;
  return mask;
}

// What a watched file's change is.
constexpr std::uint32_t kFileMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_MASK_ADD;

}  // namespace

struct FolderWatch::State {
  std::uint32_t mask = 0;
  std::atomic<bool> changed{false};
  std::vector<int> descriptors;  // the kernel's watch descriptors; guarded by the registry's mutex
};

namespace {

// The process's one inotify descriptor and who watches what through it: a
// folder watched by several gets one watch descriptor, which goes once none
// watches it.
class Registry {
 public:
  static Registry& get() {
    static Registry* registry = new Registry;  // lives to the end, whatever is destroyed first
    return *registry;
  }

  bool add(const std::shared_ptr<FolderWatch::State>& state, const char* path, std::uint32_t mask) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    const int wd = ::inotify_add_watch(fd_, path, mask);
    if (wd < 0) return false;
    owners_[wd].push_back({state, mask});
    state->descriptors.push_back(wd);
    return true;
  }

  void remove(FolderWatch::State& state) {
    std::lock_guard lock(mutex_);
    for (const int wd : state.descriptors) {
      const auto it = owners_.find(wd);
      if (it == owners_.end()) continue;
      std::erase_if(it->second, [&](const Owner& o) {
        const auto owner = o.state.lock();
        return !owner || owner.get() == &state;
      });
      if (it->second.empty()) {
        ::inotify_rm_watch(fd_, wd);
        owners_.erase(it);
      }
    }
    state.descriptors.clear();
  }

  // Reads what the kernel queued and marks whom it concerns.
  void drain() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    alignas(inotify_event) char buffer[16 * 1024];
    while (true) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;  // EAGAIN: nothing more queued
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          // Events were lost: nobody knows what changed.
          for (auto& [wd, owners] : owners_) mark(owners, ~std::uint32_t{0});
          continue;
        }
        const auto it = owners_.find(event->wd);
        if (it == owners_.end()) continue;
        mark(it->second, event->mask);
        if (event->mask & IN_IGNORED) owners_.erase(it);  // the folder is gone: so is its watch
      }
    }
  }

 private:
  // One watcher of a watch descriptor, with what it asked the kernel for.
  struct Owner {
    std::weak_ptr<FolderWatch::State> state;
    std::uint32_t mask = 0;
  };

  // A watch descriptor the kernel merged for several asks delivers what any
  // asked for: each takes only its own.
  static void mark(const std::vector<Owner>& owners, std::uint32_t event) {
    for (const Owner& o : owners) {
      const auto owner = o.state.lock();
      if (!owner) continue;
      const std::uint32_t wanted = (o.mask & ~static_cast<std::uint32_t>(IN_ONLYDIR | IN_MASK_ADD)) | IN_IGNORED | IN_UNMOUNT;
      if (event & wanted) owner->changed = true;
    }
  }

  std::mutex mutex_;
  int fd_ = -1;
  std::map<int, std::vector<Owner>> owners_;
};

}  // namespace

FolderWatch::FolderWatch(std::uint32_t changes) : state_(std::make_shared<State>()) {
  state_->mask = changes;
  // What the kernel queued so far concerns earlier watches: read it now, so
  // that a lost-events mark left by removing some earlier watched tree does
  // not count as a change of this one.
  Registry::get().drain();
}

FolderWatch::~FolderWatch() { Registry::get().remove(*state_); }

bool FolderWatch::add(int dir_fd) {
  return add(std::filesystem::path(fmt::format("/proc/self/fd/{}", dir_fd)));
}

bool FolderWatch::add(const std::filesystem::path& path) {
  if (Registry::get().add(state_, path.c_str(), kernel_mask(state_->mask))) return true;
  state_->changed = true;
  return false;
}

bool FolderWatch::add_file(int fd) {
  if (Registry::get().add(state_, fmt::format("/proc/self/fd/{}", fd).c_str(), kFileMask)) return true;
  state_->changed = true;
  return false;
}

bool FolderWatch::quiet() {
  if (state_->changed) return false;
  Registry::get().drain();
  return !state_->changed;
}


}  // namespace norva::fs
