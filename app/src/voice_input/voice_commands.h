#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "media/asr/status.h"
#include "util/json.h"

namespace norva::commands {
class CommandTable;
}

// Dictation: the composer's recording arrives as base64 WAV text, is checked,
// kept in a private temporary file while one route transcribes it, and comes
// back as trimmed text.
namespace norva::voice_input {

inline constexpr std::size_t kMaxVoiceBase64Bytes = 5'592'423;  // this many or more is refused
inline constexpr std::string_view kVoiceRouteEvent = "voice_input:route";

// What the composer's voice button is built from.
struct VoiceInputStatus {
  bool ready = false;
  std::string route;  // "cloud" or "local"
  std::string state;  // "cloud_ready", or "login_required" on the local route
  std::string local_state;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> error;

  // Keys in the order above; `error` always present (null when none).
  json::OrderedJson to_json() const;
};

// "cloud" when the user is signed in and a cloud service address is
// configured, else "local". Decided afresh on every call; never fails.
std::string choose_voice_route();

// The cloud route's fixed record, or the local model's state seen through
// the local route. Throws "failed to inspect local ASR: <cause>".
VoiceInputStatus voice_input_status();
// The local model's report unchanged. Throws "failed to inspect local ASR: <cause>".
media::asr::LocalAsrStatus voice_input_local_status();

// Checks, stores and transcribes one recording; `announce` receives the route
// once the recording has been accepted and stored, before transcription. The
// temporary file is removed on every way out. Throws Error with the texts the
// front end shows.
std::string voice_input_transcribe(std::string_view audio_base64,
                                   const std::function<void(std::string_view route)>& announce,
                                   std::stop_token stop);

// Binds voice_input_status, voice_input_local_status and voice_input_transcribe.
void register_voice_input_commands(commands::CommandTable& table);

}  // namespace norva::voice_input
