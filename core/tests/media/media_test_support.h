#pragma once

// Shared helpers of the media tests: real media files made by ffmpeg once per
// test process, and processors over a temporary media folder.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "media/processor/media_processor.h"
#include "testing/test_env.h"

namespace norva::media::test {

inline std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs a shell command; false when it fails.
inline bool run_shell(const std::string& command) { return std::system(command.c_str()) == 0; }

struct MediaSamples {
  testing::TempDir dir;
  // 12 s: an H.264 video track, then 44.1 kHz stereo AAC.
  std::filesystem::path video_stereo = dir.path() / "stereo.mp4";
  // 3 s of 48 kHz mono AAC.
  std::filesystem::path mono_m4a = dir.path() / "mono.m4a";
  std::filesystem::path video_only = dir.path() / "video_only.mp4";
  // Two AAC tracks: 48 kHz mono first, 44.1 kHz stereo second.
  std::filesystem::path two_tracks = dir.path() / "two_tracks.mp4";
  std::filesystem::path text_mp4 = dir.path() / "notes.mp4";
  bool ok = false;

  MediaSamples() {
    const std::string ff = "ffmpeg -nostdin -v error -y ";
    const auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
    ok = run_shell(ff + "-f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                        "-t 12 -map 0:v -map 1:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -ac 2 "
                        "-ar 44100 " + q(video_stereo)) &&
         run_shell(ff + "-f lavfi -i sine=frequency=660:sample_rate=48000 -t 3 -c:a aac -ac 1 -ar 48000 " +
                   q(mono_m4a)) &&
         run_shell(ff + "-f lavfi -i testsrc=size=64x48:rate=10 -t 2 -c:v libx264 -preset ultrafast "
                        "-pix_fmt yuv420p -an " + q(video_only)) &&
         run_shell(ff + "-f lavfi -i sine=frequency=300:sample_rate=48000 -f lavfi -i "
                        "sine=frequency=500:sample_rate=44100 -t 2 -map 0:a -map 1:a -c:a aac -ac:a:0 1 "
                        "-ar:a:0 48000 -ac:a:1 2 -ar:a:1 44100 " + q(two_tracks));
    write_file_bytes(text_mp4, "these are notes, not a movie\n");
  }
};

// Made on first use; a failure to make them fails the test that asked.
inline const MediaSamples& media_samples() {
  static const MediaSamples samples;
  EXPECT_TRUE(samples.ok) << "ffmpeg could not make the test media";
  return samples;
}

// A processor over <dir>/site_media; `second` shortens its limits.
inline MediaProcessor make_test_processor(const std::filesystem::path& dir,
                                          std::chrono::nanoseconds second = std::chrono::seconds(1)) {
  MediaProcessorConfig config;
  config.media_dir = dir / "site_media";
  config.second = second;
  return MediaProcessor::create(config, nullptr);
}

inline std::uint64_t stage_count(const MediaProcessor& processor, const std::string& stage) {
  const auto snapshot = processor.timings->snapshot();
  const auto it = snapshot.counts.find(stage);
  return it == snapshot.counts.end() ? 0 : it->second;
}

}  // namespace norva::media::test
