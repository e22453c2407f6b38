#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/descriptor.h"

// Open files, their identities and canonical paths: the pieces that let the
// artifact commands prove that a file is still the one they listed.
namespace norva::artifact_tool {

using UniqueFd = fs::UniqueFd;

// The system's text for an errno value.
std::string system_error_text(int error);

// (device, inode) of an open file, with its birth time where the file system
// keeps one: inode numbers are reused at once after a delete, and the birth
// time tells a file created anew under a freed number from the old one. Two
// files are the same exactly when both identities could be read and are equal.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t birth_ns = 0;  // 0 where the file system has no birth time
  bool operator==(const FileIdentity&) const = default;
};

// The identity of an open descriptor. Throws Error with the system's text.
FileIdentity identity_of(int fd);
// The identity of what the path names, following links (directories too).
// Throws Error with the system's text.
FileIdentity identity_of_path(const std::filesystem::path& path);

// 16 lowercase hex digits of SipHash-1-3 under a fixed key over the device,
// inode and birth time as little-endian 64-bit words: stable across restarts, so the
// front end can keep a download's token.
std::string identity_token(const FileIdentity& identity);

// The path with every link resolved (realpath). Throws Error with the
// system's text; `error_code` (when given) receives the errno.
std::filesystem::path canonical_path(const std::filesystem::path& path, int* error_code = nullptr);

// Component-wise comparisons of paths.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// Opens a file for reading without following a link at the last component
// (O_NOFOLLOW); a link fails with ELOOP. Returns the descriptor or -errno.
int open_no_follow(const std::filesystem::path& path);

// A duplicate of the descriptor. Throws Error with the system's text.
UniqueFd duplicate(int fd);

// Copies from the descriptor's position to its end. Throws Error with the
// system's text.
void copy_fd(int from, int to);

// Reads from the descriptor's position to its end, at most `max_bytes`.
// Throws Error with the system's text.
std::string read_fd(int fd, std::size_t max_bytes);

// The lower-cased extension after the last dot of the file name, when the
// name has one that is not its first character ("a.tar.gz" gives "gz").
std::optional<std::string> lower_extension(const std::filesystem::path& name);

}  // namespace norva::artifact_tool
