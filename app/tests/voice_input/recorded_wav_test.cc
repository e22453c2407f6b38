#include "voice_input/recorded_wav.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/voice_wav.h"

namespace norva::voice_input {
namespace {

using testing::voice_wav::chunk;
using testing::voice_wav::fmt_body;
using testing::voice_wav::riff;
using testing::voice_wav::wav_of_data_bytes;

struct WavCase {
  std::string name;
  std::string bytes;
  std::uint32_t seconds;     // when accepted
  std::string_view message;  // when refused
};

TEST(RecordedWavTest, AcceptsOnlyWhatTheComposerRecords) {
  const std::string fmt = chunk("fmt ", fmt_body());
  const std::string stereo = chunk("fmt ", fmt_body({.channels = 2, .byte_rate = 64000, .block_align = 4}));
  const std::vector<WavCase> cases = {
      {"two minutes exactly", wav_of_data_bytes(3'840'000), 120, ""},
      {"one sample past two minutes", wav_of_data_bytes(3'840'002), 0, "recorded audio is longer than two minutes"},
      {"one sample", wav_of_data_bytes(2), 1, ""},
      {"one second", wav_of_data_bytes(32'000), 1, ""},
      {"one second and a sample", wav_of_data_bytes(32'002), 2, ""},
      {"no samples", wav_of_data_bytes(0), 0, "recorded audio is empty"},
      {"odd audio length", riff(fmt + chunk("data", std::string(3, '\0'))), 0,
       "recorded WAV audio data is not sample-aligned"},
      {"empty input", "", 0, "recorded audio has an invalid size"},
      {"43 bytes", wav_of_data_bytes(0).substr(0, 43), 0, "recorded audio has an invalid size"},
      {"valid but over 4 MiB", wav_of_data_bytes(4'194'262), 0, "recorded audio has an invalid size"},
      {"not RIFF", "RIFX" + wav_of_data_bytes(2).substr(4), 0, "recorded audio is not a WAV file"},
      {"not WAVE", [] {
         std::string bytes = wav_of_data_bytes(2);
         bytes.replace(8, 4, "AVI ");
         return bytes;
       }(),
       0, "recorded audio is not a WAV file"},
      {"RIFF size one off", riff(fmt + chunk("data", std::string(2, '\0')), +1), 0,
       "recorded WAV length does not match its header"},
      {"data runs past the end", [] {
         std::string bytes = wav_of_data_bytes(4);
         bytes[40] = 6;  // declares 6 audio bytes where 4 follow
         return bytes;
       }(),
       0, "recorded WAV chunk is truncated"},
      {"two data chunks", riff(fmt + chunk("data", "ab") + chunk("data", "cd")), 0,
       "recorded WAV has duplicate audio data chunks"},
      {"two format chunks", riff(fmt + fmt + chunk("data", "ab")), 0, "recorded WAV has duplicate format chunks"},
      {"format chunk of 14 bytes", riff(chunk("fmt ", fmt_body().substr(0, 14)) + chunk("data", "ab")), 0,
       "recorded WAV format chunk is too short"},
      {"format chunk of 18 bytes", riff(chunk("fmt ", fmt_body({.extra = 2})) + chunk("data", "ab")), 1, ""},
      {"format chunk of 40 bytes", riff(chunk("fmt ", fmt_body({.extra = 24})) + chunk("data", "ab")), 1, ""},
      {"extensible format", riff(chunk("fmt ", fmt_body({.format = 65534, .extra = 24})) + chunk("data", "ab")), 0,
       "recorded audio must be mono 16 kHz PCM WAV"},
      {"stereo", riff(stereo + chunk("data", "abcd")), 0, "recorded audio must be mono 16 kHz PCM WAV"},
      {"stereo with trailing bytes", riff(stereo + chunk("data", "abcd") + "xyz"), 0,
       "recorded WAV has trailing or incomplete chunk data"},
      {"44.1 kHz", riff(chunk("fmt ", fmt_body({.rate = 44100, .byte_rate = 88200})) + chunk("data", "ab")), 0,
       "recorded audio must be mono 16 kHz PCM WAV"},
      {"8-bit", riff(chunk("fmt ", fmt_body({.byte_rate = 16000, .block_align = 1, .bits = 8})) + chunk("data", "ab")),
       0, "recorded audio must be mono 16 kHz PCM WAV"},
      {"odd LIST chunk with its pad byte", riff(fmt + chunk("LIST", "odd") + chunk("data", "ab")), 1, ""},
      {"odd last chunk without its pad byte", riff(fmt + chunk("data", "ab") + chunk("LIST", "odd", false)), 0,
       "recorded WAV has trailing or incomplete chunk data"},
      {"data before format", riff(chunk("data", std::string(64'000, '\0')) + fmt), 2, ""},
      {"no format chunk", riff(chunk("data", std::string(32, '\0')) + chunk("LIST", "abcd")), 0,
       "recorded WAV has no format chunk"},
      {"no data chunk", riff(fmt + chunk("LIST", "abcd")), 0, "recorded WAV has no audio data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordedWavCheck check = check_recorded_wav(c.bytes);
    EXPECT_EQ(check.error, c.message);
    EXPECT_EQ(check.duration_s, c.seconds);
  }
  EXPECT_EQ(wav_of_data_bytes(3'840'000).size(), 3'840'044u);
  EXPECT_EQ(wav_of_data_bytes(3'840'002).size(), 3'840'046u);
}

}  // namespace
}  // namespace norva::voice_input
