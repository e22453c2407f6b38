#include "media/asr/worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "util/error.h"
#include "util/json.h"
#include "util/unicode.h"

namespace norva::media::asr {
namespace {

std::mutex search_mutex;
std::optional<AsrHelperSearch> search_override;  // guarded by search_mutex

bool is_existing_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

AsrHelperSearch default_asr_helper_search() {
  {
    std::lock_guard lock(search_mutex);
    if (search_override) return *search_override;
  }
  AsrHelperSearch search;
#ifdef NORVA_ASR_TEST_HOOKS
  // Lets a test run the application as if no norva-asr had been installed.
  if (std::getenv("NORVA_ASR_TEST_NO_BUNDLED_HELPER") != nullptr) return search;
#endif
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) search.executable = self;
#ifdef NORVA_ASR_DEVELOPMENT_HELPER
  search.development.emplace_back(NORVA_ASR_DEVELOPMENT_HELPER);
#endif
  return search;
}

std::optional<std::filesystem::path> local_asr_helper_candidates() {
  return local_asr_helper_candidates(default_asr_helper_search());
}

std::optional<std::filesystem::path> local_asr_helper_candidates(const AsrHelperSearch& search) {
  std::vector<std::filesystem::path> candidates;
  if (const char* helper = std::getenv("NORVA_ASR_HELPER"); helper != nullptr) candidates.emplace_back(helper);
  if (search.executable && search.executable->has_parent_path()) {
    const auto dir = search.executable->parent_path();
    candidates.push_back(dir / kAsrHelperName);
    if (dir.filename() == "deps") candidates.push_back(dir.parent_path() / kAsrHelperName);
  }
  candidates.insert(candidates.end(), search.development.begin(), search.development.end());
  for (const auto& candidate : candidates) {
    if (is_existing_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

void detail::set_asr_helper_search_for_testing(std::optional<AsrHelperSearch> search) {
  std::lock_guard lock(search_mutex);
  search_override = std::move(search);
}

std::string WorkerRequest::to_line() const {
  json::OrderedJson object;
  object["protocol"] = protocol;
  object["id"] = id;
  object["path"] = path;
  object["max_seconds"] = max_seconds;
  return object.dump() + "\n";
}

WorkerResponse WorkerResponse::parse(std::string_view line) {
  const json::Json value = json::parse_strict(line);
  if (!value.is_object()) throw Error("the answer is not a JSON object");
  const auto required = [&](const char* key) -> const json::Json& {
    const auto it = value.find(key);
    if (it == value.end()) throw Error(fmt::format("missing key \"{}\"", key));
    return *it;
  };
  const auto unsigned_value = [](const json::Json& v, const char* key, std::uint64_t max) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
      throw Error(fmt::format("\"{}\" is not an unsigned number in range", key));
    }
    return v.get<std::uint64_t>();
  };
  const auto optional_text = [&](const char* key) -> std::optional<std::string> {
    const auto it = value.find(key);
    if (it == value.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw Error(fmt::format("\"{}\" is not a string or null", key));
    return it->get<std::string>();
  };
  WorkerResponse response;
  response.protocol = static_cast<std::uint32_t>(
      unsigned_value(required("protocol"), "protocol", std::numeric_limits<std::uint32_t>::max()));
  response.id = unsigned_value(required("id"), "id", std::numeric_limits<std::uint64_t>::max());
  const auto& ok = required("ok");
  if (!ok.is_boolean()) throw Error("\"ok\" is not a boolean");
  response.ok = ok.get<bool>();
  response.transcript = optional_text("transcript");
  response.error = optional_text("error");
  return response;
}

std::unique_ptr<LocalAsrWorker> LocalAsrWorker::start(const std::filesystem::path& helper,
                                                     const std::string& model_dir) {
  platform::ProcessOptions options;
  options.argv = {helper.string(), "--serve", "--model-dir", model_dir};
  try {
    return std::unique_ptr<LocalAsrWorker>(new LocalAsrWorker(std::make_unique<platform::ChildProcess>(options)));
  } catch (Error& e) {
    e.add_context("failed to start local ASR helper " + helper.string());
    throw;
  }
}

std::string LocalAsrWorker::transcribe(const std::string& path, std::uint64_t max_seconds, const Deadline& deadline,
                                       std::stop_token stop) {
  if (next_request_id_ < std::numeric_limits<std::uint64_t>::max()) ++next_request_id_;
  const WorkerRequest request{1, next_request_id_, path, max_seconds};
  const auto write_timeout = deadline.is_never()
                                 ? std::chrono::milliseconds(std::chrono::hours(24 * 365))
                                 : std::chrono::ceil<std::chrono::milliseconds>(deadline.remaining());
  child_->write_stdin(request.to_line(), write_timeout);

  const auto line = child_->read_line(deadline.time_point(), stop);
  if (!line) throw Error("local ASR helper exited without a response");
  if (!unicode::is_valid_utf8(*line)) throw Error("the local ASR helper's answer is not valid UTF-8");
  WorkerResponse response;
  try {
    response = WorkerResponse::parse(*line);
  } catch (Error& e) {
    e.add_context("invalid local ASR helper response: " + *line);
    throw;
  }
  if (response.protocol != 1 || response.id != request.id) {
    throw Error(fmt::format("local ASR protocol mismatch: expected v{} request {}, got v{} request {}", 1, request.id,
                            response.protocol, response.id));
  }
  if (response.ok) {
    if (!response.transcript || unicode::trim_white_space(*response.transcript).empty()) {
      throw Error("local ASR helper returned an empty transcript");
    }
    return *response.transcript;
  }
  throw Error(response.error.value_or("local ASR failed"));
}

bool LocalAsrWorker::exited() { return child_->wait(std::chrono::milliseconds(0)).has_value(); }

}  // namespace norva::media::asr
