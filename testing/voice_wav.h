#pragma once

// Builders of dictation-style WAV files (RIFF, chunks, the PCM format body)
// for the voice input tests, including deliberately malformed ones.

#include <cstdint>
#include <string>
#include <string_view>

namespace norva::testing::voice_wav {

inline std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
          static_cast<char>((v >> 24) & 0xff)};
}
inline std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

struct Format {
  std::uint16_t format = 1;
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  std::uint32_t byte_rate = 32000;
  std::uint16_t block_align = 2;
  std::uint16_t bits = 16;
  std::size_t extra = 0;  // bytes after the first 16
};

inline std::string fmt_body(const Format& f = {}) {
  return le16(f.format) + le16(f.channels) + le32(f.rate) + le32(f.byte_rate) + le16(f.block_align) + le16(f.bits) +
         std::string(f.extra, '\0');
}

// Id, size, body and (when `pad` and the body is odd) the pad byte.
inline std::string chunk(std::string_view id, std::string_view body, bool pad = true) {
  std::string out(id);
  out += le32(static_cast<std::uint32_t>(body.size()));
  out += body;
  if (pad && body.size() % 2 == 1) out += '\0';
  return out;
}

// "RIFF", the size of what follows (plus `size_delta`), "WAVE", the chunks.
inline std::string riff(std::string_view chunks, std::int64_t size_delta = 0) {
  return "RIFF" + le32(static_cast<std::uint32_t>(static_cast<std::int64_t>(chunks.size()) + 4 + size_delta)) +
         "WAVE" + std::string(chunks);
}

// The canonical 44-byte header and `data_bytes` bytes of silence.
inline std::string wav_of_data_bytes(std::size_t data_bytes) {
  return riff(chunk("fmt ", fmt_body()) + chunk("data", std::string(data_bytes, '\0')));
}

}  // namespace norva::testing::voice_wav
