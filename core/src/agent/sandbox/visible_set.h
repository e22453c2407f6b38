#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/sandbox/protected_files.h"

// What the agent's tools that read files see: one set for the shell
// sandbox (its mounts) and for read_file (its checks), closed by default.
// A page that steers the model can make it read anything the tools can
// reach, and any file of a person's home can hold a secret, so of the home
// only what the person's own tools need is shown, and what they chose to
// share:
// - the system read-only, with /home, /root and other users' homes empty;
// - the task's folders (the conversation's folder, writable to commands);
// - a private /tmp, /run and /dev/shm for each call (nothing of the host's);
// - the person's home as an empty private folder for each call, writable
//   and bounded, so that programs that keep a cache or a configuration
//   there still run and nothing of it lasts;
// - the person's tools read-only: each PATH folder inside the home, with
//   its install prefix where it is a `bin` or `shims` folder;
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

struct ToolVisibleSet {
  std::vector<std::filesystem::path> writable;  // the task's folders (sandbox_writable_dirs)
  std::optional<std::filesystem::path> home;    // canonical; private and empty to commands
  std::vector<std::filesystem::path> hidden;    // empty and read-only: /home, /root, other users' homes, the
                                                // person's XDG folders outside the home
  std::vector<std::filesystem::path> tools;     // read-only, from PATH
  // PATH folders of the home named through a link (~/.local/bin leading to
  // ~/dotfiles/bin): where PATH names them, and the tool folder they lead
  // to, shown at both.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> tool_links;
  std::vector<std::filesystem::path> chosen;    // read-only, from shell.readable
  std::vector<ToolMask> masks;                  // inside what is shown, outermost only, sorted
  // Every entry of the deny-list where it leads now, shown or not, and the
  // stores found in the chosen folders: read_file's reasons.
  std::vector<ToolMask> denied;

  // Whether `real` (absolute, no link in it) is in sight of a command.
  bool shows(const std::filesystem::path& real) const;
  // Whether `path` lies in what is shown, before the masks.
  bool in_sight_unmasked(const std::filesystem::path& path) const;
};

// The folders of /tmp, /run and /dev/shm: each call has its own, empty.
inline constexpr std::string_view kPrivateToolRoots[] = {"/tmp", "/run", "/dev/shm"};

// Whether `path` lies in one of kPrivateToolRoots.
bool is_private_tool_path(const std::filesystem::path& path);

// The set for a task whose writable folders are `writable` (canonical),
// made afresh: PATH, the configuration, the deny-list and where its entries'
// links lead are read at each call.
ToolVisibleSet tool_visible_set(const std::vector<std::filesystem::path>& writable);

// The folders of `path_variable` (PATH's form) that lie inside `home`
// (canonical), canonical, with their install prefixes: a `shims` folder
// stands for the folder around it (~/.pyenv), and so does a `bin` folder
// whose folder holds `lib` or `libexec` (~/miniconda3,
// ~/.nvm/versions/node/<v>); ~/.local/bin goes with ~/.local/lib alone (its
// share and state folders hold apps' data), and a `bin` folder of the home
// itself, or of a folder without a library beside it (~/.cargo, ~/go), goes
// alone. The home itself is never one.
std::vector<std::filesystem::path> tool_folders(std::string_view path_variable, const std::filesystem::path& home);

// The folders of `path_variable` inside `home` that PATH names through a
// link: each as PATH names it (normal), with where it leads.
std::vector<std::pair<std::filesystem::path, std::filesystem::path>> tool_folder_links(
    std::string_view path_variable, const std::filesystem::path& home);

// `path` (absolute, normal) with a PATH folder named through a link put as
// where it leads: what a command reaches by that name.
std::filesystem::path through_tool_links(const ToolVisibleSet& set, const std::filesystem::path& path);

}  // namespace norva::agent
