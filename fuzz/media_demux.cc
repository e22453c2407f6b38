// The media layer's demuxer entries on short media files: the AAC track copy
// of downloaded videos (MP4/MOV, Matroska/WebM, FLV, MPEG-TS, ADTS) and the
// speech program's audio decoding (WAV, M4A, MP4, ...). The first byte
// chooses the entry and its limit; the rest is the file.
//
// Invariants: a bad file gives norva::Error; the track copy never reports
// more seconds than it was allowed; the decoder hands over exactly the
// samples it reports and never more than it was allowed.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "audio_decoder.h"
#include "fuzz_support.h"
#include "media/audio/aac_track.h"
#include "util/error.h"

namespace {

namespace stdfs = std::filesystem;

void write_file(const stdfs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, bytes] = norva::fuzz::select(data, size);
  static const char* const kNames[] = {"clip.mp4", "voice.m4a", "note.wav", "stream.ts"};
  const stdfs::path input = norva::fuzz::scratch_dir() / kNames[(selector >> 1) % 4];
  write_file(input, bytes);

  if ((selector & 1) == 0) {
    const stdfs::path output = norva::fuzz::scratch_dir() / "track.aac";
    const std::uint64_t max_seconds = 1 + (selector >> 3) % 8;
    try {
      const double seconds = norva::media::probe_aac_track(input, output, max_seconds);
      NORVA_FUZZ_CHECK(seconds >= 0 && seconds <= static_cast<double>(max_seconds));
    } catch (const norva::Error&) {
    }
  } else {
    const std::size_t max_samples = (1 + (selector >> 3) % 8) * 4000;
    std::size_t handed = 0;
    try {
      const std::size_t returned =
          norva::asr_program::decode_audio(input.string(), max_samples, [&](const float*, std::size_t count) {
            handed += count;
          });
      NORVA_FUZZ_CHECK(returned == handed && handed <= max_samples);
    } catch (const norva::Error&) {
    }
  }
  norva::fuzz::empty_scratch_dir();
  return 0;
}
