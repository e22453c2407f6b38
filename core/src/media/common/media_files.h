#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/asr.h"
#include "util/crypto.h"
#include "util/url.h"

// Naming and placing media files under a media folder, choosing which media
// addresses can be fetched, and writing outcomes into JSON records.
namespace norva::media {

// sanitize_name of `name` without underscores at either end; "media" when
// nothing is left.
std::string media_folder_name(std::string_view name);

// base/<folder>/<file>: the folder from media_folder_name(name), the file
// from the last component of `file_name` reduced to ASCII letters, digits,
// '-', '.' and '_' (others become '_') without '.', '_' or '-' at its ends
// ("asset.bin" when nothing is left). Creates the folder, not the file.
// Throws Error with the system's text.
std::filesystem::path media_asset_path(const std::filesystem::path& base, std::string_view name,
                                       std::string_view file_name);

// Writes `bytes` to base/<folder>/<folder>_<first 10 MD5 hex digits><extension>
// (".bin" for a blank extension) and returns that path. Throws Error with the
// system's text.
std::filesystem::path save_media_bytes(const std::filesystem::path& base, std::string_view bytes,
                                       std::string_view name, std::string_view extension);

// Creates or truncates `path` and writes `bytes` to it. Throws Error with the
// system's text.
void write_media_file(const std::filesystem::path& path, std::string_view bytes);

// The lower-cased extension of the address's last path component (cut at the
// first '?'), with its dot, when 1 to 8 bytes long; else `default_extension`.
std::string media_file_extension(std::string_view url, std::string_view default_extension);

// The trimmed text when it starts with "http://" or "https://" (case
// sensitive); nothing otherwise.
std::optional<std::string> is_downloadable_url(std::string_view text);

// True when `text` is an absolute URL whose path ends in ".m3u8" (ASCII case
// ignored).
bool is_hls_playlist_url(std::string_view text);

using MediaHostCheck = std::function<bool(const url::Url&)>;

// The first of "resolved_url", "url", the strings of "source_urls", of
// "backup_urls" and the "url" of each "candidates" element that parses, passes
// `host_check` and is no playlist; as stored (untrimmed).
std::optional<std::string> first_allowed_media_url(const nlohmann::json& media, const MediaHostCheck& host_check);

// The first of "resolved_url", "master_url", "url", the strings of
// "source_urls", of "backup_urls" and the "url" of each "candidates" element
// that is_downloadable_url accepts, trimmed; "" when none.
std::string best_media_url(const nlohmann::json& media);

// Stores `value` under `key` when `record` is an object; anything else is left alone.
void json_insert_value(nlohmann::json& record, std::string_view key, nlohmann::json value);
void json_object_insert_str(nlohmann::json& record, std::string_view key, std::string_view text);

// 32 lower-case hexadecimal digits of the MD5 digest.
using crypto::md5_hex;

// Trimmed; beyond 300 characters, the first 300 and "… (truncated)". One
// rule shared with the cloud services.
using cloud::truncate_text_300;

// The names some callers use for the operations above.
inline std::filesystem::path media_cache_path(const std::filesystem::path& base, std::string_view bytes,
                                              std::string_view name, std::string_view extension) {
  return save_media_bytes(base, bytes, name, extension);
}
inline std::filesystem::path media_item_path(const std::filesystem::path& base, std::string_view name,
                                             std::string_view file_name) {
  return media_asset_path(base, name, file_name);
}
inline std::optional<std::string> collect_media_url_candidates(const nlohmann::json& media,
                                                               const MediaHostCheck& host_check) {
  return first_allowed_media_url(media, host_check);
}

}  // namespace norva::media
