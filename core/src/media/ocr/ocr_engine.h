#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/ocr/ocr_image.h"
#include "media/ocr/ocr_pipeline.h"
#include "util/error.h"

namespace norva::runtime {

// One image of a batch: the caller's key and the encoded file's bytes.
struct OcrBatchItem {
  std::uint64_t key = 0;
  std::string bytes;
};

// The outcome of one item: the recognised text (lines joined by "\n", empty
// when the image holds none) or an error text.
struct OcrItemResult {
  std::uint64_t key = 0;
  std::optional<std::string> text;
  std::string error;  // when text is absent

  bool ok() const { return text.has_value(); }
};

struct OcrBatchResult {
  std::vector<OcrItemResult> items;  // one per item, in item order
  std::chrono::nanoseconds predict_time{0};  // decoding and waiting excluded
};

// The file names of the engine's models in its cache folder, and the folder
// under the user's cache folder.
inline constexpr std::string_view kOcrDetModelFile = "ppocrv6_tiny_det.onnx";
inline constexpr std::string_view kOcrRecModelFile = "ppocrv6_tiny_rec.onnx";
inline constexpr std::string_view kOcrDictionaryFile = "ppocrv6_tiny_rec_dict.txt";
std::filesystem::path ocr_model_cache_dir(const std::filesystem::path& cache_root);

inline constexpr std::string_view kOcrRuntimeNotInstalled =
    "on-device OCR is not installed: ONNX Runtime (libonnxruntime.so.1) was not found beside the program";

// Where the engine is built from; the defaults are the user's cache folder
// and the ONNX Runtime library found beside the program (or in its build
// tree). Without a library the build fails with kOcrRuntimeNotInstalled.
struct OcrEngineSetup {
  std::optional<std::filesystem::path> cache_root;
  std::optional<std::string> onnxruntime_library;

  static OcrEngineSetup defaults();
};

// The process-wide on-device OCR engine: the pipeline, used by one batch at a
// time under the lock of the cell that holds it.
class OcrEngine {
 public:
  using Predictor = std::function<std::vector<OcrRegion>(const RgbImage&)>;

  explicit OcrEngine(Predictor predictor) : predictor_(std::move(predictor)) {}

  // Writes the models into the cache folder (only files that are absent or
  // of another size) and builds the pipeline. Throws Error.
  static std::unique_ptr<OcrEngine> build();
  static std::unique_ptr<OcrEngine> build(const OcrEngineSetup& setup);

  // Recognises a batch through the process-wide cell. Never fails as a whole.
  static OcrBatchResult recognize(std::vector<OcrBatchItem> items);

  // One item, decoded and predicted; adds the prediction time to `elapsed`.
  OcrItemResult recognize_item(const OcrBatchItem& item, std::chrono::nanoseconds& elapsed) const;
  // Runs one prediction of a decoded image.
  std::vector<OcrRegion> predict(const RgbImage& image) const { return predictor_(image); }

 private:
  Predictor predictor_;
};

// Holds the engine once built, or the text of its build failure, for good.
// All recognition through one cell is serialised by its lock, held for a
// whole batch.
class OcrEngineCell {
 public:
  using Builder = std::function<std::unique_ptr<OcrEngine>()>;
  explicit OcrEngineCell(Builder builder) : builder_(std::move(builder)) {}

  OcrBatchResult recognize(std::vector<OcrBatchItem> items);
  // Builds the engine if needed and runs one prediction of a white 32 x 32
  // image, so the first real batch does not pay for loading. Silent.
  void warm_up();

 private:
  // Builds on first use; returns the engine, or nullptr with failure_ set.
  OcrEngine* engine();

  Builder builder_;
  std::once_flag built_;
  std::unique_ptr<OcrEngine> engine_;
  std::string failure_;
  std::mutex lock_;
  bool poisoned_ = false;  // an exception escaped a batch while it held lock_
};

// The process-wide cell, built by OcrEngine::build().
OcrEngineCell& ocr_engine_cell();

void warm_up_ocr_engine();

// The description of the engine for run records. Builds nothing.
nlohmann::json ocr_engine_info();

// Every item's key with the error "ocr engine mutex poisoned".
std::vector<OcrItemResult> ocr_lock_poisoned(std::vector<OcrBatchItem> items);

Error ocr_image_too_large(std::uint32_t width, std::uint32_t height, std::uint64_t pixels);

// Recognises one image file as a batch of one item; an unreadable file gives
// an empty batch (no result). Blocking.
OcrBatchResult recognize_image_file(const std::filesystem::path& path, std::uint64_t key = 0);

// Recognises the centred `percent` (1..100, 0 counts as 1) of an image.
// Throws Error when the image can't be decoded or the recogniser fails.
// Blocking.
std::string ocr_png_center(std::string_view image_bytes, unsigned percent);
inline std::string ocr_center_crop(std::string_view image_bytes, unsigned percent) {
  return ocr_png_center(image_bytes, percent);
}

}  // namespace norva::runtime
