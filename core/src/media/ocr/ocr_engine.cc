#include "media/ocr/ocr_engine.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "media/ocr/ocr_onnx.h"
#include "platform/home.h"
#include "platform/machine_info.h"
#include "util/fs.h"
#include "util/unicode.h"

namespace norva::runtime {

// The models, embedded at build time.
extern const std::string_view kOcrDetModel;
extern const std::string_view kOcrRecModel;
extern const std::string_view kOcrDictionary;

namespace {

constexpr std::size_t kImageBatchSize = 1;
constexpr std::size_t kRegionBatchSize = 16;
constexpr std::size_t kMaxImageFileBytes = std::size_t{512} << 20;

// Writes one model file unless a file of the blob's size is already there.
// The file is replaced whole, so another copy of the application loading it at
// the same moment sees the old file or the new one, never a torn one.
std::filesystem::path write_ocr_model_file(const std::filesystem::path& dir, std::string_view name,
                                           std::string_view blob) {
  std::filesystem::path path = dir / name;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size == blob.size()) return path;
  try {
    fs::write_file_atomic(path, blob);
  } catch (Error& e) {
    e.add_context(fmt::format("write ocr asset {}", path.string()));
    throw;
  }
  return path;
}

std::string join_region_texts(const std::vector<OcrRegion>& regions) {
  std::string text;
  for (const OcrRegion& region : regions) {
    if (!region.text) continue;
    std::string_view line = unicode::trim_white_space(*region.text);
    if (line.empty()) continue;
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace

std::filesystem::path ocr_model_cache_dir(const std::filesystem::path& cache_root) {
  return cache_root / "norva" / "ocr" / "ppocrv6-tiny-v1";
}

OcrEngineSetup OcrEngineSetup::defaults() {
  return OcrEngineSetup{platform::cache_dir(), OnnxRuntime::default_library_path()};
}

std::unique_ptr<OcrEngine> OcrEngine::build() { return build(OcrEngineSetup::defaults()); }

std::unique_ptr<OcrEngine> OcrEngine::build(const OcrEngineSetup& setup) {
  if (!setup.cache_root) throw Error("no user cache dir available");
  if (!setup.onnxruntime_library) throw Error(std::string(kOcrRuntimeNotInstalled));
  std::filesystem::path dir = ocr_model_cache_dir(*setup.cache_root);
  std::error_code ec;
  fs::create_folders(dir, ec);
  if (ec) throw Error(ec.message()).add_context(fmt::format("create ocr model cache dir {}", dir.string()));
  auto det = write_ocr_model_file(dir, kOcrDetModelFile, kOcrDetModel);
  auto rec = write_ocr_model_file(dir, kOcrRecModelFile, kOcrRecModel);
  auto dict = write_ocr_model_file(dir, kOcrDictionaryFile, kOcrDictionary);

  OcrPipelineSettings settings{*setup.onnxruntime_library, det.string(), rec.string(), dict.string(),
                               kImageBatchSize, kRegionBatchSize};
  std::shared_ptr<OcrPipeline> pipeline;
  try {
    pipeline = OcrPipeline::build(settings);
  } catch (Error& e) {
    e.add_context("build PP-OCRv6 OCR pipeline");
    throw;
  }
  return std::make_unique<OcrEngine>([pipeline](const RgbImage& image) { return pipeline->predict(image); });
}

OcrItemResult OcrEngine::recognize_item(const OcrBatchItem& item, std::chrono::nanoseconds& elapsed) const {
  OcrItemResult result{item.key, std::nullopt, {}};
  RgbImage image;
  try {
    image = decode_ocr_image(item.bytes);
  } catch (const Error& e) {
    result.error = fmt::format("image decode failed: {}", e.what());
    return result;
  }
  std::vector<OcrRegion> regions;
  auto started = std::chrono::steady_clock::now();
  try {
    regions = predict(image);
  } catch (const Error& e) {
    elapsed += std::chrono::steady_clock::now() - started;
    result.error = fmt::format("ocr predict failed: {}", e.what());
    return result;
  }
  elapsed += std::chrono::steady_clock::now() - started;
  result.text = join_region_texts(regions);
  return result;
}

OcrBatchResult OcrEngine::recognize(std::vector<OcrBatchItem> items) {
  return ocr_engine_cell().recognize(std::move(items));
}

OcrEngine* OcrEngineCell::engine() {
  std::call_once(built_, [this] {
    try {
      engine_ = builder_();
    } catch (const std::exception& e) {
      failure_ = e.what();
      spdlog::warn("on-device OCR is unavailable: {}", failure_);
    }
  });
  return engine_.get();
}

OcrBatchResult OcrEngineCell::recognize(std::vector<OcrBatchItem> items) {
  OcrBatchResult result;
  if (items.empty()) return result;
  OcrEngine* built = engine();
  if (built == nullptr) {
    for (const OcrBatchItem& item : items) result.items.push_back({item.key, std::nullopt, failure_});
    return result;
  }
  std::lock_guard hold(lock_);
  if (poisoned_) {
    result.items = ocr_lock_poisoned(std::move(items));
    return result;
  }
  try {
    for (const OcrBatchItem& item : items) result.items.push_back(built->recognize_item(item, result.predict_time));
  } catch (...) {
    // Anything but a per-item error leaves the engine in an unknown state.
    poisoned_ = true;
    throw;
  }
  return result;
}

void OcrEngineCell::warm_up() {
  OcrEngine* built = engine();
  if (built == nullptr) return;
  std::lock_guard hold(lock_);
  if (poisoned_) return;
  RgbImage white{32, 32, std::vector<std::uint8_t>(32 * 32 * 3, 255)};
  try {
    built->predict(white);
  } catch (const Error&) {
    // The outcome is not needed, only the loading.
  } catch (...) {
    // Anything else leaves the engine in an unknown state, as in a batch; the
    // warm-up runs detached with nobody to tell, so it stays silent.
    poisoned_ = true;
  }
}

OcrEngineCell& ocr_engine_cell() {
  static OcrEngineCell cell([] { return OcrEngine::build(); });
  return cell;
}

void warm_up_ocr_engine() { ocr_engine_cell().warm_up(); }

nlohmann::json ocr_engine_info() {
  const platform::MachineInfo& machine = platform::machine_info();
  nlohmann::json machine_json = {
      {"os", machine.os_type},
      {"arch", machine.arch},
      {"cpu_model", machine.cpu_model},
      {"cpu_count", machine.cpu_count ? nlohmann::json(*machine.cpu_count) : nlohmann::json(nullptr)},
      {"memory_total_mb", machine.memory_total_mb ? nlohmann::json(*machine.memory_total_mb) : nlohmann::json(nullptr)},
  };
  return nlohmann::json{
      {"model", "PP-OCRv4 mobile (det+rec, ONNX)"},
      {"runtime", "onnxruntime (norva dlopen C API 24)"},
      {"execution_provider", "cpu"},
      {"image_batch_size", kImageBatchSize},
      {"region_batch_size", kRegionBatchSize},
      {"max_image_pixels", kOcrMaxImagePixels},
      {"max_decode_alloc_bytes", kOcrMaxDecodeAllocBytes},
      {"build", "release"},
      {"machine", std::move(machine_json)},
  };
}

std::vector<OcrItemResult> ocr_lock_poisoned(std::vector<OcrBatchItem> items) {
  std::vector<OcrItemResult> results;
  results.reserve(items.size());
  for (const OcrBatchItem& item : items) results.push_back({item.key, std::nullopt, "ocr engine mutex poisoned"});
  items.clear();
  return results;
}

Error ocr_image_too_large(std::uint32_t width, std::uint32_t height, std::uint64_t pixels) {
  return Error(ocr_image_too_large_text(width, height, pixels));
}

OcrBatchResult recognize_image_file(const std::filesystem::path& path, std::uint64_t key) {
  std::vector<OcrBatchItem> items;
  try {
    items.push_back({key, fs::read_file(path, kMaxImageFileBytes)});
  } catch (const Error&) {
    // An unreadable file gives no result at all.
  }
  return OcrEngine::recognize(std::move(items));
}

std::string ocr_png_center(std::string_view image_bytes, unsigned percent) {
  percent = std::clamp(percent, 1u, 100u);
  RgbImage image = decode_ocr_image(image_bytes);
  std::uint64_t width = std::max<std::uint32_t>(image.width, 1), height = std::max<std::uint32_t>(image.height, 1);
  std::uint64_t cut_w = std::max<std::uint64_t>(1, percent * width / 100);
  std::uint64_t cut_h = std::max<std::uint64_t>(1, percent * height / 100);
  std::uint64_t left = (width - cut_w) / 2, top = (height - cut_h) / 2;
  RgbImage cut{static_cast<std::uint32_t>(cut_w), static_cast<std::uint32_t>(cut_h),
               std::vector<std::uint8_t>(cut_w * cut_h * 3, 0)};
  for (std::uint64_t y = 0; y < cut_h && top + y < image.height; ++y) {
    std::uint64_t columns = std::min<std::uint64_t>(cut_w, image.width - std::min<std::uint64_t>(left, image.width));
    std::memcpy(&cut.pixels[y * cut_w * 3], &image.pixels[((top + y) * image.width + left) * 3], columns * 3);
  }
  std::vector<OcrBatchItem> items;
  items.push_back({0, encode_png(cut)});
  OcrBatchResult result = OcrEngine::recognize(std::move(items));
  if (result.items.empty()) return "";
  if (!result.items.front().ok()) throw Error(result.items.front().error);
  return *result.items.front().text;
}

}  // namespace norva::runtime
