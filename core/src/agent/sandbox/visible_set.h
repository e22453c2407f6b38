#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/sandbox/protected_files.h"

// What the agent's tools that read files see: one set for the shell
// sandbox (its mounts) and for read_file (its view), closed by default.
// A page that steers the model can make it read anything the tools can
// reach, and any file of a person's machine can hold a secret, so of the
// machine only what programs need to run is shown, of the home only what the
// person's own tools need, and what they chose to share
// (agent/sandbox/tool_view.h makes the mounts of it):
// - the system by an allow-list, read-only: /usr and the top-level folders
//   or links into it, /etc without what other users cannot read, /sys, the
//   little of /var programs read, and a /dev and /proc of the call's own;
//   nothing else of the top level (no /mnt, /media, /srv, /opt, no account's
//   home);
// - the task's folders (the conversation's folder, writable to commands);
// - a private /tmp, /var/tmp, /run and /dev/shm for each call;
// - the person's home as an empty private folder for each call, writable
//   and bounded, so that programs that keep a cache or a configuration
//   there still run and nothing of it lasts;
// - the person's tools read-only: each PATH folder inside the home or
//   outside the system, with its install prefix where it is a `bin` or
//   `shims` folder of one, and the install folder a PATH link leads to;
// - the folders listed in `shell.readable` of ~/.norva/config.json,
//   read-only, without the credential stores found in them;
// - the tools' deny-list (agent/sandbox/protected_files.h) masked wherever
//   it would show: norva's home and runs (but the task's conversation), key
//   stores, browser profiles.
namespace norva::agent {

// One thing kept out of sight inside what is shown: a folder by an empty
// read-only one, a file by empty data.
struct ToolMask {
  std::filesystem::path path;  // canonical
  bool directory = false;
  DeniedKind kind = DeniedKind::Credentials;
};

// A folder the person shared that is not shown, with why and what to do,
// in one sentence the model can pass on; its code is of the shared family,
// whose `folder` is the folder as listed (and `count` a bound of the search).
struct WithheldFolder {
  std::filesystem::path path;  // as listed, ~ expanded
  CodedText note;
};

struct EtcCopy;

struct ToolVisibleSet {
  std::vector<std::filesystem::path> writable;  // the task's folders (sandbox_writable_dirs)
  std::optional<std::filesystem::path> home;    // canonical; private and empty to commands
  std::vector<std::filesystem::path> tools;     // read-only, from PATH
  // PATH folders named through a link (~/.local/bin leading to
  // ~/dotfiles/bin) and tools' install folders a PATH entry leads into:
  // shown at the name, from the folder.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> tool_links;
  std::vector<std::filesystem::path> chosen;  // read-only, from shell.readable
  // Every entry of the deny-list where it leads now, shown or not, the
  // stores found in the shown folders, and the files of /etc other users
  // cannot read: masked where they would show, read_file's reasons.
  std::vector<ToolMask> denied;
  std::vector<WithheldFolder> withheld;
  // The system's /etc as the tools see it (agent/sandbox/etc_copy.h): held
  // while the set is, so that its copy stays on disk.
  std::shared_ptr<const EtcCopy> etc;
};

// The set for a task whose writable folders are `writable` (canonical).
// All but the task's folders is kept while what it was made of holds: PATH,
// HOME, the configuration file, the deny-list, and the folders whose
// entries it read (the kernel tells of their changes), /etc's copy and the
// searches of the shown folders; a change to any is seen by the next call.
ToolVisibleSet tool_visible_set(const std::vector<std::filesystem::path>& writable);

// The folders of `path_variable` (PATH's form) that lie inside `home`
// (canonical), canonical, with their install prefixes: a `shims` folder
// stands for the folder around it (~/.pyenv), and so does a `bin` folder
// whose folder holds `lib` or `libexec` (~/miniconda3,
// ~/.nvm/versions/node/<v>) and is no project (no `.git`, `.env` or `src`
// in it); ~/.local/bin goes with ~/.local/lib alone (its share and state
// folders hold apps' data), and a `bin` folder of the home itself, or of a
// folder that is no prefix (~/.cargo, ~/go, ~/work), goes alone. The home
// itself is never one.
std::vector<std::filesystem::path> tool_folders(std::string_view path_variable, const std::filesystem::path& home);

// The folders of `path_variable` outside the system's own (/usr and its
// links) and outside `home`, by the same rule: /opt/<tool>/bin with its
// prefix /opt/<tool>, /snap/bin alone, the Nix store for a folder in it;
// never a top-level folder itself.
std::vector<std::filesystem::path> system_tool_folders(std::string_view path_variable,
                                                       const std::filesystem::path& home);

}  // namespace norva::agent
