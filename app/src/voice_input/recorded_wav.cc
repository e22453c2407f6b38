#include "voice_input/recorded_wav.h"


namespace norva::voice_input {

namespace {

std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t read_u16(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

RecordedWavCheck fail(std::string_view message) { return {0, message}; }

}  // namespace

RecordedWavCheck check_recorded_wav(std::string_view bytes) {
  const std::uint64_t length = bytes.size();
  if (length < 44 || length > kMaxRecordedWavBytes) return fail("recorded audio has an invalid size");
  if (bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") return fail("recorded audio is not a WAV file");
  if (std::uint64_t{read_u32(bytes, 4)} + 8 != length) return fail("recorded WAV length does not match its header");

  bool have_format = false;
  bool have_data = false;
  std::uint64_t data_bytes = 0;
  std::uint16_t audio_format = 0, channels = 0, block_align = 0, bits = 0;
  std::uint32_t sample_rate = 0, byte_rate = 0;

  std::uint64_t pos = 12;
  while (pos + 8 <= length) {
    const std::string_view id = bytes.substr(pos, 4);
    const std::uint64_t size = read_u32(bytes, pos + 4);
    const std::uint64_t end = pos + 8 + size;
    if (end > length) return fail("recorded WAV chunk is truncated");
    if (id == "data") {
      if (have_data) return fail("recorded WAV has duplicate audio data chunks");
      have_data = true;
      data_bytes = size;
    } else if (id == "fmt ") {
      if (have_format) return fail("recorded WAV has duplicate format chunks");
      if (size < 16) return fail("recorded WAV format chunk is too short");
      have_format = true;
      const std::size_t body = pos + 8;
      audio_format = read_u16(bytes, body);
      channels = read_u16(bytes, body + 2);
      sample_rate = read_u32(bytes, body + 4);
      byte_rate = read_u32(bytes, body + 8);
      block_align = read_u16(bytes, body + 12);
      bits = read_u16(bytes, body + 14);
    }
    // end is at most length (4 MiB), so the pad byte cannot overflow.
    pos = (size % 2 == 1) ? end + 1 : end;
  }
  if (pos != length) return fail("recorded WAV has trailing or incomplete chunk data");
  if (!have_format) return fail("recorded WAV has no format chunk");
  if (audio_format != 1 || channels != 1 || sample_rate != 16000 || byte_rate != 32000 || block_align != 2 ||
      bits != 16) {
    return fail("recorded audio must be mono 16 kHz PCM WAV");
  }
  if (!have_data) return fail("recorded WAV has no audio data");
  if (data_bytes % 2 == 1) return fail("recorded WAV audio data is not sample-aligned");
  const std::uint64_t seconds = (data_bytes + 31'999) / 32'000;
  if (seconds == 0) return fail("recorded audio is empty");
  if (seconds > 120) return fail("recorded audio is longer than two minutes");
  return {static_cast<std::uint32_t>(seconds), {}};
}

}  // namespace norva::voice_input
