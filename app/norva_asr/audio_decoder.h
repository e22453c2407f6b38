#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace norva::asr_program {

inline constexpr int kSampleRate = 16000;

// Receives decoded audio in order: 16 kHz mono samples in [-1, 1].
using SampleSink = std::function<void(const float* samples, std::size_t count)>;

// Decodes the first audio stream of a local media file (WAV, M4A/AAC, MP4,
// anything FFmpeg reads) to 16 kHz mono and hands it to `sink` chunk by chunk,
// stopping after `max_samples`. Returns how many samples were handed over.
// Only the local file protocol is allowed: a path never makes FFmpeg open a
// URL, and the file never makes it open another (a playlist or a list of
// files is refused). Throws Error naming the path when the file can't be
// opened or decoded.
std::size_t decode_audio(const std::string& path, std::size_t max_samples, const SampleSink& sink);

}  // namespace norva::asr_program
