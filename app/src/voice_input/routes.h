#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

#include "media/asr/model_files.h"

// The two ways a dictated recording becomes text: on the device with the
// shared recognition worker, or through the cloud speech service.
namespace norva::voice_input {

inline constexpr std::chrono::seconds kLocalVoiceBudget{1800};
inline constexpr std::uint64_t kVoiceMaxAudioSeconds = 120;
inline constexpr std::chrono::seconds kCloudVoiceBudget{180};

// The same operation as transcribing downloaded media locally (one worker,
// one lock, one set of texts), with the voice budget: the first-use model
// install and the wait for the worker spend from the same 1800 seconds.
std::string transcribe_voice_local(const std::filesystem::path& recording, std::stop_token stop,
                                   const media::asr::AsrModelPlan& plan = media::asr::active_asr_model_plan());

// The cloud service's transcript of the recording (possibly empty), within
// 180 seconds.
std::string transcribe_voice_cloud(const std::filesystem::path& recording, std::uint32_t duration_s,
                                   const std::string& client_task_id, std::stop_token stop);

}  // namespace norva::voice_input
