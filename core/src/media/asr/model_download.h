#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "util/deadline.h"

namespace norva::media::asr {

// One pinned model file to fetch.
struct AsrModelDownload {
  std::string url;  // also the name every error gives the download
  std::filesystem::path target;  // its folder must exist
  std::string expected_sha256;   // 64 lower-case hex digits
  std::optional<std::uint64_t> pinned_size;
  std::uint64_t progress_base = 0;  // bytes of the same installation counted before this file
  Deadline deadline = Deadline::never();
};

// Redirects followed per download: the hub and the release page both answer
// with a redirect to their storage.
inline constexpr int kAsrDownloadMaxRedirects = 10;

// Streams the URL into "<target name>.part" beside the target, hashing as it
// writes and publishing the running byte count as install progress, and
// renames it to the target only when its size and SHA-256 are the pinned ones.
// Every hop must be https, or http to a loopback address. No retry.
void download_asr_model_file(const AsrModelDownload& download, std::stop_token stop);

// The same for a file of the pinned model hub repository.
void download_hub_asr_model_file(const std::string& file_name, const std::filesystem::path& target,
                                 const std::string& expected_sha256, std::optional<std::uint64_t> pinned_size,
                                 std::uint64_t progress_base, const Deadline& deadline, std::stop_token stop);

}  // namespace norva::media::asr
