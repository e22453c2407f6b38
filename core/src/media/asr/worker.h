#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/process.h"
#include "util/deadline.h"

namespace norva::media::asr {

inline constexpr const char* kAsrHelperName = "norva-asr";

// Where the recognition program is looked for after NORVA_ASR_HELPER.
struct AsrHelperSearch {
  std::optional<std::filesystem::path> executable;  // this program's own path
  std::vector<std::filesystem::path> development;   // build-tree outputs (development builds only)
};
AsrHelperSearch default_asr_helper_search();

// The first existing regular file among: NORVA_ASR_HELPER (unchanged),
// norva-asr beside this executable, norva-asr in the parent when this
// executable sits in a folder named "deps", then the development outputs.
std::optional<std::filesystem::path> local_asr_helper_candidates();
std::optional<std::filesystem::path> local_asr_helper_candidates(const AsrHelperSearch& search);

namespace detail {
// Replaces the default search for the whole process (tests); nothing restores it.
void set_asr_helper_search_for_testing(std::optional<AsrHelperSearch> search);
}  // namespace detail

// One request line: {"protocol":1,"id":N,"path":"...","max_seconds":N}.
struct WorkerRequest {
  std::uint32_t protocol = 1;
  std::uint64_t id = 0;
  std::string path;
  std::uint64_t max_seconds = 0;
  std::string to_line() const;  // with the final line feed
};

struct WorkerResponse {
  std::uint32_t protocol = 0;
  std::uint64_t id = 0;
  bool ok = false;
  std::optional<std::string> transcript;
  std::optional<std::string> error;
  // Throws Error (the reason) for anything but one object with the required
  // keys of the right types; unknown keys are ignored, repeated keys refused.
  static WorkerResponse parse(std::string_view line);
};

// One running recognition program, serving "--serve --model-dir DIR" over its
// standard input and output. Dropping it kills the program's process group.
class LocalAsrWorker {
 public:
  // Throws Error "failed to start local ASR helper <path>" with the cause.
  static std::unique_ptr<LocalAsrWorker> start(const std::filesystem::path& helper, const std::string& model_dir);

  // Sends one request and reads its answer, waiting until the deadline (a
  // missed deadline throws the process layer's time-out error; the caller
  // names it). Any failure leaves the worker out of step: drop it.
  std::string transcribe(const std::string& path, std::uint64_t max_seconds, const Deadline& deadline,
                         std::stop_token stop);

  // Whether the program has already exited, without waiting.
  bool exited();
  pid_t pid() const { return child_->pid(); }

 private:
  explicit LocalAsrWorker(std::unique_ptr<platform::ChildProcess> child) : child_(std::move(child)) {}
  std::unique_ptr<platform::ChildProcess> child_;
  std::uint64_t next_request_id_ = 0;
};

}  // namespace norva::media::asr
