#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "media/asr/model_files.h"
#include "util/json.h"

namespace norva::media::asr {

// The speech model report for the voice-input screens.
struct LocalAsrStatus {
  bool ready = false;
  std::string state;  // "ready", "model_missing", "downloading", "helper_missing" or "error"
  std::string model_name = "Whisper small";
  std::string model_dir;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = LOCAL_ASR_TOTAL_BYTES;
  std::optional<std::string> error;

  // Keys in the order above; `error` always present (null when none).
  json::OrderedJson to_json() const;
};

// Verifies the installed model (at most 30 seconds), reads the install
// progress and looks for the recognition program; changes nothing. Throws
// when the model folder can't be resolved, verification times out or fails
// to read a file.
LocalAsrStatus local_asr_status(const AsrModelPlan& plan = active_asr_model_plan());

}  // namespace norva::media::asr
