#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/deadline.h"
#include "util/file_lock.h"

namespace norva::media::asr {

// One file of the speech model: its name in the model directory, where it is
// downloaded from, its exact size and SHA-256, and how many bytes of the
// model come before it in the download order.
struct AsrModelFile {
  std::string name;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t progress_base = 0;
};

// The model set as a value: the built-in one in the application, small ones
// in tests. Files are in check and download order: encoder, decoder, tokens,
// voice-activity model.
struct AsrModelPlan {
  std::string dir_name;
  std::array<AsrModelFile, 4> files;
  std::uint64_t total_bytes() const;
};

// Whisper small int8 at the pinned hub commit plus the Silero voice-activity model.
inline constexpr std::uint64_t LOCAL_ASR_TOTAL_BYTES = 376129181;
inline constexpr const char* kLocalAsrModelDirName = "sherpa-onnx-whisper-small-int8";
inline constexpr const char* kAsrHubBase =
    "https://huggingface.co/csukuangfj/sherpa-onnx-whisper-small/resolve/8f3c18b358db4d1f2fc1eae49d75cd20989e4309";

const AsrModelPlan& builtin_asr_model_plan();
// The plan this process installs: the built-in one, except in builds with
// test hooks where NORVA_ASR_TEST_PLAN names a JSON plan file.
const AsrModelPlan& active_asr_model_plan();

struct LocalAsrModelPaths {
  std::filesystem::path dir;
  std::filesystem::path encoder;
  std::filesystem::path decoder;
  std::filesystem::path tokens;
  std::filesystem::path vad;

  // In file order.
  std::array<std::filesystem::path, 4> files() const { return {encoder, decoder, tokens, vad}; }
};

// NORVA_ASR_MODEL_DIR unchanged (even empty), else NORVA_HOME/models/<name>,
// else ~/.norva/models/<name>. Throws Error "could not resolve home directory
// for local ASR model". Touches nothing on disk.
LocalAsrModelPaths local_asr_model_dir(const AsrModelPlan& plan = active_asr_model_plan());
LocalAsrModelPaths local_asr_model_files(const std::filesystem::path& dir,
                                         const AsrModelPlan& plan = active_asr_model_plan());

// The names of the files that are missing, not regular files, of the wrong
// size or (when all sizes are right) of the wrong content, in file order; empty
// when the set is intact. A set whose files are unchanged since its last full
// successful pass (size, modification and change times, inode) is not read
// again. Throws Error "failed to open ASR model file <path>" / "failed to read
// ASR model file <path>". Blocking.
std::vector<std::string> verify_local_asr_files(const LocalAsrModelPaths& paths,
                                                const AsrModelPlan& plan = active_asr_model_plan());
// How many files verification has hashed in this process (for tests and benchmarks).
std::uint64_t local_asr_files_hashed();

struct LocalAsrProgress {
  bool downloading = false;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::string> last_error;
};

LocalAsrProgress local_asr_progress();
// Replaces all three fields; the byte count is clamped to LOCAL_ASR_TOTAL_BYTES.
void set_local_asr_progress(bool downloading, std::uint64_t downloaded_bytes, std::optional<std::string> last_error);

// The time left before `deadline`, or Error "local Whisper small timed out
// while <phase>" when none is left (a deadline equal to now has passed).
Deadline::Clock::duration local_asr_timeout_error(const Deadline& deadline, const std::string& phase);

// ".<model dir name>.lock" beside the model directory.
std::filesystem::path asr_install_lock_path(const std::filesystem::path& model_dir,
                                            const AsrModelPlan& plan = active_asr_model_plan());

// Opens (creating) the lock file and waits for its exclusive lock until the
// deadline. Throws Error "failed to open ASR install lock <path>" or "failed
// to lock ASR install path <path>" (with the cause), and the lock's own
// time-out error when the deadline passes first; a wait that ends never
// leaves the lock held.
fs::FileLock open_asr_install_lock(const std::filesystem::path& path, const Deadline& deadline = Deadline::never());

}  // namespace norva::media::asr
