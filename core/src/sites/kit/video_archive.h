#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sites/archive_reader.h"

// The archive form Douyin and TikTok share: video cards (a search's, the
// feed's, an author's) and video details, their entries and their background
// video downloads.
namespace norva::sites::kit {

// Builders; each gives an entry object or nothing.
std::optional<nlohmann::json> video_card_entry(std::string_view site, const nlohmann::json& card);
std::optional<nlohmann::json> video_detail_entry(std::string_view site, const nlohmann::json& video,
                                                 const std::filesystem::path& run_dir);

std::optional<MediaDownloadJob> video_card_job(std::string_view site, const nlohmann::json& card);
// A video already saved inside the run directory has no job.
std::optional<MediaDownloadJob> video_detail_job(std::string_view site, const nlohmann::json& video,
                                                 const std::filesystem::path& run_dir);

// The readers of the shared tools: `search` (cards under `cards`),
// `videoCards` (a list of cards), `author_scan` (cards under
// `profile.video_cards`), `get_videos` (details under `videos`) and
// `videoDetail` (one detail).
std::map<std::string, ArchiveReader, std::less<>> video_archive_readers();

}  // namespace norva::sites::kit
