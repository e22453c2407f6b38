#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media/common/media_files.h"
#include "media/processor/media_processor.h"

// The media work of one Douyin video item: poster, video and audio downloads,
// poster OCR and transcription, stored in the item with a verdict.
namespace norva::media::image {

// The tool's switches: `download` is download_media or transcribe_audio.
struct DouyinMediaSwitches {
  bool download = false;
  bool download_media = false;
  bool ocr = false;
  bool transcribe_audio = false;
};

// The Douyin tools' own download and host check. `download` fetches one media
// address with the referer (none when empty), kind "video" or "image" and a
// byte limit, and throws Error with its refusal or failure.
struct DouyinMediaAccess {
  std::function<std::string(const MediaProcessor& processor, const std::string& url, const std::string& referer,
                            std::string_view kind, std::uint64_t byte_limit)>
      download;
  MediaHostCheck is_media_host;
};

inline constexpr std::uint64_t kDouyinPosterByteLimit = 20'971'520;
inline constexpr std::uint64_t kDouyinVideoByteLimit = 134'217'728;

// Enriches the item's entity.video and sets its "enrichment" verdict (with
// "ok" false and "reason" on failure). Never fails; an item without an
// entity object is left alone. Throws only Cancelled, leaving the item as it
// was.
void run_media_pipeline(nlohmann::json& item, const MediaProcessor& processor, const DouyinMediaSwitches& switches,
                        const DouyinMediaAccess& access, std::stop_token stop);

}  // namespace norva::media::image
