#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/image/image_records.h"
#include "media/image/processor_media.h"
#include "media/processor/media_processor.h"

// Turning the media references of Xiaohongshu results into local facts: the
// images and the video of one note, the covers of a grid of note cards, and
// the records of the note extractor's own download pass.
namespace norva::media::image {

// How much of a Xiaohongshu publication or edit time is known.
enum class Precision { second, minute, hour, day, unknown };

// A note's publication or edit time, always in Beijing time ("Asia/Shanghai",
// UTC+8 without daylight saving). The Xiaohongshu driver reads and writes it.
struct PublicationTime {
  std::optional<std::string> at;    // RFC 3339; only for second, minute and hour
  std::optional<std::string> date;  // YYYY-MM-DD
  std::string timezone;
  Precision precision = Precision::unknown;
  std::string source;  // "page_state", "note_id", "date_bar" or "none"
  std::string label;   // the date bar as read, white space normalised
};

// A Xiaohongshu note's detail as read from the open note. The enrichment
// reads and rewrites its media; the Xiaohongshu driver (which names it
// xhs::XhsNote) reads it from and writes it to JSON.
struct XhsNote {
  std::string note_id;
  std::string url;   // the note page: the Referer of every download
  std::string type;  // "video" marks a video note
  std::string title;
  std::string author;
  std::string author_id;
  std::string author_url;
  std::string content;
  std::string content_source;  // "selector", "root_text" or ""
  std::vector<std::string> hashtags;
  std::string date;  // the date bar in its legacy form
  bool date_edited = false;
  std::optional<PublicationTime> published;
  std::optional<PublicationTime> edited;
  std::string location;
  std::string ip_location;
  std::string likes;  // the counters as displayed
  std::string favorites;
  std::string comments_count;
  std::int64_t image_count = 0;
  std::vector<nlohmann::json> images;
  nlohmann::json video = nlohmann::json::object();  // empty for a note without video
  std::optional<nlohmann::json> wait;  // the page-side wait of the note extractor
  std::optional<std::string> stale_warning;
};

// Reads up to `max_images` image addresses of the note open in the page.
// Throws Error when the page or its script can't be reached.
using CarouselImages = std::function<std::vector<std::string>(std::uint64_t max_images, std::stop_token stop)>;

// What the enrichment needs of the page driver of one tool call.
struct ImageBatchDriver {
  std::optional<MediaProcessor> media;  // absent when the call runs without media work
  CarouselImages collect_carousel;
};

// Enriches the note in place: an image note's images are downloaded, saved
// once per content, recognised and described, and replace `images`; a video
// note's poster is saved, recognised and described and its video transcribed.
// One item's failure is written into its record. Throws the carousel's Error
// (and Cancelled).
void enrich_image_batch(const ImageBatchDriver& driver, XhsNote& note, std::uint64_t max_images,
                        std::stop_token stop);

// Downloads the covers of the cards (at most 8 at once) and recognises them in
// one batch, writing `ocr_text` or `ocr_error` into each card. Returns the
// prediction time; zero when nothing was recognised.
std::chrono::nanoseconds ocr_cover_download_batch(std::vector<nlohmann::json>& cards, const std::string& referer,
                                                  const MediaProcessor& processor, std::stop_token stop);

// Each record with its download outcome: `download_ms`, then `local_path`
// (saved under the label's folder), `download_error` or `save_error`. Every
// record stays, in its place.
std::vector<nlohmann::json> merge_image_downloads(std::vector<nlohmann::json> records,
                                                  const std::vector<TimedImageDownload>& outcomes,
                                                  const std::filesystem::path& media_dir, std::string_view label);

// One record {"url", "index"} per address, the indexes counted from `start`.
std::vector<nlohmann::json> carousel_image_records(const std::vector<std::string>& addresses, std::uint64_t start);

// Other names callers use.
inline std::vector<std::string> collect_image_urls(const std::vector<nlohmann::json>& records) {
  return image_record_urls(records);
}
inline std::vector<nlohmann::json> write_image_download_results(std::vector<nlohmann::json> records,
                                                                const std::vector<TimedImageDownload>& outcomes,
                                                                const std::filesystem::path& media_dir,
                                                                std::string_view label) {
  return merge_image_downloads(std::move(records), outcomes, media_dir, label);
}

inline constexpr std::string_view kPosterPromptPrefix = "Describe the poster image for Xiaohongshu video: ";

}  // namespace norva::media::image
