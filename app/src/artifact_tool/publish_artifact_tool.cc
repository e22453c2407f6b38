#include "artifact_tool/publish_artifact_tool.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agent/runs/run_layout.h"
#include "agent/sandbox/write_bound.h"
#include "agent/sandbox/shell_sandbox.h"
#include "artifact_tool/content_checks.h"
#include "util/coded.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/unicode.h"

namespace norva::artifact_tool {

using unicode::is_valid_utf8;
using unicode::trim_white_space;
using unicode::to_valid_utf8;

namespace stdfs = std::filesystem;

namespace {

std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void reached(std::string_view step) {
  if (step_hook()) step_hook()(step);
}

Error bare(int error) { return Error(system_error_text(error)); }

// Opens a name beneath a directory handle; the kernel refuses an absolute
// name, ".." above the directory and a link leading out of it.
int open_beneath(int dir_fd, const stdfs::path& name, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir_fd, name.c_str(), &how, sizeof how);
  return fd < 0 ? -errno : static_cast<int>(fd);
}

UniqueFd open_directory(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link or a file where a directory belongs reads as an invalid
    // directory name.
    throw bare(errno == ELOOP ? ENOTDIR : errno);
  }
  return UniqueFd(fd);
}

// The path still names, without links, the very directory the handle holds.
void check_directory_identity(const stdfs::path& path, int dir_fd, std::string_view label) {
  struct stat path_stat {};
  if (::lstat(path.c_str(), &path_stat) != 0) throw bare(errno);
  struct stat handle_stat {};
  if (::fstatat(dir_fd, ".", &handle_stat, 0) != 0) throw bare(errno);
  const auto changed = [&] { return Error(fmt::format("{} directory changed while publishing: {}", label, path.string())); };
  if (!S_ISDIR(path_stat.st_mode) || !S_ISDIR(handle_stat.st_mode)) throw changed();
  if (canonical_path(path) != path) throw changed();
  if (identity_of(dir_fd) != identity_of_path(path)) throw changed();
}

void check_published_file(const stdfs::path& outputs_path, int outputs_fd, const stdfs::path& name,
                          const stdfs::path& published_path, int published_fd) {
  check_directory_identity(outputs_path, outputs_fd, "artifact output");
  struct stat by_name {};
  if (::fstatat(outputs_fd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0) throw bare(errno);
  struct stat by_path {};
  if (::lstat(published_path.c_str(), &by_path) != 0) throw bare(errno);
  if (!S_ISREG(by_name.st_mode) || S_ISLNK(by_path.st_mode) || S_ISDIR(by_path.st_mode)) {
    throw Error(fmt::format("published artifact path changed after writing: {}", published_path.string()));
  }
  const stdfs::path canonical = canonical_path(published_path);
  const FileIdentity of_handle = identity_of(duplicate(published_fd).get());
  const int again = open_beneath(outputs_fd, name, O_RDONLY | O_NOFOLLOW);
  if (again < 0) throw bare(-again);
  const FileIdentity of_name = identity_of(UniqueFd(again).get());
  const FileIdentity of_path = identity_of_path(canonical);
  if (!fs::lies_within(canonical, outputs_path) || of_handle != of_name || of_handle != of_path) {
    throw Error(fmt::format("published artifact escaped or changed after writing: {}", published_path.string()));
  }
}

// Removes the published name again, but only while it is still the staged
// file. Best effort.
void remove_failed_publication(int outputs_fd, const stdfs::path& name, const FileIdentity& staged) {
  const int fd = open_beneath(outputs_fd, name, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return;
  UniqueFd file(fd);
  try {
    if (identity_of(file.get()) == staged) ::unlinkat(outputs_fd, name.c_str(), 0);
  } catch (const Error&) {
  }
}

// A new file ".tmp" + six random letters and digits directly in the run
// directory, created exclusively beneath its handle.
std::pair<std::string, UniqueFd> create_staging_file(int run_fd) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kAlphabet[static_cast<std::size_t>(crypto::random_int(0, static_cast<std::int64_t>(kAlphabet.size()) - 1))];
    const int fd = ::openat(run_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return {name, UniqueFd(fd)};
    if (errno != EEXIST) throw bare(errno);
  }
  throw bare(EEXIST);
}

struct StagingGuard {
  int run_fd;
  std::string name;
  ~StagingGuard() {
    if (!name.empty()) ::unlinkat(run_fd, name.c_str(), 0);
  }
};

}  // namespace

void set_publish_step_hook_for_testing(std::function<void(std::string_view step)> hook) {
  step_hook() = std::move(hook);
}

OutputDirectory artifact_output_dir(const stdfs::path& run_root) {
  OutputDirectory out;
  out.run_dir = open_directory(run_root);
  check_directory_identity(run_root, out.run_dir.get(), "current run");
  out.outputs_path = run_root / "outputs";
  struct stat st {};
  if (::fstatat(out.run_dir.get(), "outputs", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) throw bare(errno);
    if (::mkdirat(out.run_dir.get(), "outputs", 0755) != 0 && errno != EEXIST) throw bare(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    throw Error(fmt::format("artifact output path must be a regular directory: {}", out.outputs_path.string()));
  }
  const int outputs = open_beneath(out.run_dir.get(), "outputs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (outputs < 0) throw bare(-outputs == ELOOP ? ENOTDIR : -outputs);
  out.outputs_dir = UniqueFd(outputs);
  check_directory_identity(out.outputs_path, out.outputs_dir.get(), "artifact output");
  return out;
}

std::string PublishArtifactTool::description() const {
  return "Publish a completed user-requested file so the desktop app displays a download card. Call this after "
         "creating and verifying the file. Pass its path relative to the current run directory or an absolute path "
         "inside the current conversation, including an earlier turn. The source must be a regular file. "
         "Publishing never overwrites an existing output. Do not tell the user a file is downloadable until this "
         "tool succeeds.";
}

nlohmann::json PublishArtifactTool::input_schema() const {
  return {
      {"type", "object"},
      {"properties",
       {{"path",
         {{"type", "string"},
          {"description", "Completed file path, relative to the current run directory or absolute within the current "
                          "conversation."}}}}},
      {"required", {"path"}},
      {"additionalProperties", false},
  };
}

namespace {

// norva's own records of a run (this one's or an earlier turn's) are never a
// deliverable: they are written by norva, most at the run's end, and the
// placeholders the start leaves hold nothing yet.
void refuse_norvas_record(const stdfs::path& source, const stdfs::path& run_root,
                          const std::optional<stdfs::path>& conversation_root, const std::string& requested) {
  const auto record_in = [&](const stdfs::path& run) -> const agent::RunFolderEntry* {
    if (!fs::lies_within(source, run)) return nullptr;
    const stdfs::path relative = source.lexically_relative(run);
    if (relative.empty() || relative == ".") return nullptr;
    const agent::RunFolderEntry* entry = agent::run_folder_entry(relative.begin()->string());
    return entry != nullptr && entry->run_record ? entry : nullptr;
  };
  const agent::RunFolderEntry* entry = record_in(run_root);
  std::string shown;
  if (entry == nullptr && conversation_root && fs::lies_within(source, *conversation_root)) {
    const stdfs::path relative = source.lexically_relative(*conversation_root);
    if (relative.begin() != relative.end()) {
      entry = record_in(*conversation_root / *relative.begin());
      if (std::next(relative.begin()) == relative.end() && agent::is_conversation_record(relative.string())) {
        shown = relative.string();
      }
    }
  }
  if (entry != nullptr) {
    shown = entry->kind == agent::RunEntryKind::Folder ? std::string(entry->name) + "/" : std::string(entry->name);
  }
  if (shown.empty()) return;
  throw Error(fmt::format("{} is norva's own record of the run ({}), written by norva at the run's end; publish "
                          "your file under another name",
                          requested, shown));
}

// A copy into outputs/ counts toward the run's bound on what its commands
// take of the disk (agent/sandbox/write_bound.h), as much as the source
// holds: past it the publication is refused, so that publishing and
// removing can't fill the disk without bound.
void refuse_publication_past_the_cap(const stdfs::path& run_dir, int source_fd, const std::string& requested) {
  struct stat st {};
  if (::fstat(source_fd, &st) != 0) throw bare(errno);
  const auto adds = static_cast<std::int64_t>(st.st_blocks) * 512;
  const std::vector<stdfs::path> writable = agent::sandbox_writable_dirs(run_dir);
  const std::int64_t held = std::max<std::int64_t>(agent::run_writes_now(run_dir, writable).bytes, 0);
  const std::uint64_t bound = agent::run_write_bound_bytes();
  if (held + adds <= static_cast<std::int64_t>(bound)) return;
  throw CodedError(fmt::format("publishing {} would bring what this run's commands wrote and published to {} bytes, "
                               "more than its {} cap; remove files the run no longer needs, then publish it",
                               requested, held + adds, agent::run_write_bound_text()),
                   Coded{"publish.past_bound", {{"path", requested}, {"held", held + adds}, {"bound", bound}}});
}

// Copies `len` bytes at `offset` of `from` to the same place in `to`: by
// copy_file_range, or by reads and writes where the kernel can't.
void copy_range(int from, int to, off_t offset, off_t len) {
  off_t in = offset;
  off_t out = offset;
  while (len > 0) {
    const ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(len), 0);
    if (n > 0) {
      len -= n;
      continue;
    }
    if (n == 0) throw Error("the source ended early");
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) throw bare(errno);
    std::vector<char> buffer(std::size_t{1} << 20);
    while (len > 0) {
      const ssize_t got = ::pread(from, buffer.data(), std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(len)), in);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw bare(errno);
      if (got == 0) throw Error("the source ended early");
      for (ssize_t done = 0; done < got;) {
        const ssize_t wrote = ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(got - done), out);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) throw bare(errno);
        done += wrote;
        out += wrote;
      }
      in += got;
      len -= got;
    }
  }
}

// Copies the whole of `from` into the empty file `to` with its holes left
// holes (SEEK_DATA / SEEK_HOLE): a sparse file's copy takes no more room on
// disk than the file.
void copy_sparse(int from, int to) {
  struct stat st {};
  if (::fstat(from, &st) != 0) throw bare(errno);
  const off_t size = st.st_size;
  for (off_t at = 0; at < size;) {
    off_t data = ::lseek(from, at, SEEK_DATA);
    off_t hole = size;
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      if (errno != EINVAL && errno != EOPNOTSUPP) throw bare(errno);
      data = at;  // a file system that can't tell: all data
    } else {
      hole = ::lseek(from, data, SEEK_HOLE);
      if (hole < 0 || hole > size) hole = size;
    }
    copy_range(from, to, data, hole - data);
    at = hole;
  }
  if (::ftruncate(to, size) != 0) throw bare(errno);
}

}  // namespace

agent::ToolResult PublishArtifactTool::call(nlohmann::json input, const agent::ToolContext& context) {
  const auto* path_value = input.is_object() && input.contains("path") ? &input["path"] : nullptr;
  const std::string requested =
      path_value && path_value->is_string() ? std::string(trim_white_space(path_value->get<std::string>())) : "";
  if (requested.empty()) throw Error("publish_artifact requires a non-empty `path`");

  const stdfs::path& run_dir = context.run_dir();
  stdfs::path run_root;
  try {
    run_root = canonical_path(run_dir);
  } catch (const Error& e) {
    throw Error(fmt::format("could not resolve current run directory {}: {}", run_dir.string(), e.message()));
  }
  const stdfs::path candidate = stdfs::path(requested).is_absolute() ? stdfs::path(requested) : run_dir / requested;

  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0) {
    throw Error(fmt::format("could not inspect artifact source {}: {}", candidate.string(), system_error_text(errno)));
  }
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) {
    throw Error(fmt::format("artifact source must be a regular file and cannot be a symbolic link: {}",
                            candidate.string()));
  }
  stdfs::path source;
  try {
    source = canonical_path(candidate);
  } catch (const Error& e) {
    throw Error(fmt::format("could not resolve artifact source {}: {}", candidate.string(), e.message()));
  }
  std::optional<stdfs::path> conversation_root;
  if (conversation_dir_) {
    try {
      conversation_root = canonical_path(*conversation_dir_);
    } catch (const Error& e) {
      throw Error(fmt::format("could not resolve conversation directory: {}", e.message()));
    }
  }
  if (!fs::lies_within(source, run_root) && !(conversation_root && fs::lies_within(source, *conversation_root))) {
    throw Error(fmt::format("artifact source is outside the current conversation: {}", candidate.string()));
  }
  refuse_norvas_record(source, run_root, conversation_root, requested);

  const int opened = open_no_follow(source);
  if (opened < 0) {
    throw Error(fmt::format("could not open artifact source {}: {}", source.string(), system_error_text(-opened)));
  }
  UniqueFd source_fd(opened);
  if (::fstat(source_fd.get(), &st) != 0) {
    throw Error(fmt::format("could not inspect open artifact source {}: {}", source.string(), system_error_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) throw Error(fmt::format("artifact source is no longer a regular file: {}", source.string()));
  // Another name of the file may lie anywhere, outside the conversation too.
  if (st.st_nlink > 1) {
    throw Error(fmt::format("artifact source has more than one hard link and cannot be published: {}",
                            source.string()));
  }
  if (st.st_size == 0) {
    throw Error(fmt::format("{} is empty, which is no deliverable; write the file's content first, then publish it",
                            requested));
  }
  reached("source opened");
  const FileIdentity source_identity = identity_of(duplicate(source_fd.get()).get());
  if (source_identity != identity_of_path(source) || canonical_path(candidate) != source) {
    throw Error(fmt::format("artifact source changed while publishing: {}", candidate.string()));
  }

  check_artifact_content(source, source_fd.get(), context.stop_token());

  auto output = artifact_output_dir(run_root);
  const int outputs_fd = output.outputs_dir.get();
  stdfs::path published_path;
  UniqueFd published_fd;

  if (fs::lies_within(source, output.outputs_path)) {
    const stdfs::path relative = source.lexically_relative(output.outputs_path);
    const int fd = open_beneath(outputs_fd, relative, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
      throw Error(fmt::format("could not open published artifact {}: {}", source.string(), system_error_text(-fd)));
    }
    published_fd = UniqueFd(fd);
    if (identity_of(published_fd.get()) != source_identity) {
      throw Error(fmt::format("artifact source changed while validating its output: {}", source.string()));
    }
    check_published_file(output.outputs_path, outputs_fd, relative, source, published_fd.get());
    published_path = source;
  } else {
    const stdfs::path name = source.filename();
    if (name.empty()) throw Error("artifact source has no filename");
    const stdfs::path destination = output.outputs_path / name;
    const auto already = [&] {
      return Error(fmt::format("an artifact named `{}` is already published for this turn", to_valid_utf8(name.string())));
    };
    if (::fstatat(outputs_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) throw already();
    if (errno != ENOENT) throw bare(errno);
    refuse_publication_past_the_cap(run_dir, source_fd.get(), requested);

    auto [staged_name, staged_fd] = create_staging_file(output.run_dir.get());
    StagingGuard guard{output.run_dir.get(), staged_name};
    try {
      copy_sparse(source_fd.get(), staged_fd.get());
    } catch (const Error& e) {
      throw Error(fmt::format("could not stage artifact {}: {}", source.string(), e.message()));
    }
    reached("before staging checks");
    check_directory_identity(run_root, output.run_dir.get(), "current run");
    const FileIdentity staged_identity = identity_of(staged_fd.get());
    {
      const int reopened = open_beneath(output.run_dir.get(), staged_name, O_RDONLY | O_NOFOLLOW);
      if (reopened < 0) throw Error(fmt::format("could not reopen staged artifact: {}", system_error_text(-reopened)));
      if (identity_of(UniqueFd(reopened).get()) != staged_identity) {
        throw Error("staged artifact changed before publication");
      }
    }
    reached("before link");
    check_directory_identity(output.outputs_path, outputs_fd, "artifact output");
    if (::linkat(output.run_dir.get(), staged_name.c_str(), outputs_fd, name.c_str(), 0) != 0) {
      if (errno == EEXIST) throw already();
      throw Error(fmt::format("could not publish artifact to {}: {}", destination.string(), system_error_text(errno)));
    }
    try {
      const int fd = open_beneath(outputs_fd, name, O_RDONLY | O_NOFOLLOW);
      if (fd < 0) {
        throw Error(fmt::format("could not reopen published artifact {}: {}", destination.string(),
                                system_error_text(-fd)));
      }
      published_fd = UniqueFd(fd);
      if (identity_of(published_fd.get()) != staged_identity) {
        throw Error(fmt::format("published artifact changed while writing: {}", destination.string()));
      }
      check_published_file(output.outputs_path, outputs_fd, name, destination, published_fd.get());
    } catch (const Error&) {
      remove_failed_publication(outputs_fd, name, staged_identity);
      throw;
    }
    published_path = destination;
  }

  if (::fstat(published_fd.get(), &st) != 0) throw bare(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string name = published_path.filename().string();
  if (!is_valid_utf8(name)) throw Error("published artifact has no valid filename");
  const std::string recorded = context.record_artifact(
      published_path, name, "deliverable", fmt::format("User-downloadable file {}", name),
      {{"category", "deliverable"}, {"name", name}, {"size_bytes", size}}, std::nullopt, "publish_artifact");
  const nlohmann::json result = {
      {"ok", true},
      {"artifact", {{"name", name}, {"path", recorded}, {"size_bytes", size}}},
      {"message", "Artifact published. The desktop app will display a download card."},
  };
  return agent::ToolResult::text(result.dump());
}

}  // namespace norva::artifact_tool
