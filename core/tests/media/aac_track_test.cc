#include "media/audio/aac_track.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "core/tests/media/media_test_support.h"
#include "testing/error_text.h"
#include "testing/test_env.h"

namespace norva::media {
namespace {

namespace stdfs = std::filesystem;

// The headers of an ADTS stream, walked by their frame lengths; fails the
// test when the stream does not hold together.
std::vector<std::string> aac_headers(const std::string& stream) {
  std::vector<std::string> headers;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    EXPECT_GE(stream.size() - pos, 7u);
    if (stream.size() - pos < 7) break;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(stream[pos + i]); };
    EXPECT_EQ(byte(0), 0xFF);
    EXPECT_EQ(byte(1), 0xF1);
    EXPECT_EQ(byte(6), 0xFC);
    const std::size_t length = ((byte(3) & 3u) << 11) | (byte(4) << 3) | (byte(5) >> 5);
    EXPECT_EQ(byte(5) & 0x1F, 0x1F);
    headers.push_back(stream.substr(pos, 7));
    if (length < 7) break;
    pos += length;
  }
  EXPECT_EQ(pos, stream.size());
  return headers;
}

std::string aac_probe_format(const stdfs::path& file) {
  const std::string out = file.string() + ".fmt";
  if (!test::run_shell("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 '" + file.string() +
                       "' > '" + out + "'")) {
    return "<ffprobe failed>";
  }
  std::string text = test::read_file_bytes(out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class AacTrackTest : public ::testing::Test {
 protected:
  const test::MediaSamples& media_ = test::media_samples();
  testing::TempDir tmp_;
  stdfs::path out_ = tmp_.path() / "audio.aac";
};

TEST_F(AacTrackTest, CopiesTheAudioOfAVideoUpToTheLimit) {
  const double seconds = probe_aac_track(media_.video_stereo, out_, 10);
  const auto headers = aac_headers(test::read_file_bytes(out_));
  EXPECT_EQ(headers.size(), 430u) << "430 frames of 1024 samples fit in 441,000";
  EXPECT_DOUBLE_EQ(seconds, 430.0 * 1024 / 44100);
  EXPECT_NEAR(seconds, 9.98, 0.005);
  for (const auto& header : headers) {
    EXPECT_EQ(static_cast<unsigned char>(header[2]), 0x50);  // AAC LC, 44.1 kHz, stereo
    EXPECT_EQ(static_cast<unsigned char>(header[3]) >> 6, 2);
  }
  EXPECT_EQ(aac_probe_format(out_), "aac");

  // Without a limit that bites, the whole 12 s track is copied.
  const double whole = probe_aac_track(media_.video_stereo, out_, 1200);
  EXPECT_GT(whole, 11.9);
  EXPECT_LT(whole, 12.2);
  EXPECT_EQ(aac_headers(test::read_file_bytes(out_)).size(), static_cast<std::size_t>(std::lround(whole * 44100 / 1024)));
}

TEST_F(AacTrackTest, HeadersFollowTheTrackConfiguration) {
  const double seconds = probe_aac_track(media_.mono_m4a, out_, 1200);
  EXPECT_GT(seconds, 2.9);
  const auto headers = aac_headers(test::read_file_bytes(out_));
  ASSERT_FALSE(headers.empty());
  EXPECT_EQ(static_cast<unsigned char>(headers[0][2]), 0x4C);  // 48 kHz, mono
  EXPECT_EQ(static_cast<unsigned char>(headers[0][3]) >> 6, 1);

  // Of two AAC tracks only the first (48 kHz mono) is written.
  probe_aac_track(media_.two_tracks, out_, 1200);
  for (const auto& header : aac_headers(test::read_file_bytes(out_))) {
    EXPECT_EQ(static_cast<unsigned char>(header[2]), 0x4C);
  }
}

TEST_F(AacTrackTest, ErrorTexts) {
  const stdfs::path missing = tmp_.path() / "missing.mp4";
  EXPECT_EQ(testing::error_of([&] { probe_aac_track(missing, out_, 10); }),
            "failed to open " + missing.string() + ": No such file or directory");
  EXPECT_EQ(testing::error_of([&] { probe_aac_track(media_.text_mp4, out_, 10); })
                .rfind("unsupported media container in " + media_.text_mp4.string() + ": ", 0),
            0u);
  EXPECT_EQ(testing::error_of([&] { probe_aac_track(media_.video_only, out_, 10); }),
            "no AAC audio track in " + media_.video_only.string());
  EXPECT_FALSE(stdfs::exists(out_)) << "nothing is created before the track is accepted";

  const stdfs::path nowhere = tmp_.path() / "no-such-dir" / "audio.aac";
  EXPECT_EQ(testing::error_of([&] { probe_aac_track(media_.mono_m4a, nowhere, 10); }),
            "cannot write " + nowhere.string() + ": No such file or directory");

  EXPECT_EQ(testing::error_of([&] { probe_aac_track(media_.mono_m4a, out_, 0); }),
            "AAC track in " + media_.mono_m4a.string() + " contains no audio packets");
  EXPECT_TRUE(stdfs::exists(out_));
  EXPECT_EQ(stdfs::file_size(out_), 0u);
}

TEST_F(AacTrackTest, ReadsOnlyTheGivenFile) {
  // A playlist or a list of files, named like a video, must not make the
  // demuxer open what it names.
  const stdfs::path target = media_.mono_m4a;
  const stdfs::path playlist = tmp_.path() / "list.mp4";
  test::write_file_bytes(playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\n" + target.string() +
                                       "\n#EXT-X-ENDLIST\n");
  const stdfs::path concat = tmp_.path() / "concat.mp4";
  test::write_file_bytes(concat, "ffconcat version 1.0\nfile '" + target.string() + "'\n");
  for (const auto& crafted : {playlist, concat}) {
    EXPECT_EQ(testing::error_of([&] { probe_aac_track(crafted, out_, 10); })
                  .rfind("unsupported media container in " + crafted.string(), 0),
              0u)
        << crafted;
  }
}

}  // namespace
}  // namespace norva::media
