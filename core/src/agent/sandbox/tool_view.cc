#include "agent/sandbox/tool_view.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agent/runs/run_folder.h"
#include "agent/runs/run_layout.h"
#include "agent/sandbox/etc_copy.h"
#include "agent/sandbox/sandbox_area.h"
#include "agent/sandbox/shell_sandbox.h"
#include "util/descriptor.h"
#include "util/error.h"
#include "util/fs.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;

// The private /tmp and /var/tmp live in memory: bounded, so a command can't
// fill them.
constexpr std::size_t kSandboxTmpBytes = std::size_t{512} << 20;
constexpr std::size_t kSandboxShmBytes = std::size_t{256} << 20;
// The home a command writes in (caches, configuration) lives in memory too,
// and goes with the call.
constexpr std::size_t kSandboxHomeBytes = std::size_t{256} << 20;

// The system's own layout: /usr and the top-level folders or links into it.
constexpr const char* kSystemRoots[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};
// What programs read of /var: the package database (dpkg -l), TeX's
// formats (pdflatex), the font and manual page caches. The rest of it
// (services' data and homes, mail, backups, logs) is no program's to read.
constexpr const char* kVarShown[] = {"/var/lib/dpkg", "/var/lib/texmf", "/var/cache/fontconfig", "/var/cache/man"};
// What programs read of /sys: the devices and their classes, buses and
// numbers (nproc, lsblk, udev's libraries), the control groups (a runtime's
// memory and CPU bounds) and the kernel's memory settings. Not the kernel's
// debugging and tracing files, its security modules' files, BPF pins or the
// firmware's tables, which the rest of /sys mounts or holds.
constexpr const char* kSysShown[] = {"/sys/devices",   "/sys/class", "/sys/bus", "/sys/dev", "/sys/block",
                                     "/sys/fs/cgroup", "/sys/kernel/mm"};
// Links of /var into /run, as the system has them.
constexpr const char* kVarLinks[] = {"/var/run", "/var/lock"};

stdfs::file_status kind_of(const stdfs::path& path) {
  std::error_code ignored;
  return stdfs::symlink_status(path, ignored);
}

// The records bound read-only over the writable folders: in the run folder
// (`cwd`) norva's own (agent/runs/run_layout.h), which the run's start made,
// and in a conversation folder around it norva's own too: the
// conversation's records and its earlier turns (the run folders its
// run_folders.jsonl names; every folder of a conversation an earlier norva
// made without it). What commands made there stays theirs to change and
// remove. Only real files and folders of their kind: a link a command
// planted is not bound through.
std::vector<stdfs::path> sandbox_read_only_records(const stdfs::path& cwd, const std::vector<stdfs::path>& writable) {
  std::vector<stdfs::path> records;
  std::error_code ec;
  const stdfs::path run = stdfs::canonical(cwd, ec);
  if (ec) return records;
  for (const stdfs::path& folder : writable) {
    if (!fs::lies_within(run, folder)) continue;
    if (folder != run) {
      std::optional<std::set<std::string>> recorded;
      if (stdfs::is_regular_file(kind_of(folder / kRunFoldersFile))) {
        recorded.emplace();
        try {
          for (const auto& [name, identity] : read_run_folder_identities(fs::Folder::open(folder))) {
            recorded->insert(name);
          }
        } catch (const Error&) {
          recorded.reset();  // unreadable: every folder is taken for a turn
        }
      }
      stdfs::directory_iterator it(folder, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        const stdfs::path& entry = it->path();
        if (entry == run || fs::lies_within(run, entry)) continue;
        const std::string name = entry.filename().string();
        const stdfs::file_status status = kind_of(entry);
        const bool record = is_conversation_record(name) && stdfs::is_regular_file(status);
        const bool turn = stdfs::is_directory(status) && (!recorded || recorded->contains(name));
        if (record || turn) records.push_back(entry);
      }
    }
    for (const RunFolderEntry& entry : kRunFolderLayout) {
      const stdfs::file_status status = kind_of(run / entry.name);
      const bool folder_entry = entry.kind == RunEntryKind::Folder;
      if (folder_entry ? stdfs::is_directory(status) : stdfs::is_regular_file(status)) {
        records.push_back(run / entry.name);
      }
    }
  }
  return records;
}

// The run folder (`cwd`) when it lies inside a writable folder it is not:
// a conversation's turn.
std::vector<stdfs::path> sandbox_run_folder(const stdfs::path& cwd, const std::vector<stdfs::path>& writable) {
  std::error_code ec;
  const stdfs::path run = stdfs::canonical(cwd, ec);
  if (ec) return {};
  for (const stdfs::path& folder : writable) {
    if (run != folder && fs::lies_within(run, folder)) return {run};
  }
  return {};
}

ToolMount mask_of(const ToolMask& mask) {
  return {mask.directory ? MountKind::MaskFolder : MountKind::MaskFile, {}, mask.path, 0, -1, mask.kind};
}

bool is_mount(const ToolMount& m) { return m.kind != MountKind::RemountRo; }

// The mount that shows `path`: the last one whose destination holds it.
std::optional<std::size_t> effective_mount(const std::vector<ToolMount>& mounts, const stdfs::path& path) {
  for (std::size_t i = mounts.size(); i-- > 0;) {
    if (is_mount(mounts[i]) && fs::lies_within(path, mounts[i].destination)) return i;
  }
  return std::nullopt;
}

// Whether a mount after `first` lies beneath `path`: bwrap made `path` as
// a folder on the way to it.
bool mount_beneath(const std::vector<ToolMount>& mounts, const stdfs::path& path, std::size_t first) {
  for (std::size_t i = first; i < mounts.size(); ++i) {
    if (is_mount(mounts[i]) && mounts[i].destination != path && fs::lies_within(mounts[i].destination, path)) {
      return true;
    }
  }
  return false;
}

// Whether `path` is in sight through a mount that shows the machine's files.
bool shows_files(const std::vector<ToolMount>& mounts, const stdfs::path& path) {
  const std::optional<std::size_t> at = effective_mount(mounts, path);
  return at && (mounts[*at].kind == MountKind::ReadOnly || mounts[*at].kind == MountKind::Writable);
}

// The writable group: the task's folders, the run folder onto itself,
// norva's records in them read-only, and the masks that lie inside them, in
// the order they are mounted.
std::vector<ToolMount> writable_group(const stdfs::path& cwd, const std::vector<stdfs::path>& writable,
                                      const std::vector<ToolMask>& masks_inside) {
  std::vector<ToolMount> out;
  for (const stdfs::path& folder : writable) out.push_back({MountKind::Writable, folder, folder});
  // The run folder onto itself: a mount point of the command's own, so that
  // it can neither be renamed nor replaced (the bound records in it can't
  // either), and stays the folder norva made.
  for (const stdfs::path& run : sandbox_run_folder(cwd, writable)) out.push_back({MountKind::Writable, run, run});
  for (const stdfs::path& record : sandbox_read_only_records(cwd, writable)) {
    out.push_back({MountKind::ReadOnly, record, record});
  }
  // A mask inside a writable folder comes after that folder's bind.
  for (const ToolMask& mask : masks_inside) out.push_back(mask_of(mask));
  return out;
}

}  // namespace

ToolView tool_view(const stdfs::path& cwd, const std::vector<stdfs::path>& writable) {
  ToolView view;
  view.set = tool_visible_set(writable);
  view.empty_file = sandbox_empty_file();
  view.empty_folder = sandbox_empty_folder();
  const ToolVisibleSet& set = view.set;
  std::vector<ToolMount> base;
  auto add = [&](ToolMount m) { base.push_back(std::move(m)); };
  // The system by an allow-list, read-only; a usr-merge link stays a link.
  for (const char* root : kSystemRoots) {
    const stdfs::file_status status = kind_of(root);
    if (stdfs::is_symlink(status)) {
      std::error_code ec;
      const stdfs::path text = stdfs::read_symlink(root, ec);
      if (!ec) add({MountKind::Symlink, text, root});
    } else if (stdfs::is_directory(status)) {
      add({MountKind::ReadOnly, root, root});
    }
  }
  // /etc is a copy of what others may read of it (agent/sandbox/etc_copy.h).
  add({MountKind::ReadOnly, set.etc->root, "/etc"});
  for (const char* folder : kSysShown) {
    if (stdfs::is_directory(kind_of(folder))) add({MountKind::ReadOnly, folder, folder});
  }
  add({MountKind::Proc, {}, "/proc"});
  add({MountKind::Dev, {}, "/dev"});
  // /dev is a tmpfs of half the memory, which no per-process bound counts:
  // shared memory gets a bounded one of its own and /dev turns read-only
  // (the device nodes and /dev/pts are mounts of their own and stay as
  // they are).
  add({MountKind::Private, {}, "/dev/shm", kSandboxShmBytes, 01777});
  add({MountKind::RemountRo, {}, "/dev"});
  add({MountKind::Private, {}, "/tmp", kSandboxTmpBytes});
  // Sockets stay connectable under a read-only bind: the session bus, the
  // keyring, agents and displays under /run are left out with it.
  if (stdfs::is_directory(kind_of("/run"))) add({MountKind::Folder, {}, "/run"});
  if (stdfs::is_directory(kind_of("/var"))) {
    add({MountKind::Folder, {}, "/var"});
    for (const char* folder : kVarShown) {
      if (stdfs::is_directory(kind_of(folder))) add({MountKind::ReadOnly, folder, folder});
    }
    for (const char* link : kVarLinks) {
      if (!stdfs::is_symlink(kind_of(link))) continue;
      std::error_code ec;
      const stdfs::path text = stdfs::read_symlink(link, ec);
      if (!ec) add({MountKind::Symlink, text, link});
    }
    add({MountKind::Private, {}, "/var/tmp", kSandboxTmpBytes});
  }
  if (set.home) add({MountKind::Private, {}, *set.home, kSandboxHomeBytes});
  std::vector<stdfs::path> shown = set.tools;
  shown.insert(shown.end(), set.chosen.begin(), set.chosen.end());
  std::sort(shown.begin(), shown.end());
  std::vector<stdfs::path> bound;
  for (const stdfs::path& folder : shown) {
    if (fs::lies_within_any(folder, bound)) continue;
    add({MountKind::ReadOnly, folder, folder});
    bound.push_back(folder);
  }
  for (const auto& [named, folder] : set.tool_links) {
    if (!fs::lies_within_any(named, bound)) add({MountKind::ReadOnly, folder, named});
  }

  // Each denied entry that would be in sight is masked: judged against the
  // mounts themselves, the writable group included. What /etc's copy left
  // out is not in sight to begin with.
  std::vector<ToolMount> judged = base;
  for (ToolMount& m : writable_group(cwd, writable, {})) judged.push_back(std::move(m));
  std::vector<ToolMask> masks;
  for (const ToolMask& entry : set.denied) {
    if (entry.kind != DeniedKind::Unreadable && shows_files(judged, entry.path)) masks.push_back(entry);
  }
  std::sort(masks.begin(), masks.end(), [](const ToolMask& a, const ToolMask& b) { return a.path < b.path; });
  std::vector<ToolMask> outermost;
  for (ToolMask& mask : masks) {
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
  std::vector<ToolMask> before;
  std::vector<ToolMask> inside;
  for (const ToolMask& mask : outermost) {
    (fs::lies_within_any(mask.path, writable) ? inside : before).push_back(mask);
  }
  // A second bind of a tool folder would not hold the masks inside it.
  std::erase_if(base, [&](const ToolMount& m) {
    if (m.kind != MountKind::ReadOnly || m.source == m.destination) return false;
    return std::any_of(before.begin(), before.end(), [&](const ToolMask& k) { return fs::lies_within(k.path, m.source); });
  });

  view.mounts = std::move(base);
  for (const ToolMask& mask : before) view.mounts.push_back(mask_of(mask));
  for (ToolMount& m : writable_group(cwd, writable, inside)) view.mounts.push_back(std::move(m));
  // A masked folder is bound from the empty one, read-only as it is; one
  // that other mounts lie beneath (norva's home around the conversation) is
  // a tmpfs, so that their mount points can be made in it, and is made
  // read-only once they are.
  std::vector<stdfs::path> remounted;
  for (std::size_t i = 0; i < view.mounts.size(); ++i) {
    ToolMount& m = view.mounts[i];
    if (m.kind == MountKind::MaskFile) m.source = view.empty_file;
    if (m.kind != MountKind::MaskFolder) continue;
    if (mount_beneath(view.mounts, m.destination, i + 1)) {
      remounted.push_back(m.destination);
    } else {
      m.source = view.empty_folder;
    }
  }
  for (const stdfs::path& folder : remounted) view.mounts.push_back({MountKind::RemountRo, {}, folder});
  // The root, and with it /run, /var and the folders made for mount points
  // in it, read-only last.
  view.mounts.push_back({MountKind::RemountRo, {}, "/"});

  // A working folder out of the commands' sight (norva's own, in the home)
  // does not exist for them: they start in the home.
  std::error_code ec;
  const stdfs::path real = stdfs::canonical(cwd, ec);
  view.workdir = !ec && shows_files(view.mounts, real) ? stdfs::path(cwd) : (set.home ? *set.home : stdfs::path("/"));
  return view;
}

namespace {

// Where a path leads in the view.
struct Resolved {
  enum class What { File, Folder, Missing, Outside, Masked, Proc } what = What::Outside;
  stdfs::path at;          // the path in the view (what is left of it, past where the view ends)
  std::size_t mount = 0;   // File: the mount that shows it
  stdfs::path real;        // File: where it is on the machine
  int error = 0;           // Missing: why
  DeniedKind denied = DeniedKind::Credentials;  // Masked
};

Resolved resolve_in_view(const std::vector<ToolMount>& mounts, const stdfs::path& path) {
  std::vector<std::string> pending;  // the components still to follow, the next one last
  for (const auto& part : path.relative_path()) pending.push_back(part.string());
  std::reverse(pending.begin(), pending.end());
  stdfs::path at = "/";
  int hops = 0;
  const auto with_rest = [&](stdfs::path p) {
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) p /= *it;
    return p.lexically_normal();
  };
  const auto follow = [&](const stdfs::path& text) {
    if (text.is_absolute()) at = "/";
    std::vector<std::string> parts;
    for (const auto& p : text.relative_path()) parts.push_back(p.string());
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    const stdfs::path next = at / part;
    const std::optional<std::size_t> index = effective_mount(mounts, next);
    if (!index) {
      if (mount_beneath(mounts, next, 0)) {
        at = next;
        continue;
      }
      return {Resolved::What::Outside, with_rest(next)};
    }
    const ToolMount& m = mounts[*index];
    switch (m.kind) {
      case MountKind::Proc:
      case MountKind::Dev:
        return {Resolved::What::Proc, with_rest(next)};
      case MountKind::Symlink:
        if (++hops > 40) return {Resolved::What::Missing, with_rest(next), 0, {}, ELOOP};
        follow(m.source);
        continue;
      case MountKind::MaskFile:
        return {Resolved::What::Masked, with_rest(next), *index, {}, 0, m.denied};
      case MountKind::Private:
      case MountKind::Folder:
      case MountKind::MaskFolder:
        if (next == m.destination || mount_beneath(mounts, next, *index + 1)) {
          at = next;
          continue;
        }
        if (m.kind == MountKind::MaskFolder) return {Resolved::What::Masked, with_rest(next), *index, {}, 0, m.denied};
        return {Resolved::What::Outside, with_rest(next)};
      case MountKind::ReadOnly:
      case MountKind::Writable: {
        const stdfs::path below = next.lexically_relative(m.destination);
        const stdfs::path real = below == "." ? m.source : m.source / below;
        struct stat st {};
        if (::lstat(real.c_str(), &st) != 0) {
          const int error = errno;
          if (error == ENOENT && mount_beneath(mounts, next, *index + 1)) {
            at = next;
            continue;
          }
          return {Resolved::What::Missing, with_rest(next), 0, {}, error};
        }
        if (S_ISLNK(st.st_mode)) {
          if (++hops > 40) return {Resolved::What::Missing, with_rest(next), 0, {}, ELOOP};
          std::error_code ec;
          const stdfs::path text = stdfs::read_symlink(real, ec);
          if (ec) return {Resolved::What::Missing, with_rest(next), 0, {}, ec.value()};
          follow(text);
          continue;
        }
        if (!pending.empty() && !S_ISDIR(st.st_mode)) {
          return {Resolved::What::Missing, with_rest(next), 0, {}, ENOTDIR};
        }
        at = next;
        continue;
      }
      case MountKind::RemountRo:
        break;
    }
  }
  const std::optional<std::size_t> index = effective_mount(mounts, at);
  if (!index) return {Resolved::What::Folder, at};
  const ToolMount& m = mounts[*index];
  if (m.kind != MountKind::ReadOnly && m.kind != MountKind::Writable) return {Resolved::What::Folder, at};
  const stdfs::path below = at.lexically_relative(m.destination);
  return {Resolved::What::File, at, *index, below == "." ? m.source : m.source / below};
}

// Drops this thread's effective capabilities (the others keep theirs):
// what it opens then, it opens by the file's mode as a command does.
bool drop_effective_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (auto& d : data) d.effective = 0;
  if (::syscall(SYS_capset, &header, data) != 0) return false;
  for (auto& d : data) d = {};
  return ::syscall(SYS_capget, &header, data) == 0 && data[0].effective == 0 && data[1].effective == 0;
}

// Opens `path` as a command of the sandbox whose first process is
// `sandbox` would: beneath that process's root, every link resolved inside
// it and no magic link followed, so that what the sandbox's mounts show or
// hide is the kernel's answer. The calling thread holds no capability that
// passes over a file's mode. -1 with errno when it cannot.
int open_in_sandbox_root(int root, const stdfs::path& path) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how));
}

struct Opened {
  int fd = -1;
  int error = 0;
  bool capabilities_kept = false;
};

// Opens `path` beneath the sandbox's root `root` on a thread of its own
// that first gives up its effective capabilities (the others keep theirs).
Opened open_without_capabilities(int root, const stdfs::path& path) {
  Opened out;
  std::thread([&] {
    if (!drop_effective_capabilities()) {
      out.capabilities_kept = true;
      return;
    }
    out.fd = open_in_sandbox_root(root, path);
    if (out.fd < 0) out.error = errno;
  }).join();
  return out;
}

bool is_pid_name(std::string_view text) {
  if (text == "self" || text == "thread-self") return true;
  int pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return ec == std::errc() && end == text.data() + text.size() && pid > 0;
}

// Whether `path` of /proc names what a process holds: its environment,
// command line, memory and map, auxiliary vector, or its open files.
bool names_process_view(const stdfs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) parts.push_back(part.string());
  if (parts.size() < 3 || parts[0] != "proc" || !is_pid_name(parts[1])) return false;
  std::size_t first = 2;
  if (parts.size() >= 5 && parts[2] == "task" && is_pid_name(parts[3])) first = 4;
  constexpr std::string_view kViews[] = {"environ", "cmdline", "mem", "maps", "smaps", "smaps_rollup",
                                         "pagemap", "numa_maps", "auxv", "fd", "fdinfo", "map_files"};
  return first < parts.size() && std::find(std::begin(kViews), std::end(kViews), parts[first]) != std::end(kViews);
}

// A refusal of read_file's that names the path alone.
CodedText view_refusal(std::string text, std::string_view code, std::string_view shown) {
  return {std::move(text), Coded{std::string(code), {{"path", std::string(shown)}}}};
}

// The deny-list's reason for `at` (a path in the view), when it names one.
std::optional<CodedText> denied_reason(const ToolView& view, const stdfs::path& at, std::string_view shown) {
  bool browser_profile = false;
  bool credentials = false;
  bool norva_state = false;
  bool runs = false;
  bool credential_file = false;
  bool unreadable = false;
  const auto judge = [&](const stdfs::path& entry, DeniedKind kind) {
    if (!fs::lies_within(at, entry)) return;
    const auto& writable = view.set.writable;
    const bool around_task = std::any_of(writable.begin(), writable.end(), [&](const stdfs::path& w) {
      return fs::lies_within(w, entry) && fs::lies_within(at, w);
    });
    if (around_task) return;
    browser_profile = browser_profile || kind == DeniedKind::BrowserProfile;
    credentials = credentials || kind == DeniedKind::Credentials;
    runs = runs || kind == DeniedKind::RunsRoot;
    norva_state = norva_state || kind == DeniedKind::NorvaState;
    credential_file = credential_file || (kind == DeniedKind::CredentialFile && entry == at);
    unreadable = unreadable || kind == DeniedKind::Unreadable;
  };
  for (const ToolMask& entry : view.set.denied) judge(entry.path, entry.kind);
  for (const DeniedPath& entry : tool_denied_paths()->entries) judge(entry.path, entry.kind);
  if (credential_file) return credential_file_refusal(shown);
  if (browser_profile) return browser_profile_refusal(shown);
  if (credentials) return credentials_refusal(shown);
  // Runs other than the task's are out of sight, as everything else is.
  if (norva_state && !runs) return norva_state_refusal(shown);
  // What the system keeps from other users is out of sight, as everything
  // else is.
  if (unreadable) return outside_tools_refusal(shown);
  return std::nullopt;
}

// A path beneath a folder the person listed but that is not shown gives
// that folder's reason: the innermost such folder's, and never the whole
// machine's ("/" listed stands for no folder).
CodedText outside_reason(const ToolView& view, const stdfs::path& at, std::string_view shown) {
  const WithheldFolder* reason = nullptr;
  for (const WithheldFolder& folder : view.set.withheld) {
    if (folder.path == folder.path.root_path() || !fs::lies_within(at, folder.path)) continue;
    if (reason == nullptr || folder.path.native().size() > reason->path.native().size()) reason = &folder;
  }
  if (reason != nullptr) {
    return {fmt::format("{} is not readable: {}", shown, reason->note.text),
            Coded{"read_file.withheld", {{"path", std::string(shown)}, {"note", reason->note.coded.to_json()}}}};
  }
  return outside_tools_refusal(shown);
}

}  // namespace

ViewOpen open_in_view(const ToolView& view, const stdfs::path& path, std::string_view shown) {
  // The view's own reading of the path gives what is out of sight its
  // reason; it never lets anything in: the sandbox does that.
  const Resolved r = resolve_in_view(view.mounts, path);
  switch (r.what) {
    case Resolved::What::Proc:
      if (names_process_view(r.at)) return {-1, process_view_refusal(shown)};
      return {-1, outside_tools_refusal(shown)};
    case Resolved::What::Outside:
      if (auto reason = denied_reason(view, r.at, shown)) return {-1, *reason};
      return {-1, outside_reason(view, r.at, shown)};
    case Resolved::What::Masked:
      if (auto reason = denied_reason(view, r.at, shown)) return {-1, *reason};
      switch (r.denied) {
        case DeniedKind::BrowserProfile: return {-1, browser_profile_refusal(shown)};
        case DeniedKind::CredentialFile: return {-1, credential_file_refusal(shown)};
        case DeniedKind::Credentials: return {-1, credentials_refusal(shown)};
        case DeniedKind::NorvaState: return {-1, norva_state_refusal(shown)};
        default: return {-1, outside_tools_refusal(shown)};
      }
    case Resolved::What::Missing:
      if (auto reason = denied_reason(view, r.at, shown)) return {-1, *reason};
      return {-1, cannot_stat_refusal(shown, r.error)};
    case Resolved::What::Folder:
    case Resolved::What::File:
      break;
  }
  if (auto reason = denied_reason(view, r.at, shown)) return {-1, *reason};

  // Opened where a command of the view would open it, with its rights. A
  // kept sandbox that no longer holds (a path it was mounted over was
  // replaced meanwhile) is left for one made now.
  Opened opened;
  fs::UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    const SandboxRoot root = sandbox_root(view);
    opened = open_without_capabilities(root.fd(), path);
    fd = fs::UniqueFd(opened.fd);
    if (root.holds()) break;
    fd.reset();
    if (attempt == 1) {
      opened = Opened{-1, EAGAIN, false};
      break;
    }
  }
  if (opened.capabilities_kept) {
    return {-1, view_refusal(fmt::format("cannot read {}: read_file could not give up the capabilities that pass over "
                                         "a file's mode",
                                         shown),
                             "read_file.capabilities_kept", shown)};
  }
  if (fd.get() < 0) {
    switch (opened.error) {
      case ENOENT:
      case ENOTDIR: return {-1, cannot_stat_refusal(shown, opened.error)};
      case EXDEV:
      case EAGAIN:
        return {-1, view_refusal(fmt::format("cannot read {}: it changed while it was opened", shown), "read_file.changed",
                                 shown)};
      default: return {-1, cannot_read_refusal(shown, opened.error)};
    }
  }
  struct statfs fs_info {};
  struct stat st {};
  if (::fstatfs(fd.get(), &fs_info) != 0 || ::fstat(fd.get(), &st) != 0) {
    return {-1, cannot_read_refusal(shown, errno)};
  }
  // Nothing of /proc is read, whatever led there; devices and pipes are no
  // files.
  if (fs_info.f_type == PROC_SUPER_MAGIC) return {-1, outside_tools_refusal(shown)};
  if (S_ISDIR(st.st_mode)) return {-1, directory_refusal(shown)};
  if (!S_ISREG(st.st_mode)) return {-1, outside_tools_refusal(shown)};
  // One of norva's credential files or a named store under another name (a
  // hard link) is refused by what was opened.
  for (const ToolMask& entry : view.set.denied) {
    if (entry.directory || (entry.kind != DeniedKind::CredentialFile && entry.kind != DeniedKind::Credentials)) continue;
    struct stat store {};
    if (::stat(entry.path.c_str(), &store) == 0 && store.st_dev == st.st_dev && store.st_ino == st.st_ino) {
      return {-1, entry.kind == DeniedKind::CredentialFile ? credential_file_refusal(shown) : credentials_refusal(shown)};
    }
  }
  return {fd.release(), {}};
}

}  // namespace norva::agent
