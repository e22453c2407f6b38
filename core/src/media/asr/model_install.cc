#include "media/asr/model_install.h"

#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "media/asr/bounded_task.h"
#include "media/asr/model_download.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/text.h"

namespace norva::media::asr {
namespace {

std::timed_mutex& install_mutex() {
  static auto* mutex = new std::timed_mutex;  // never destroyed: waiters may outlive static teardown
  return *mutex;
}

Error fs_error(const std::error_code& ec, std::string_view what, const std::filesystem::path& path) {
  return Error(fmt::format("cannot {} {}: {}", what, path.string(), ec.message()));
}

bool is_hex(std::string_view s) { return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos; }

// Hyphenated (8-4-4-4-12) or plain 32-digit hexadecimal.
bool parses_as_uuid(std::string_view s) {
  if (s.size() == 32) return is_hex(s);
  if (s.size() != 36) return false;
  for (std::size_t i : {8u, 13u, 18u, 23u}) {
    if (s[i] != '-') return false;
  }
  return is_hex(s.substr(0, 8)) && is_hex(s.substr(9, 4)) && is_hex(s.substr(14, 4)) && is_hex(s.substr(19, 4)) &&
         is_hex(s.substr(24, 12));
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(64, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return std::nullopt;
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

// Staging folders of attempts that crashed or were killed: our prefix, a
// UUID, a real folder (not a link) holding the exact marker. Anything else is
// left alone.
void remove_stale_staging(const std::filesystem::path& parent, const std::filesystem::path& model_dir,
                          const std::string& prefix) {
  std::error_code ec;
  std::filesystem::directory_iterator it(parent, ec);
  if (ec) throw fs_error(ec, "list", parent);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) throw fs_error(ec, "list", parent);
    const auto& entry = *it;
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (entry.path() == model_dir) continue;
    if (!parses_as_uuid(std::string_view(name).substr(prefix.size()))) continue;
    const auto status = entry.symlink_status(ec);
    if (ec) throw fs_error(ec, "inspect", entry.path());
    if (status.type() != std::filesystem::file_type::directory) continue;
    const auto marker = read_small_file(entry.path() / kAsrStagingMarkerName);
    if (!marker || *marker != kAsrStagingMarker) continue;
    std::filesystem::remove_all(entry.path(), ec);
    if (ec) {
      throw Error(ec.message()).add_context(fmt::format("failed to remove stale ASR installation {}",
                                                        entry.path().string()));
    }
  }
  if (ec) throw fs_error(ec, "list", parent);
}

void write_marker(const std::filesystem::path& path) {
  fs::write_file_atomic(path, kAsrStagingMarker, fs::kDefaultFileMode, fs::Durability::ProgramCrash);
}

// Downloads, verifies and moves the files into the model folder.
void fill_and_move(const std::filesystem::path& staging, const LocalAsrModelPaths& model, const Deadline& deadline,
                   std::stop_token stop, const AsrModelPlan& plan) {
  const LocalAsrModelPaths staged = local_asr_model_files(staging, plan);
  const auto staged_files = staged.files();
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const auto& file = plan.files[i];
    download_asr_model_file({file.url, staged_files[i], file.sha256, file.size, file.progress_base, deadline}, stop);
  }
  const auto check = verify_local_asr_model(staged, deadline, plan);
  if (!check.ready) {
    throw Error("downloaded Whisper small model is incomplete or corrupt: " + text::join(check.problems, ", "));
  }
  std::error_code ec;
  fs::create_folders(model.dir, ec);
  if (ec) throw fs_error(ec, "create", model.dir);
  const auto installed = model.files();
  for (std::size_t i = 0; i < installed.size(); ++i) {
    if (!std::filesystem::remove(installed[i], ec) && ec && ec != std::errc::no_such_file_or_directory) {
      throw Error(ec.message()).add_context("failed to replace ASR model file " + installed[i].string());
    }
    std::filesystem::rename(staged_files[i], installed[i], ec);
    if (ec) throw Error(ec.message()).add_context("failed to install ASR model file " + installed[i].string());
  }
  std::filesystem::remove(staging / kAsrStagingMarkerName, ec);
  if (ec) throw fs_error(ec, "remove", staging / kAsrStagingMarkerName);
  std::filesystem::remove(staging, ec);
  if (ec) throw Error(ec.message()).add_context("failed to remove completed ASR staging directory " + staging.string());
}

}  // namespace

LocalAsrModelCheck verify_local_asr_model(const LocalAsrModelPaths& paths, const Deadline& deadline,
                                          const AsrModelPlan& plan) {
  LocalAsrModelCheck check;
  check.model_dir = paths.dir.string();
  local_asr_timeout_error(deadline, "verifying the local ASR model");
  auto problems = detail::run_until([paths, plan] { return verify_local_asr_files(paths, plan); }, deadline,
                                    "local ASR model verification task failed");
  if (!problems) throw Error("local Whisper small timed out while verifying model files");
  check.problems = std::move(*problems);
  check.ready = check.problems.empty();
  return check;
}

LocalAsrModelCheck check_local_asr_model(const Deadline& deadline, const AsrModelPlan& plan) {
  return verify_local_asr_model(local_asr_model_dir(plan), deadline, plan);
}

void release_asr_install_lock(fs::FileLock& lock) { lock.release(); }

LocalAsrModelCheck install_local_asr_model(const Deadline& deadline, std::stop_token stop, const AsrModelPlan& plan) {
  local_asr_timeout_error(deadline, "waiting for local ASR model setup");
  std::unique_lock setup(install_mutex(), std::defer_lock);
  if (deadline.is_never()) {
    setup.lock();
  } else if (!setup.try_lock_until(deadline.time_point())) {
    throw Error("local Whisper small timed out waiting for model setup");
  }

  const LocalAsrModelPaths model = local_asr_model_dir(plan);
  if (model.dir.empty() || model.dir == model.dir.root_path()) {
    throw Error("ASR model directory has no parent: " + model.dir.string());
  }
  std::filesystem::path parent = model.dir.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_folders(parent, ec);
  if (ec) throw fs_error(ec, "create", parent);

  local_asr_timeout_error(deadline, "waiting for another ASR model installation");
  fs::FileLock lock = [&] {
    try {
      return open_asr_install_lock(asr_install_lock_path(model.dir, plan), deadline);
    } catch (const Error&) {
      if (deadline.expired()) throw Error("local Whisper small timed out waiting for model installation");
      throw;
    }
  }();
  struct Release {
    fs::FileLock& lock;
    ~Release() { release_asr_install_lock(lock); }
  } release{lock};

  const std::string prefix = fmt::format(".{}.install-", plan.dir_name);
  remove_stale_staging(parent, model.dir, prefix);

  if (auto existing = check_local_asr_model(deadline, plan); existing.ready) {
    set_local_asr_progress(false, plan.total_bytes(), std::nullopt);
    return existing;
  }

  set_local_asr_progress(true, 0, std::nullopt);
  const std::filesystem::path staging = parent / (prefix + crypto::uuid_v4());
  std::filesystem::create_directory(staging, ec);
  if (ec) throw fs_error(ec, "create", staging);
  try {
    write_marker(staging / kAsrStagingMarkerName);
  } catch (Error& e) {
    std::filesystem::remove(staging, ec);
    e.add_context("failed to mark the ASR staging directory");
    throw;
  }
  try {
    fill_and_move(staging, model, deadline, stop, plan);
  } catch (...) {
    std::filesystem::remove_all(staging, ec);
    throw;
  }

  auto final_check = check_local_asr_model(deadline, plan);
  if (!final_check.ready) {
    throw Error("ASR model install completed with missing or invalid files: " + text::join(final_check.problems, ", "));
  }
  set_local_asr_progress(false, plan.total_bytes(), std::nullopt);
  return final_check;
}

}  // namespace norva::media::asr
