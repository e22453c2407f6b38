#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media/processor/media_processor.h"

// Fetching media straight from the media hosts with a processor's client:
// into memory (images, posters, audio sources) or streamed into a file
// (videos), with the outcome noted in the post's video record.
namespace norva::media {

// In-memory downloads are bounded: one page-supplied address must not be able
// to exhaust memory.
inline constexpr std::uint64_t kImageByteLimit = 20'971'520;
inline constexpr std::uint64_t kAudioVideoByteLimit = 134'217'728;
inline constexpr std::uint64_t kMinVideoDownloadSecs = 600;

// GETs `url` (trimmed) with the trimmed referer as "Referer" (none when
// blank) and records one "download" sample whatever happens. A blank URL
// fetches nothing and gives no bytes. Throws Error: the client's errors,
// "HTTP status client error (404 Not Found) for url (<url>)" and the like,
// "media response exceeds the <limit> byte limit" (declared or received).
std::string download_with_referer(const MediaProcessor& processor, std::string_view url, std::string_view referer,
                                  std::uint64_t byte_limit, std::optional<std::uint64_t> timeout_secs,
                                  std::stop_token stop);

// The bytes of an image, or no bytes and the error's text; never throws
// (but for Cancelled). A blank URL fetches nothing and records nothing.
struct ImageDownload {
  std::string bytes;
  std::optional<std::string> error;
};
ImageDownload download_image(const MediaProcessor& processor, std::string url, std::string referer,
                             std::stop_token stop);

// Fetches `url` and writes it to media_asset_path(folder_name, file_name).
std::filesystem::path download_asset(const MediaProcessor& processor, std::string_view url, std::string_view referer,
                                     std::string_view folder_name, std::string_view file_name,
                                     std::stop_token stop);

// A copy of the video record with the poster stored as <folder>/post.jpg:
// "poster_local_path" or "poster_download_error", and "poster_download_ms".
// A record without a "poster_url" text comes back unchanged.
nlohmann::json download_poster(const MediaProcessor& processor, const nlohmann::json& video,
                               std::string_view folder_name, std::string_view fallback_name, std::string_view referer,
                               std::stop_token stop);

// Streams `url` into <folder>/<file_name> through a ".part" file of its own
// that takes the final name only when complete; a non-empty file already
// there is reused without a request. Throws Error "download URL is empty",
// "download timed out after <N>s", the client's errors and the system's.
std::filesystem::path download_to_file(const MediaProcessor& processor, std::string_view url,
                                       std::string_view referer, std::string_view folder_name,
                                       std::string_view file_name, std::stop_token stop);

// A copy of the video record with its video stored as <folder>/video<ext>:
// "local_path" (and no "download_error") or "download_error", and
// "download_ms". Throws only Cancelled, when `stop` ends the transfer: the
// caller then drops the work.
nlohmann::json download_video(const MediaProcessor& processor, const nlohmann::json& video,
                              std::string_view folder_name, std::string_view fallback_name, std::string_view referer,
                              std::stop_token stop);

}  // namespace norva::media
