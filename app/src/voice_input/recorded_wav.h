#pragma once

#include <cstdint>
#include <string_view>

namespace norva::voice_input {

// The outcome of checking one dictated recording: its length in whole
// seconds (rounded up, 1 to 120), or the message the front end is shown.
struct RecordedWavCheck {
  std::uint32_t duration_s = 0;
  std::string_view error;  // empty on success; a static text otherwise

  bool ok() const { return error.empty(); }
};

inline constexpr std::size_t kMaxRecordedWavBytes = 4'194'304;      // 4 MiB

// Accepts exactly what the composer records: RIFF/WAVE, one PCM format chunk
// for mono 16 kHz 16-bit audio, one data chunk of at most two minutes, other
// chunks skipped, nothing left over. Reads only the chunk headers; no I/O.
RecordedWavCheck check_recorded_wav(std::string_view bytes);

}  // namespace norva::voice_input
