#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/ocr/ocr_image.h"

namespace norva::runtime {

class OnnxRuntime;
class OnnxSession;

struct OcrPoint {
  double x = 0;
  double y = 0;
};

// A text region: its four corners (top-left, top-right, bottom-right,
// bottom-left in reading direction) and the recognised text, absent when the
// recogniser was not confident enough.
struct OcrRegion {
  std::array<OcrPoint, 4> box;
  std::optional<std::string> text;
  float score = 0;
};

struct OcrPipelineSettings {
  std::string onnxruntime_library;
  std::string detection_model;
  std::string recognition_model;
  std::string dictionary;
  std::size_t image_batch_size = 1;
  std::size_t region_batch_size = 16;
};

// Text detection (a DB segmentation model), cropping of each rotated text
// region, text recognition (a CTC model) and decoding with the dictionary.
class OcrPipeline {
 public:
  // Loads the runtime and both models and checks that the recogniser's
  // classes match the dictionary. Throws Error.
  static std::unique_ptr<OcrPipeline> build(const OcrPipelineSettings& settings);
  ~OcrPipeline();

  // The text regions of one image, in reading order. Throws Error.
  std::vector<OcrRegion> predict(const RgbImage& image) const;

  // "name version" of the runtime layer.
  const std::string& runtime_description() const { return runtime_description_; }

 private:
  OcrPipeline() = default;
  std::vector<OcrRegion> detect(const RgbImage& image) const;
  void recognize(const RgbImage& image, std::vector<OcrRegion>& regions) const;

  std::shared_ptr<OnnxRuntime> runtime_;
  std::unique_ptr<OnnxSession> detector_;
  std::unique_ptr<OnnxSession> recognizer_;
  std::vector<std::string> characters_;  // class 1.. of the recogniser; class 0 is the CTC blank
  std::size_t region_batch_size_ = 16;
  std::string runtime_description_;
};

// Building blocks, exposed for their own tests.
namespace ocr_detail {

// The dictionary's lines (LF or CR LF), one character each, followed by the
// space, which the recogniser has as its last class.
std::vector<std::string> dictionary_characters(std::string_view dictionary);

// The smallest-area rectangle around the points, corners ordered as in
// OcrRegion::box.
std::array<OcrPoint, 4> min_area_rect(std::vector<OcrPoint> points);

// Orders regions top to bottom; regions on one line (tops within 10 pixels)
// left to right.
void sort_reading_order(std::vector<OcrRegion>& regions);

// Greedy CTC decoding of one sequence of class probabilities (steps x
// classes): the best class per step, repeats merged, blanks (class 0)
// dropped. Returns the text and the mean probability of the kept classes.
std::pair<std::string, float> ctc_decode(const float* probabilities, std::size_t steps, std::size_t classes,
                                         const std::vector<std::string>& characters);

}  // namespace ocr_detail

}  // namespace norva::runtime
