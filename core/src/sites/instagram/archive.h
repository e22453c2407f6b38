#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/tools/tool_context.h"
#include "cdp/page_session.h"
#include "sites/archive_reader.h"

// How Instagram's results enter the archives: grid and search items (their
// videos saved in the background) and one post read in full (its videos saved
// during the call, through the page).
namespace norva::sites::instagram {

std::optional<nlohmann::json> instagram_item_entry(const nlohmann::json& item, const std::filesystem::path& run_dir);
std::optional<nlohmann::json> instagram_post_entry(const nlohmann::json& result,
                                                   const std::filesystem::path& run_dir);
std::optional<MediaDownloadJob> instagram_item_job(const nlohmann::json& item);
std::optional<MediaDownloadJob> instagram_post_jobs(const nlohmann::json& result,
                                                    const std::filesystem::path& run_dir);

// Throws "unexpected Instagram video content type: <type>" or "downloaded
// Instagram video is not an MP4 container" (or the read error).
void verify_instagram_video_file(const std::filesystem::path& path, std::string_view content_type);

// Downloads every video of a post through the page into
// artifacts/instagram/NNN_instagram_<code>_video_<n>.mp4 and writes the
// outcome into the result's media items (`local_path` and `downloaded`, or
// `download_error`). Never fails but for a stop.
void save_instagram_post_media(const cdp::PageSession& session, const agent::ToolContext& context,
                               nlohmann::json& result);

// The readers of `profilePosts` and `searchResults` (lists of items) and
// `postDetail` (one post).
std::map<std::string, ArchiveReader, std::less<>> instagram_archive_readers();

}  // namespace norva::sites::instagram
