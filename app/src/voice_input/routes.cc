#include "voice_input/routes.h"

#include "cloud/asr.h"
#include "media/asr/transcribe.h"

namespace norva::voice_input {

std::string transcribe_voice_local(const std::filesystem::path& recording, std::stop_token stop,
                                   const media::asr::AsrModelPlan& plan) {
  return media::asr::transcribe_local(recording, kLocalVoiceBudget, kVoiceMaxAudioSeconds, stop, plan);
}

std::string transcribe_voice_cloud(const std::filesystem::path& recording, std::uint32_t duration_s,
                                   const std::string& client_task_id, std::stop_token stop) {
  return cloud::cloud_asr_transcribe(kCloudVoiceBudget, recording, duration_s, client_task_id, stop).transcript;
}

}  // namespace norva::voice_input
