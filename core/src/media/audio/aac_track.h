#pragma once

#include <cstdint>
#include <filesystem>

// Copying the AAC audio track of a media file into a stand-alone ADTS stream
// (the .aac form, a 7-byte header before every frame) without decoding.
namespace norva::media {

inline constexpr std::size_t kAacReadBufferBytes = 64 * 1024;
inline constexpr std::size_t kAacWriteBufferBytes = 8 * 1024;

// Writes the frames of the first AAC track of `input` to `output` (created or
// truncated), stopping before the frame that would pass `max_seconds`, and
// returns the seconds written (frames × 1024 ÷ sample rate). Only the given
// file is read: the container must be MP4/MOV, Matroska/WebM, FLV, MPEG-TS or
// ADTS, and the demuxer may open nothing else. Blocking. Throws Error with
// the texts of each check ("failed to open <path>: ...", "unsupported media
// container in <path>: ...", "no AAC audio track in <path>", ...).
double probe_aac_track(const std::filesystem::path& input, const std::filesystem::path& output,
                       std::uint64_t max_seconds);

}  // namespace norva::media
