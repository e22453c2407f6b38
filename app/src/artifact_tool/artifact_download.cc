#include "artifact_tool/artifact_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/error.h"
#include "util/unicode.h"

namespace norva::artifact_tool {

using unicode::is_valid_utf8;

namespace stdfs = std::filesystem;

NameParts split_file_name(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

AllocatedDownload allocate_download_file(const stdfs::path& folder, const stdfs::path& artifact_path) {
  const std::string file_name = artifact_path.filename().string();
  if (file_name.empty() || !is_valid_utf8(file_name)) {
    throw Error(fmt::format("artifact has no valid filename: {}", artifact_path.string()));
  }
  auto parts = split_file_name(file_name);
  if (parts.stem.empty() || !is_valid_utf8(parts.stem)) {
    throw Error(fmt::format("artifact has no valid filename stem: {}", artifact_path.string()));
  }
  if (parts.extension && !is_valid_utf8(*parts.extension)) parts.extension.reset();
  for (int n = 0; n <= kMaxDownloadNumber; ++n) {
    std::string candidate = file_name;
    if (n > 0) {
      candidate = parts.extension ? fmt::format("{} ({}).{}", parts.stem, n, *parts.extension)
                                  : fmt::format("{} ({})", parts.stem, n);
    }
    const stdfs::path path = folder / candidate;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) return {path, UniqueFd(fd)};
    if (errno == EEXIST) continue;
    throw Error(fmt::format("could not create {}: {}", path.string(), system_error_text(errno)));
  }
  throw Error(fmt::format("could not allocate a download name for {}", file_name));
}

std::string downloaded_file_identity(int copy) {
  UniqueFd duplicate_fd;
  try {
    duplicate_fd = duplicate(copy);
  } catch (const Error& e) {
    throw Error(fmt::format("could not inspect downloaded artifact: {}", e.root_cause()));
  }
  try {
    return identity_token(identity_of(duplicate_fd.get()));
  } catch (const Error& e) {
    throw Error(fmt::format("could not identify downloaded artifact: {}", e.root_cause()));
  }
}

DownloadedCopy download_artifact_copy(const ArtifactRecord& record, const stdfs::path& downloads,
                                      const stdfs::path& artifact_path) {
  std::error_code ec;
  stdfs::create_directories(downloads, ec);
  if (ec) throw Error(fmt::format("could not create {}: {}", downloads.string(), ec.message()));
  UniqueFd source = open_listed_artifact(record);
  auto copy = allocate_download_file(downloads, artifact_path);
  const auto discard = [&] {
    copy.file.reset();
    ::unlink(copy.path.c_str());
  };
  try {
    copy_fd(source.get(), copy.file.get());
  } catch (const Error& e) {
    discard();
    throw Error(fmt::format("could not download {} to {}: {}", artifact_path.string(), copy.path.string(),
                            e.root_cause()));
  }
  std::string token;
  try {
    token = downloaded_file_identity(copy.file.get());
  } catch (const Error&) {
    discard();
    throw;
  }
  return {copy.path, token};
}

bool is_download_name(const std::string& file_name, const std::string& artifact_name) {
  if (file_name == artifact_name) return true;
  const auto parts = split_file_name(artifact_name);
  const std::string prefix = parts.stem + " (";
  const std::string suffix = parts.extension ? ")." + *parts.extension : ")";
  if (file_name.size() <= prefix.size() + suffix.size()) return false;
  if (file_name.compare(0, prefix.size(), prefix) != 0) return false;
  if (file_name.compare(file_name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  const std::string middle = file_name.substr(prefix.size(), file_name.size() - prefix.size() - suffix.size());
  if (middle.size() > 4 || middle[0] == '0') return false;
  for (const char c : middle) {
    if (c < '0' || c > '9') return false;
  }
  return true;  // 1..9999: at most four digits, no leading zero
}

std::variant<ValidDownloadPath, NoDownloadsFolder> validate_download_path(
    const tasks::AgentTaskSnapshot& snapshot, const std::string& artifact_path, const std::string& download_path,
    const std::optional<stdfs::path>& downloads) {
  const auto record = find_task_artifact(list_task_artifacts(snapshot), artifact_path);
  if (!downloads) throw Error("could not resolve the Downloads directory");
  const stdfs::path path(download_path);
  if (!path.is_absolute()) throw Error("artifact download path must be absolute");
  const std::string file_name = path.filename().string();
  if (file_name.empty() || !is_valid_utf8(file_name)) throw Error("artifact download path has no valid filename");
  if (!is_download_name(file_name, record.name)) {
    throw Error("artifact download filename does not match the task artifact");
  }
  if (!path.has_parent_path() || path.parent_path() == path) throw Error("artifact download path has no parent directory");
  if (!same_components(path.parent_path(), *downloads)) {
    throw Error("artifact download is outside the Downloads directory");
  }
  int error = 0;
  try {
    return ValidDownloadPath{canonical_path(*downloads, &error)};
  } catch (const Error& e) {
    if (error == ENOENT) return NoDownloadsFolder{};
    throw Error(fmt::format("could not resolve {}: {}", downloads->string(), e.root_cause()));
  }
}

std::optional<UniqueFd> open_verified_download(const stdfs::path& canonical_downloads,
                                               const std::string& download_path, const std::string& expected_token) {
  struct stat st {};
  if (::lstat(download_path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw Error(fmt::format("could not inspect downloaded artifact {}: {}", download_path, system_error_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  const int opened = open_no_follow(download_path);
  if (opened == -ENOENT || opened == -ELOOP) return std::nullopt;
  if (opened < 0) {
    throw Error(fmt::format("could not open downloaded artifact {}: {}", download_path, system_error_text(-opened)));
  }
  UniqueFd file(opened);
  if (::fstat(file.get(), &st) != 0) {
    throw Error(
        fmt::format("could not inspect open downloaded artifact {}: {}", download_path, system_error_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  stdfs::path canonical;
  int error = 0;
  try {
    canonical = canonical_path(download_path, &error);
  } catch (const Error& e) {
    if (error == ENOENT) return std::nullopt;
    throw Error(fmt::format("could not resolve downloaded artifact {}: {}", download_path, e.root_cause()));
  }
  if (!same_components(canonical.parent_path(), canonical_downloads)) return std::nullopt;
  FileIdentity opened_identity;
  try {
    opened_identity = identity_of(duplicate(file.get()).get());
  } catch (const Error& e) {
    throw Error(fmt::format("could not identify downloaded artifact {}: {}", download_path, e.root_cause()));
  }
  FileIdentity current_identity;
  try {
    current_identity = identity_of_path(canonical);
  } catch (const Error& e) {
    throw Error(
        fmt::format("could not identify current downloaded artifact {}: {}", download_path, e.root_cause()));
  }
  if (opened_identity != current_identity) return std::nullopt;
  if (identity_token(opened_identity) != expected_token) return std::nullopt;
  return file;
}

}  // namespace norva::artifact_tool
