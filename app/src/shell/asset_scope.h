#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace norva::shell {

// The folders whose files the window may load through /asset/: run files
// (reports, images, generated files). Each root is kept canonical; a file is
// opened beneath a root without following anything out of it.
class AssetScope {
 public:
  enum class Status { Ok, Forbidden, NotFound, MultipleLinks };
  struct Opened {
    Status status = Status::NotFound;
    int fd = -1;  // owned by the caller when status is Ok
  };

  // Allows the folder and everything below it. Throws Error when the folder
  // can't be made canonical (it is created when missing).
  void allow_directory(const std::filesystem::path& dir);
  std::vector<std::filesystem::path> roots() const;

  // Opens the decoded request path for reading. Forbidden: not absolute,
  // holds a NUL, outside every root, or escapes its root through ".." or a
  // link; NotFound: inside a root but missing (or not a regular file);
  // MultipleLinks: a regular file with another hard link, whose other name
  // may lie outside every root.
  Opened open(std::string_view path) const;

 private:
  struct Root {
    std::string spelling;               // as allowed, lexically normal
    std::filesystem::path canonical;    // opened beneath
  };
  mutable std::mutex mutex_;
  std::vector<Root> roots_;  // guarded by mutex_
};

}  // namespace norva::shell
