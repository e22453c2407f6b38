#include "media/image/image_enrichment.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <semaphore>
#include <set>
#include <thread>
#include <utility>

#include "media/background/background.h"
#include "media/common/media_files.h"
#include "media/audio/transcription.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/json_member.h"
#include "util/unicode.h"

namespace norva::media::image {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::string_view kMediaUnavailable = "media processor unavailable";
constexpr std::size_t kChunkSize = 4;
constexpr std::ptrdiff_t kDescribePermits = 4;
constexpr std::size_t kCoverDownloadsInFlight = 8;
constexpr std::size_t kPosterOcrChars = 800;
constexpr std::uint32_t kPosterTokens = 180;

void record_stage(const MediaProcessor& processor, std::string_view stage, Clock::duration elapsed) {
  if (processor.timings) record_stage_timing(*processor.timings, stage, elapsed);
}

bool has_key(const json& record, const char* key) { return record.is_object() && record.contains(key); }

bool blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

// One image of the note that made it through download and deduplication.
struct Entry {
  json record;
  std::string bytes;  // empty when the download failed
};

void describe_entries(const MediaProcessor& processor, std::vector<Entry>& entries, std::stop_token stop) {
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].bytes.empty() && !has_key(entries[i].record, "vision_description")) candidates.push_back(i);
  }
  if (candidates.empty()) return;
  const VisionMedia media = vision_media(processor);
  std::counting_semaphore<> permits(kDescribePermits);
  // Every chunk starts at once; the permits keep four in flight. The entries
  // are not touched until all chunks are back.
  std::vector<std::future<DescribedChunk>> chunks;
  for (std::size_t start = 0; start < candidates.size(); start += kChunkSize) {
    std::vector<std::size_t> positions(candidates.begin() + static_cast<std::ptrdiff_t>(start),
                                       candidates.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min(start + kChunkSize, candidates.size())));
    chunks.push_back(std::async(std::launch::async, [&media, &permits, &entries, stop,
                                                     positions = std::move(positions)]() mutable {
      std::vector<std::string_view> images;
      for (std::size_t position : positions) images.emplace_back(entries[position].bytes);
      return describe_image_chunk(media, permits, std::move(positions), images, stop);
    }));
  }
  std::vector<DescribedChunk> results;
  for (auto& chunk : chunks) results.push_back(chunk.get());
  for (const DescribedChunk& chunk : results) {
    if (const auto* error = std::get_if<std::string>(&chunk.outcome)) {
      for (std::size_t position : chunk.positions) json_insert_value(entries[position].record, "vision_error", *error);
      continue;
    }
    const auto& descriptions = std::get<std::vector<std::string>>(chunk.outcome);
    for (std::size_t i = 0; i < chunk.positions.size() && i < descriptions.size(); ++i) {
      if (!blank(descriptions[i])) {
        json_insert_value(entries[chunk.positions[i]].record, "vision_description", descriptions[i]);
      }
    }
  }
}

void enrich_images(const MediaProcessor& processor, const ImageBatchDriver& driver, XhsNote& note,
                   std::uint64_t max_images, std::stop_token stop) {
  if (note.images.empty()) {
    std::vector<std::string> addresses = driver.collect_carousel ? driver.collect_carousel(max_images, stop)
                                                                 : std::vector<std::string>{};
    if (addresses.size() > max_images) addresses.resize(static_cast<std::size_t>(max_images));
    note.images = carousel_image_records(addresses, 0);
    note.image_count = static_cast<std::int64_t>(note.images.size());
  }
  const std::size_t work_size = static_cast<std::size_t>(std::min<std::uint64_t>(max_images, note.images.size()));
  std::vector<json> work(note.images.begin(), note.images.begin() + static_cast<std::ptrdiff_t>(work_size));
  const std::string label = !note.note_id.empty() ? note.note_id : !note.title.empty() ? note.title : "xhs_note";
  if (work.empty()) {
    note.images.clear();
    note.image_count = 0;
    return;
  }

  const auto download_started = Clock::now();
  std::vector<std::future<TimedImageDownload>> downloads;
  for (const json& record : work) {
    downloads.push_back(std::async(std::launch::async, [&processor, &note, stop, url = norva::json::text(record, "url")] {
      return timed_image_download(url, note.url, processor, stop);
    }));
  }
  std::vector<TimedImageDownload> outcomes;
  for (auto& download : downloads) outcomes.push_back(download.get());
  record_stage(processor, "image_download_batch", Clock::now() - download_started);

  std::vector<Entry> entries;
  std::set<std::string> contents;
  for (std::size_t i = 0; i < work.size(); ++i) {
    const std::string address(unicode::trim_white_space(norva::json::text(work[i], "url")));
    if (address.empty()) continue;
    ImageDownload& outcome = outcomes[i].download;
    if (outcome.error) {
      json_insert_value(work[i], "download_error", *outcome.error);
      entries.push_back({std::move(work[i]), {}});
      continue;
    }
    if (outcome.bytes.empty()) continue;
    if (!contents.insert(crypto::md5_hex(outcome.bytes)).second) continue;  // same content as an earlier image
    try {
      const auto path =
          save_media_bytes(processor.media_dir, outcome.bytes, label, media_file_extension(address, ".jpg"));
      json_insert_value(work[i], "local_path", path.string());
    } catch (const Error& e) {
      json_insert_value(work[i], "save_error", e.what());
    }
    entries.push_back({std::move(work[i]), std::move(outcome.bytes)});
  }

  const auto enrich_started = Clock::now();
  if (processor.ocr) {
    const OcrMedia media = ocr_media(processor);
    for (Entry& entry : entries) {
      if (entry.bytes.empty() || has_key(entry.record, "ocr_text")) continue;
      try {
        std::string text = ocr_image_bytes(media, entry.bytes);
        if (!blank(text)) json_insert_value(entry.record, "ocr_text", std::move(text));
      } catch (const Error& e) {
        json_insert_value(entry.record, "ocr_error", e.what());
      }
    }
  }
  if (processor.vision) describe_entries(processor, entries, stop);
  record_stage(processor, "image_enrich_batch", Clock::now() - enrich_started);

  note.images.clear();
  for (Entry& entry : entries) note.images.push_back(std::move(entry.record));
  note.image_count = static_cast<std::int64_t>(note.images.size());
}

std::string folder_label(const XhsNote& note) {
  if (!blank(note.note_id)) return note.note_id;
  if (!blank(note.title)) return note.title;
  return "video";
}

void enrich_video(const MediaProcessor& processor, XhsNote& note, std::stop_token stop) {
  const auto started = Clock::now();
  json video = note.video.is_object() ? note.video : json::object();
  const std::string address = video.contains("resolved_url") ? norva::json::text(video, "resolved_url")
                                                             : norva::json::text(video, "url");
  const std::string poster = norva::json::text(video, "poster_url");
  const std::string label = folder_label(note);

  if (!poster.empty()) {
    std::optional<std::string> bytes;
    try {
      bytes = download_with_referer(processor, poster, note.url, kImageByteLimit, std::nullopt, stop);
    } catch (const Error& e) {
      video["poster_download_error"] = e.what();
    }
    if (bytes && !bytes->empty()) {
      try {
        const auto path = media_asset_path(processor.media_dir, label, "post.jpg");
        write_media_file(path, *bytes);
        video["poster_local_path"] = path.string();
      } catch (const Error& e) {
        video["poster_save_error"] = e.what();
      }
      if (processor.ocr) {
        try {
          video["poster_ocr"] = truncate_chars_marked(ocr_image_bytes(ocr_media(processor), *bytes), kPosterOcrChars);
        } catch (const Error& e) {
          video["poster_ocr_error"] = e.what();
        }
      }
      if (processor.vision) {
        try {
          video["poster_description"] = describe_image_with_vision(
              vision_media(processor), *bytes, std::string(kPosterPromptPrefix) + note.title, kPosterTokens, stop);
        } catch (const Error& e) {
          video["poster_vision_error"] = e.what();
        }
      }
    }
  }

  // A page-supplied address that is not http(s) would be read as a local path.
  const std::optional<std::string> source = is_downloadable_url(address);
  if (source && processor.transcribe) {
    video.erase("transcript_error");
    try {
      std::string transcript = transcribe_audio_source_timed(processor, *source, note.url, stop);
      if (!blank(transcript)) video["transcript"] = std::move(transcript);
    } catch (const Error& e) {
      video["transcript_error"] = e.what();
    }
  }
  record_stage(processor, "video_enrich_total", Clock::now() - started);
  note.video = std::move(video);
}

}  // namespace

void enrich_image_batch(const ImageBatchDriver& driver, XhsNote& note, std::uint64_t max_images,
                        std::stop_token stop) {
  if (!driver.media) {
    if (note.type == "video") {
      json_object_entry_insert(note.video, "media_error", kMediaUnavailable);
    } else {
      for (json& record : note.images) json_object_entry_insert(record, "media_error", kMediaUnavailable);
    }
    return;
  }
  if (note.type == "video") {
    enrich_video(*driver.media, note, std::move(stop));
  } else {
    enrich_images(*driver.media, driver, note, max_images, std::move(stop));
  }
}

std::chrono::nanoseconds ocr_cover_download_batch(std::vector<json>& cards, const std::string& referer,
                                                  const MediaProcessor& processor, std::stop_token stop) {
  if (cards.empty() || !processor.ocr) return {};
  std::vector<std::pair<std::size_t, std::string>> candidates;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const std::string cover(unicode::trim_white_space(norva::json::text(cards[i], "cover_url")));
    if (!cover.empty()) candidates.emplace_back(i, cover);
  }
  if (candidates.empty()) return {};

  const auto started = Clock::now();
  std::vector<CoverDownload> covers(candidates.size());
  std::atomic<std::size_t> next = 0;
  {
    std::vector<std::future<void>> workers;
    const std::size_t worker_count = std::min(kCoverDownloadsInFlight, candidates.size());
    for (std::size_t w = 0; w < worker_count; ++w) {
      workers.push_back(std::async(std::launch::async, [&, stop] {
        for (std::size_t i = next++; i < candidates.size(); i = next++) {
          covers[i] = cover_download_task(candidates[i].second, referer, processor, candidates[i].first, stop);
        }
      }));
    }
    for (auto& worker : workers) worker.get();
  }
  record_stage(processor, "ocr_cover_download_batch", Clock::now() - started);

  std::vector<runtime::OcrBatchItem> items;
  for (CoverDownload& cover : covers) {
    if (!cover.bytes.empty()) items.push_back({cover.position, std::move(cover.bytes)});
  }
  if (items.empty()) return {};
  runtime::OcrBatchResult result;
  try {
    // The job owns what it uses: a stop ends this wait while the job may still
    // be queued, and it runs after this frame is gone.
    result = spawn_blocking_media([media = ocr_media(processor), items = std::move(items)]() mutable {
      return media.recognize_batch(std::move(items));
    }, stop);
  } catch (const Error&) {
    return {};
  }
  record_stage(processor, "ocr_predict", result.predict_time);
  for (const runtime::OcrItemResult& item : result.items) {
    if (item.key >= cards.size()) continue;
    json& card = cards[static_cast<std::size_t>(item.key)];
    if (!item.ok()) {
      json_insert_value(card, "ocr_error", item.error);
    } else if (!blank(*item.text)) {
      json_insert_value(card, "ocr_text", *item.text);
    }
  }
  return result.predict_time;
}

std::vector<json> merge_image_downloads(std::vector<json> records, const std::vector<TimedImageDownload>& outcomes,
                                        const std::filesystem::path& media_dir, std::string_view label) {
  for (std::size_t i = 0; i < records.size() && i < outcomes.size(); ++i) {
    json& record = records[i];
    const TimedImageDownload& outcome = outcomes[i];
    json_insert_value(record, "download_ms", outcome.elapsed_ms);
    const std::string address(unicode::trim_white_space(norva::json::text(record, "url")));
    if (address.empty()) {
      json_insert_value(record, "download_error", "image URL is empty");
    } else if (outcome.download.error) {
      json_insert_value(record, "download_error", *outcome.download.error);
    } else if (outcome.download.bytes.empty()) {
      json_insert_value(record, "download_error", "download returned no bytes");
    } else {
      try {
        const auto path =
            save_media_bytes(media_dir, outcome.download.bytes, label, media_file_extension(address, ".jpg"));
        json_insert_value(record, "local_path", path.string());
      } catch (const Error& e) {
        json_insert_value(record, "save_error", e.what());
      }
    }
  }
  return records;
}

std::vector<json> carousel_image_records(const std::vector<std::string>& addresses, std::uint64_t start) {
  std::vector<json> records;
  records.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    records.push_back(json{{"index", start + i}, {"url", addresses[i]}});
  }
  return records;
}

}  // namespace norva::media::image
