#include "sites/xhs/publish/media_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "agent/runs/run_dir.h"
#include "platform/home.h"
#include "sites/xhs/publish/publish.h"
#include "util/config.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/unicode.h"
#include "util/descriptor.h"

namespace norva::sites::xhs::publish {
namespace {

namespace stdfs = std::filesystem;

[[noreturn]] void throw_errno(int error) { throw Error(std::system_category().message(error)); }

// The extension without its dot, ASCII-lowercased; empty when there is none
// or it is not valid UTF-8.
std::string lowered_extension(const stdfs::path& path) {
  std::string ext = path.extension().native();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  if (!unicode::is_valid_utf8(ext)) return {};
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool allowed_extension(std::string_view ext) {
  return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp";
}

// A folder's canonical form when it exists; nothing otherwise.
std::optional<stdfs::path> canonical_folder(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::path resolved = stdfs::canonical(folder, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// Any path could otherwise be copied and published to a public account, and
// the paths may come from the model: only folders a user uploads from are
// accepted. The runs folder holds what runs produced; the home folder counts
// without its hidden folders (keys, configuration, browser profiles) and
// without the data directory.
bool in_upload_folders(const stdfs::path& canonical) {
  if (const auto runs = canonical_folder(agent::runs_root_dir()); runs && fs::lies_within(canonical, *runs)) {
    return true;
  }
  if (const auto data = canonical_folder(norva_home()); data && fs::lies_within(canonical, *data)) return false;
  const auto home_path = platform::home_dir();
  if (!home_path) return false;
  const auto home = canonical_folder(*home_path);
  if (!home || !fs::lies_within(canonical, *home)) return false;
  const stdfs::path below = canonical.lexically_relative(*home);
  for (const auto& part : below) {
    const std::string& name = part.native();
    if (!name.empty() && name.front() == '.') return false;
  }
  return true;
}

}  // namespace

nlohmann::json StagedMedia::to_json() const {
  return {{"bytes", bytes},
          {"sha256", sha256},
          {"source_path", path_to_string(source_path)},
          {"staged_path", path_to_string(staged_path)}};
}

std::string path_to_string(const stdfs::path& path) { return unicode::to_valid_utf8(path.native()); }

std::optional<std::string> image_mime_for_path(const stdfs::path& path) {
  const std::string ext = lowered_extension(path);
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

std::string sha256_file_hex(const stdfs::path& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno(errno);
  crypto::Sha256 digest;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    if (got == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return digest.finish_hex();
}

StagedMedia check_publish_image(std::string_view path) {
  std::error_code ec;
  const stdfs::path canonical = stdfs::canonical(stdfs::path(std::string(path)), ec);
  if (ec) throw Error(ec.message()).add_context("media file does not exist: " + std::string(path));
  if (!in_upload_folders(canonical)) {
    throw Error("media file is outside the allowed upload folders: " + path_to_string(canonical));
  }
  if (!stdfs::is_regular_file(canonical, ec)) throw Error("media path is not a file: " + path_to_string(canonical));
  const std::string ext = lowered_extension(canonical);
  if (!allowed_extension(ext)) throw Error("unsupported image extension: ." + ext);
  const std::uintmax_t size = stdfs::file_size(canonical, ec);
  if (ec) throw Error(ec.message());
  if (size == 0 || size > kMaxImageBytes) {
    throw Error(fmt::format("image size must be between 1 byte and {} MiB: {}", kMaxImageBytes / (1024 * 1024),
                            path_to_string(canonical)));
  }
  StagedMedia entry;
  entry.source_path = canonical;
  entry.staged_path = canonical;
  entry.sha256 = sha256_file_hex(canonical);
  entry.bytes = size;
  return entry;
}

std::vector<StagedMedia> check_media_files(const std::vector<std::string>& paths) {
  std::vector<StagedMedia> checked;
  checked.reserve(paths.size());
  for (const std::string& path : paths) checked.push_back(check_publish_image(path));
  return checked;
}

std::vector<StagedMedia> stage_media_files(const stdfs::path& evidence_dir, const std::vector<StagedMedia>& entries) {
  const stdfs::path media_dir = evidence_dir / "media";
  std::error_code ec;
  fs::create_folders(media_dir, ec);
  if (ec) throw Error(ec.message());
  std::vector<StagedMedia> staged;
  staged.reserve(entries.size());
  for (std::size_t index = 0; index < entries.size(); ++index) {
    staged.push_back(stage_publish_media(index, entries[index], media_dir));
  }
  return staged;
}

StagedMedia stage_publish_media(std::size_t index, const StagedMedia& entry, const stdfs::path& media_dir) {
  std::string ext = lowered_extension(entry.source_path);
  if (ext.empty()) ext = "img";
  const stdfs::path staged_path = media_dir / fmt::format("{:02}.{}", index, ext);

  struct stat existing {};
  if (::stat(staged_path.c_str(), &existing) == 0) {
    if (sha256_file_hex(staged_path) != entry.sha256) {
      throw Error("staged media hash changed: " + path_to_string(staged_path));
    }
  } else {
    const stdfs::path temp_path = media_dir / fmt::format(".{:02}.{}.tmp", index, crypto::uuid_v4());
    bool temp_created = false;
    try {
      fs::UniqueFd source(::open(entry.source_path.c_str(), O_RDONLY | O_CLOEXEC));
      if (source.get() < 0) throw_errno(errno);
      fs::UniqueFd temp(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (temp.get() < 0) throw_errno(errno);
      temp_created = true;
      std::array<char, 65536> buffer{};
      for (;;) {
        const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0) {
          if (errno == EINTR) continue;
          throw_errno(errno);
        }
        if (got == 0) break;
        for (ssize_t written = 0; written < got;) {
          const ssize_t n = ::write(temp.get(), buffer.data() + written, static_cast<std::size_t>(got - written));
          if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno);
          }
          written += n;
        }
      }
      if (::fsync(temp.get()) != 0) throw_errno(errno);
      if (::rename(temp_path.c_str(), staged_path.c_str()) != 0) throw_errno(errno);
      temp_created = false;
      // The new name must survive a power cut too.
      fs::UniqueFd folder(::open(media_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (folder.get() < 0 || ::fsync(folder.get()) != 0) throw_errno(errno);
    } catch (...) {
      if (temp_created) ::unlink(temp_path.c_str());
      throw;
    }
  }
  StagedMedia staged = entry;
  staged.staged_path = staged_path;
  return staged;
}

nlohmann::json collect_media_entries(const std::vector<StagedMedia>& staged) {
  nlohmann::json entries = nlohmann::json::array();
  for (const StagedMedia& media : staged) {
    const std::string name = media.staged_path.filename().native();
    entries.push_back({{"name", unicode::is_valid_utf8(name) ? name : std::string()},
                       {"bytes", media.bytes},
                       {"mime", image_mime_for_path(media.staged_path).value_or("")},
                       {"sha256", media.sha256}});
  }
  return entries;
}

}  // namespace norva::sites::xhs::publish
