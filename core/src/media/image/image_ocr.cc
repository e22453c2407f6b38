#include "media/image/image_ocr.h"

#include <spdlog/spdlog.h>

#include "util/error.h"
#include "util/unicode.h"

namespace norva::media::image {
namespace {

constexpr std::string_view kOcrPredictStage = "ocr_predict";

// Writes a key of a record; a record that is not an object stays as it is.
void ocr_insert(nlohmann::json& record, const char* key, nlohmann::json value) {
  if (record.is_object()) record[key] = std::move(value);
}

const std::string* non_empty_string(const nlohmann::json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Runs one recognition; nothing when it ended abnormally.
std::optional<runtime::OcrBatchResult> recognize_file(const OcrMedia& media, const std::filesystem::path& path,
                                                      std::uint64_t key) {
  try {
    return media.recognize_file(path, key);
  } catch (const std::exception& e) {
    spdlog::warn("image OCR of {} ended abnormally: {}", path.string(), e.what());
    return std::nullopt;
  }
}

void record_stage(const OcrMedia& media, std::chrono::nanoseconds elapsed) {
  if (media.record_stage) media.record_stage(kOcrPredictStage, elapsed);
}

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string ocr_image_bytes(const OcrMedia& media, std::string_view bytes) {
  if (!media.ocr_enabled) throw Error("OCR is disabled");
  if (bytes.empty()) return "";
  std::vector<runtime::OcrBatchItem> items;
  items.push_back({0, std::string(bytes)});
  runtime::OcrBatchResult result = media.recognize_batch(std::move(items));
  if (result.items.empty()) return "";
  const runtime::OcrItemResult& last = result.items.back();
  if (!last.ok()) throw Error(last.error);
  return *last.text;
}

std::chrono::nanoseconds ocr_image_records(const OcrMedia& media, std::vector<nlohmann::json>& images) {
  if (images.empty() || !media.ocr_enabled) return {};
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> jobs;
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (images[i].is_object() && images[i].contains("ocr_text")) continue;
    if (const std::string* path = non_empty_string(images[i], "local_path")) jobs.emplace_back(i, *path);
  }
  if (jobs.empty()) return {};
  std::chrono::nanoseconds total{0};
  for (const auto& [position, path] : jobs) {
    std::optional<runtime::OcrBatchResult> result = recognize_file(media, path, position);
    if (!result) continue;
    total += result->predict_time;
    for (const runtime::OcrItemResult& item : result->items) {
      if (item.key >= images.size()) continue;
      nlohmann::json& record = images[static_cast<std::size_t>(item.key)];
      if (!item.ok()) {
        ocr_insert(record, "ocr_error", item.error);
      } else if (!unicode::trim_white_space(*item.text).empty()) {
        ocr_insert(record, "ocr_text", *item.text);
      }
    }
  }
  record_stage(media, total);
  return total;
}

std::chrono::nanoseconds ocr_video_poster(const OcrMedia& media, nlohmann::json& video) {
  if (!media.ocr_enabled) return {};
  if (video.is_object() && video.contains("poster_ocr")) return {};
  const std::string* path = non_empty_string(video, "poster_local_path");
  if (path == nullptr) return {};
  std::optional<runtime::OcrBatchResult> result = recognize_file(media, *path, 0);
  if (!result) return {};
  record_stage(media, result->predict_time);
  if (!result->items.empty()) {
    const runtime::OcrItemResult& last = result->items.back();
    if (!last.ok()) {
      ocr_insert(video, "poster_ocr_error", last.error);
    } else if (!unicode::trim_white_space(*last.text).empty()) {
      ocr_insert(video, "poster_ocr", *last.text);
    }
  }
  return result->predict_time;
}

void report_ocr_started(const NoteOcrTaskInput& input) {
  if (!input.progress) return;
  input.progress(OcrProgress{input.note_number, input.note_label, input.done ? input.done->load() : 0, input.total,
                             OcrPhase::Started});
}

void report_ocr_finished(const NoteOcrTaskInput& input) {
  std::uint64_t done = input.done ? input.done->fetch_add(1) + 1 : 1;
  if (!input.progress) return;
  input.progress(OcrProgress{input.note_number, input.note_label, done, input.total, OcrPhase::Finished});
}

NoteOcrTaskOutput note_media_ocr_task(NoteOcrTaskInput input) {
  if (input.slots) input.slots->acquire();
  struct Release {
    std::counting_semaphore<>* slots;
    ~Release() {
      if (slots != nullptr) slots->release();
    }
  } release{input.slots.get()};

  report_ocr_started(input);
  NoteOcrTaskOutput output;
  output.wait_ms = whole_ms(std::chrono::steady_clock::now() - input.start);
  std::chrono::nanoseconds predicted = ocr_image_records(input.media, input.images);
  if (input.video) predicted += ocr_video_poster(input.media, *input.video);
  output.total_ms = whole_ms(std::chrono::steady_clock::now() - input.start);
  report_ocr_finished(input);
  output.predict_ms = whole_ms(predicted);
  output.images = std::move(input.images);
  output.video = std::move(input.video);
  return output;
}

}  // namespace norva::media::image
