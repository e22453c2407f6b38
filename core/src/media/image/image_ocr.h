#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/ocr/ocr_engine.h"

namespace norva::media::image {

// What image OCR needs of the media processor of a tool call: its OCR switch
// and its stage timings. `recognize_file` reads and recognises one image file,
// `recognize_batch` a batch of images in memory (the on-device engine unless
// replaced).
struct OcrMedia {
  bool ocr_enabled = true;
  std::function<void(std::string_view stage, std::chrono::nanoseconds elapsed)> record_stage;
  std::function<runtime::OcrBatchResult(const std::filesystem::path& path, std::uint64_t key)> recognize_file =
      [](const std::filesystem::path& path, std::uint64_t key) { return runtime::recognize_image_file(path, key); };
  std::function<runtime::OcrBatchResult(std::vector<runtime::OcrBatchItem> items)> recognize_batch =
      [](std::vector<runtime::OcrBatchItem> items) { return runtime::OcrEngine::recognize(std::move(items)); };
};

// Recognises one in-memory image on the calling thread. Throws Error "OCR is
// disabled" when the switch is off, or the engine's error text for the image.
std::string ocr_image_bytes(const OcrMedia& media, std::string_view bytes);

// Recognises every record with a non-empty `local_path` and no `ocr_text`,
// one after another, writing `ocr_text` (when the text is not blank) or
// `ocr_error`. Records one "ocr_predict" sample when anything was recognised.
// Returns the total prediction time.
std::chrono::nanoseconds ocr_image_records(const OcrMedia& media, std::vector<nlohmann::json>& images);

// Recognises the video record's `poster_local_path` unless `poster_ocr` is
// present, writing `poster_ocr` or `poster_ocr_error`.
std::chrono::nanoseconds ocr_video_poster(const OcrMedia& media, nlohmann::json& video);

enum class OcrPhase { Started, Finished };

struct OcrProgress {
  std::uint64_t note_number = 0;
  std::optional<std::string> note_label;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  OcrPhase phase = OcrPhase::Started;
};

// Sends without waiting; false when the receiving side is gone.
using OcrProgressSender = std::function<bool(const OcrProgress&)>;

struct NoteOcrTaskInput {
  OcrMedia media;
  std::vector<nlohmann::json> images;
  std::optional<nlohmann::json> video;
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<std::counting_semaphore<>> slots;
  OcrProgressSender progress;  // may be empty
  std::shared_ptr<std::atomic<std::uint64_t>> done;
  std::uint64_t total = 0;
  std::uint64_t note_number = 0;
  std::optional<std::string> note_label;
};

struct NoteOcrTaskOutput {
  std::vector<nlohmann::json> images;
  std::optional<nlohmann::json> video;
  std::uint64_t wait_ms = 0;
  std::uint64_t total_ms = 0;
  std::uint64_t predict_ms = 0;
};

void report_ocr_started(const NoteOcrTaskInput& input);
void report_ocr_finished(const NoteOcrTaskInput& input);

// The OCR of one note: waits for a slot, reports its start, recognises the
// images and the poster, reports its end. Blocking; never fails.
NoteOcrTaskOutput note_media_ocr_task(NoteOcrTaskInput input);

// Other names callers use.
inline std::string ocr_image_file(const OcrMedia& media, std::string_view bytes) {
  return ocr_image_bytes(media, bytes);
}
inline std::chrono::nanoseconds ocr_file_blocking(const OcrMedia& media, std::vector<nlohmann::json>& images) {
  return ocr_image_records(media, images);
}
inline std::chrono::nanoseconds ocr_poster_file(const OcrMedia& media, nlohmann::json& video) {
  return ocr_video_poster(media, video);
}

}  // namespace norva::media::image
