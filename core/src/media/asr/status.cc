#include "media/asr/status.h"

#include "media/asr/bounded_task.h"
#include "media/asr/worker.h"
#include "util/error.h"

namespace norva::media::asr {

json::OrderedJson LocalAsrStatus::to_json() const {
  json::OrderedJson out;
  out["ready"] = ready;
  out["state"] = state;
  out["model_name"] = model_name;
  out["model_dir"] = model_dir;
  out["downloaded_bytes"] = downloaded_bytes;
  out["total_bytes"] = total_bytes;
  out["error"] = error ? json::OrderedJson(*error) : json::OrderedJson(nullptr);
  return out;
}

LocalAsrStatus local_asr_status(const AsrModelPlan& plan) {
  const Deadline deadline = Deadline::in(std::chrono::seconds(30));
  const LocalAsrModelPaths paths = local_asr_model_dir(plan);
  LocalAsrStatus status;
  status.model_dir = paths.dir.string();
  status.total_bytes = plan.total_bytes();
  local_asr_timeout_error(deadline, "verifying the local ASR model");
  const auto problems = detail::run_until([paths, plan] { return verify_local_asr_files(paths, plan); }, deadline,
                                          "local ASR model verification task failed");
  if (!problems) throw Error("local Whisper small timed out while verifying model files");
  const bool verified = problems->empty();
  const LocalAsrProgress progress = local_asr_progress();
  const bool helper = local_asr_helper_candidates().has_value();

  if (!helper) {
    status.state = "helper_missing";
    status.error = "the bundled local ASR helper is unavailable";
  } else if (verified) {
    status.state = "ready";
  } else if (progress.downloading) {
    status.state = "downloading";
  } else if (!progress.last_error) {
    status.state = "model_missing";
  } else {
    status.state = "error";
    status.error = progress.last_error;
  }
  status.ready = status.state == "ready";
  status.downloaded_bytes = verified ? plan.total_bytes() : progress.downloaded_bytes;
  return status;
}

}  // namespace norva::media::asr
