#include "media/asr/model_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/home.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::media::asr {
namespace {

AsrModelPlan with_progress_bases(AsrModelPlan plan) {
  std::uint64_t base = 0;
  for (auto& file : plan.files) {
    file.progress_base = base;
    base += file.size;
  }
  return plan;
}

#ifdef NORVA_ASR_TEST_HOOKS
// A plan file: {"dir_name": ..., "files": [{"name", "url", "size", "sha256"} x4]}.
AsrModelPlan read_plan_file(const std::filesystem::path& path) {
  const auto json = nlohmann::json::parse(norva::fs::read_file(path));
  AsrModelPlan plan;
  plan.dir_name = json.at("dir_name").get<std::string>();
  const auto& files = json.at("files");
  if (files.size() != plan.files.size()) throw Error("an ASR test plan needs four files");
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    plan.files[i].name = files[i].at("name").get<std::string>();
    plan.files[i].url = files[i].at("url").get<std::string>();
    plan.files[i].size = files[i].at("size").get<std::uint64_t>();
    plan.files[i].sha256 = files[i].at("sha256").get<std::string>();
  }
  return with_progress_bases(std::move(plan));
}
#endif

// What a full successful hashing pass saw, so an unchanged set is not read again.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct LocalAsrVerifiedModel {
  std::filesystem::path dir;
  std::vector<std::string> digests;  // the plan's sums the files matched
  std::vector<FileStamp> stamps;
};

std::mutex verified_mutex;
std::optional<LocalAsrVerifiedModel> verified_model;  // guarded by verified_mutex

std::mutex progress_mutex;
LocalAsrProgress progress;  // guarded by progress_mutex

std::atomic<std::uint64_t> files_hashed{0};

std::string hash_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw Error(std::generic_category().message(errno))
        .add_context(fmt::format("failed to open ASR model file {}", path.string()));
  }
  crypto::Sha256 sha;
  std::string buffer(65536, '\0');
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw Error(std::generic_category().message(err))
          .add_context(fmt::format("failed to read ASR model file {}", path.string()));
    }
    if (n == 0) break;
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  files_hashed.fetch_add(1);
  return sha.finish_hex();
}

}  // namespace

std::uint64_t AsrModelPlan::total_bytes() const {
  std::uint64_t total = 0;
  for (const auto& file : files) total += file.size;
  return total;
}

const AsrModelPlan& builtin_asr_model_plan() {
  static const AsrModelPlan plan = with_progress_bases(AsrModelPlan{
      kLocalAsrModelDirName,
      {{
          {"small-encoder.int8.onnx", fmt::format("{}/small-encoder.int8.onnx", kAsrHubBase), 112442483,
           "4cbe7b22fa9026b843b60a68640c747de05bafb1a11b57edc0e66c232d9f33a9", 0},
          {"small-decoder.int8.onnx", fmt::format("{}/small-decoder.int8.onnx", kAsrHubBase), 262226114,
           "acad50b5c782696e91b55914cc5ab4f756f1532f76e22aa6fc615f39fb69a8ee", 0},
          {"small-tokens.txt", fmt::format("{}/small-tokens.txt", kAsrHubBase), 816730,
           "b34b360dbb493e781e479794586d661700670d65564001f23024971d1f2fa126", 0},
          {"silero_vad.onnx", "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx",
           643854, "9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6", 0},
      }},
  });
  return plan;
}

const AsrModelPlan& active_asr_model_plan() {
#ifdef NORVA_ASR_TEST_HOOKS
  static const AsrModelPlan plan = [] {
    const char* file = std::getenv("NORVA_ASR_TEST_PLAN");
    return file != nullptr && *file != '\0' ? read_plan_file(file) : builtin_asr_model_plan();
  }();
  return plan;
#else
  return builtin_asr_model_plan();
#endif
}

LocalAsrModelPaths local_asr_model_files(const std::filesystem::path& dir, const AsrModelPlan& plan) {
  return {dir, dir / plan.files[0].name, dir / plan.files[1].name, dir / plan.files[2].name,
          dir / plan.files[3].name};
}

LocalAsrModelPaths local_asr_model_dir(const AsrModelPlan& plan) {
  if (const char* dir = std::getenv("NORVA_ASR_MODEL_DIR"); dir != nullptr) {
    return local_asr_model_files(std::filesystem::path(dir), plan);
  }
  if (const char* home = std::getenv("NORVA_HOME"); home != nullptr) {
    return local_asr_model_files(std::filesystem::path(home) / "models" / plan.dir_name, plan);
  }
  const auto home = platform::home_dir();
  if (!home) throw Error("could not resolve home directory for local ASR model");
  return local_asr_model_files(*home / ".norva" / "models" / plan.dir_name, plan);
}

std::vector<std::string> verify_local_asr_files(const LocalAsrModelPaths& paths, const AsrModelPlan& plan) {
  const auto files = paths.files();
  std::vector<std::string> problems;
  std::vector<FileStamp> stamps;
  for (std::size_t i = 0; i < files.size(); ++i) {
    struct stat st {};
    if (::stat(files[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != plan.files[i].size) {
      problems.push_back(plan.files[i].name);
      continue;
    }
    stamps.push_back({static_cast<std::uint64_t>(st.st_size),
                      std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                      std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec,
                      static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)});
  }
  if (!problems.empty()) return problems;

  std::vector<std::string> digests;
  for (const auto& file : plan.files) digests.push_back(file.sha256);
  {
    std::lock_guard lock(verified_mutex);
    if (verified_model && verified_model->dir == paths.dir && verified_model->digests == digests &&
        verified_model->stamps == stamps) {
      return {};
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (hash_file(files[i]) != plan.files[i].sha256) problems.push_back(plan.files[i].name);
  }
  if (problems.empty()) {
    std::lock_guard lock(verified_mutex);
    verified_model = LocalAsrVerifiedModel{paths.dir, std::move(digests), std::move(stamps)};
  }
  return problems;
}

std::uint64_t local_asr_files_hashed() { return files_hashed.load(); }

LocalAsrProgress local_asr_progress() {
  std::lock_guard lock(progress_mutex);
  return progress;
}

void set_local_asr_progress(bool downloading, std::uint64_t downloaded_bytes, std::optional<std::string> last_error) {
  std::lock_guard lock(progress_mutex);
  progress.downloading = downloading;
  progress.downloaded_bytes = std::min(downloaded_bytes, LOCAL_ASR_TOTAL_BYTES);
  progress.last_error = std::move(last_error);
}

Deadline::Clock::duration local_asr_timeout_error(const Deadline& deadline, const std::string& phase) {
  const auto left = deadline.remaining();
  if (left <= Deadline::Clock::duration::zero()) {
    throw Error(fmt::format("local Whisper small timed out while {}", phase));
  }
  return left;
}

std::filesystem::path asr_install_lock_path(const std::filesystem::path& model_dir, const AsrModelPlan& plan) {
  return model_dir.parent_path() / fmt::format(".{}.lock", plan.dir_name);
}

fs::FileLock open_asr_install_lock(const std::filesystem::path& path, const Deadline& deadline) {
  // Opened once here only to tell an unusable lock file from a failed lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw Error(std::generic_category().message(errno))
        .add_context(fmt::format("failed to open ASR install lock {}", path.string()));
  }
  ::close(fd);
  std::optional<std::chrono::milliseconds> timeout;
  if (!deadline.is_never()) {
    timeout = std::chrono::ceil<std::chrono::milliseconds>(deadline.remaining());
  }
  try {
    // No stop: the install lock is taken between install steps, bounded by `deadline`.
    return fs::FileLock::acquire(path, timeout, kNoStop);
  } catch (Error& e) {
    if (deadline.expired()) throw;
    e.add_context(fmt::format("failed to lock ASR install path {}", path.string()));
    throw;
  }
}

}  // namespace norva::media::asr
