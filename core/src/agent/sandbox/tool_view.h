#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/sandbox/visible_set.h"

// The visible set (agent/sandbox/visible_set.h) as one ordered list of
// mounts: the shell sandbox gives bubblewrap exactly these, and read_file
// resolves its paths against the same list, so both tools see one tree. A
// later mount covers what an earlier one shows beneath its destination.
namespace norva::agent {

enum class MountKind {
  ReadOnly,    // a folder (or file) of the machine at its destination, read-only
  Writable,    // the task's folders
  Private,     // an empty folder of the call's own (tmpfs): /tmp, the home
  Folder,      // an empty folder of the sandbox's root (no mount), read-only with it: /run, /var
  Symlink,     // a link, as the system has it (/bin -> usr/bin)
  MaskFile,    // a file by an empty one
  MaskFolder,  // a folder by an empty read-only one
  Proc,        // the call's own /proc
  Dev,         // the call's own /dev
  RemountRo,   // no mount: makes the mount at destination read-only once what is inside it is mounted
};

struct ToolMount {
  MountKind kind = MountKind::ReadOnly;
  std::filesystem::path source;       // ReadOnly, Writable: what is shown; Symlink: the link's text
  std::filesystem::path destination;  // absolute
  std::size_t size_bytes = 0;         // Private: its bound (0: none)
  int perms = -1;                     // Private: its mode, when not the default
  DeniedKind denied = DeniedKind::Credentials;  // MaskFile, MaskFolder: what it hides
};

struct ToolView {
  ToolVisibleSet set;
  std::vector<ToolMount> mounts;
  std::filesystem::path workdir;  // where a command starts
  // What masks are bound from (agent/sandbox/sandbox_area.h).
  std::filesystem::path empty_file;
  std::filesystem::path empty_folder;
};

// The view of a call working in `cwd` whose writable folders are `writable`
// (sandbox_writable_dirs).
ToolView tool_view(const std::filesystem::path& cwd, const std::vector<std::filesystem::path>& writable);

// A file opened through the view, or why not, in the words the model reads
// with its code (the read_file family's, whose `path` is `shown`).
struct ViewOpen {
  int fd = -1;  // owned by the caller when >= 0
  CodedText refusal;
};

// Opens `path` (absolute, normal, as the model named it: `shown`) for
// reading as a command of the view would: in a sandbox of the view
// (sandbox_root, agent/sandbox/shell_sandbox.h: kept for the next read while
// what it was made of holds), beneath its root, on a
// thread that holds none of the capabilities that pass over a file's mode,
// so that whatever the name holds, the sandbox's mounts and the file's mode
// answer as they would a command. The view's own reading of the path only
// words what is refused: outside the view the one refusal
// outside_tools_refusal (the stores the view masks keep their own); /proc,
// devices and pipes are not read.
ViewOpen open_in_view(const ToolView& view, const std::filesystem::path& path, std::string_view shown);

}  // namespace norva::agent
