#include "media/ocr/ocr_pipeline.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>
#include <stb_image_resize.h>

#include "media/ocr/ocr_onnx.h"
#include "util/error.h"

namespace norva::runtime {
namespace {

// Detection: the longer side is scaled down to at most this many pixels, both
// sides rounded to a multiple of 32.
constexpr double kDetMaxSide = 960;
constexpr float kDetThreshold = 0.3f;   // probability that marks a text pixel
constexpr float kDetBoxScore = 0.6f;    // mean probability a region needs
constexpr double kUnclipRatio = 1.5;    // how far a shrunk text kernel is grown back
constexpr double kMinBoxSide = 3;
constexpr std::size_t kMaxCandidates = 1000;
// Recognition: crops are scaled to this height; a batch is at least this wide.
constexpr int kRecHeight = 48;
constexpr int kRecMinWidth = 320;
constexpr float kRecMinScore = 0.5f;  // less confident texts are dropped
constexpr std::array<float, 3> kDetMean = {0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> kDetStd = {0.229f, 0.224f, 0.225f};

double distance(const OcrPoint& a, const OcrPoint& b) { return std::hypot(a.x - b.x, a.y - b.y); }

double cross(const OcrPoint& o, const OcrPoint& a, const OcrPoint& b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

std::vector<OcrPoint> convex_hull(std::vector<OcrPoint> points) {
  std::sort(points.begin(), points.end(), [](const OcrPoint& a, const OcrPoint& b) {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
  });
  points.erase(std::unique(points.begin(), points.end(),
                           [](const OcrPoint& a, const OcrPoint& b) { return a.x == b.x && a.y == b.y; }),
               points.end());
  if (points.size() < 3) return points;
  std::vector<OcrPoint> hull(points.size() * 2);
  std::size_t k = 0;
  for (const OcrPoint& p : points) {
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], p) <= 0) --k;
    hull[k++] = p;
  }
  for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  hull.resize(k - 1);
  return hull;
}

// Orders four corners: of the two leftmost the upper is top-left; of the two
// rightmost the upper is top-right.
std::array<OcrPoint, 4> order_corners(std::array<OcrPoint, 4> p) {
  std::sort(p.begin(), p.end(), [](const OcrPoint& a, const OcrPoint& b) { return a.x < b.x; });
  OcrPoint tl = p[0], bl = p[1], tr = p[2], br = p[3];
  if (bl.y < tl.y) std::swap(tl, bl);
  if (br.y < tr.y) std::swap(tr, br);
  return {tl, tr, br, bl};
}

double short_side(const std::array<OcrPoint, 4>& box) {
  return std::min(distance(box[0], box[1]), distance(box[1], box[2]));
}

bool inside_convex(const std::array<OcrPoint, 4>& box, double x, double y) {
  bool negative = false, positive = false;
  for (std::size_t i = 0; i < 4; ++i) {
    double c = cross(box[i], box[(i + 1) % 4], OcrPoint{x, y});
    negative |= c < 0;
    positive |= c > 0;
  }
  return !(negative && positive);
}

// The mean probability inside the box.
float box_score(const std::vector<float>& map, int width, int height, const std::array<OcrPoint, 4>& box) {
  double min_x = box[0].x, max_x = box[0].x, min_y = box[0].y, max_y = box[0].y;
  for (const OcrPoint& p : box) {
    min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
  }
  int x0 = std::clamp(static_cast<int>(std::floor(min_x)), 0, width - 1);
  int x1 = std::clamp(static_cast<int>(std::ceil(max_x)), 0, width - 1);
  int y0 = std::clamp(static_cast<int>(std::floor(min_y)), 0, height - 1);
  int y1 = std::clamp(static_cast<int>(std::ceil(max_y)), 0, height - 1);
  double sum = 0;
  std::size_t count = 0;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      if (!inside_convex(box, x, y)) continue;
      sum += map[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
      ++count;
    }
  }
  return count == 0 ? 0.f : static_cast<float>(sum / static_cast<double>(count));
}

// Grows a rectangle on every side by area x ratio / perimeter, the offset that
// undoes the shrinking of text regions the detector was trained on.
std::array<OcrPoint, 4> unclip(const std::array<OcrPoint, 4>& box) {
  double w = distance(box[0], box[1]), h = distance(box[1], box[2]);
  if (w <= 0 || h <= 0) return box;
  double d = w * h * kUnclipRatio / (2 * (w + h));
  OcrPoint ux{(box[1].x - box[0].x) / w, (box[1].y - box[0].y) / w};
  OcrPoint uy{(box[3].x - box[0].x) / h, (box[3].y - box[0].y) / h};
  auto shift = [&](const OcrPoint& p, double sx, double sy) {
    return OcrPoint{p.x + ux.x * sx * d + uy.x * sy * d, p.y + ux.y * sx * d + uy.y * sy * d};
  };
  return order_corners({shift(box[0], -1, -1), shift(box[1], 1, -1), shift(box[2], 1, 1), shift(box[3], -1, 1)});
}

// Samples the box of `image` (bilinear, edges repeated) into `out` as a
// normalised BGR plane set of kRecHeight rows and `width` columns, starting at
// column 0 of a tensor row `stride` columns wide. Tall boxes are read turned a
// quarter counter-clockwise, as text running downwards is.
void sample_crop(const RgbImage& image, const std::array<OcrPoint, 4>& box, bool turned, int width, int stride,
                 float* out) {
  OcrPoint origin = box[0], ex = {box[1].x - box[0].x, box[1].y - box[0].y},
           ey = {box[3].x - box[0].x, box[3].y - box[0].y};
  if (turned) {
    origin = box[1];
    ex = {box[2].x - box[1].x, box[2].y - box[1].y};
    ey = {box[0].x - box[1].x, box[0].y - box[1].y};
  }
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  const std::size_t plane = static_cast<std::size_t>(kRecHeight) * static_cast<std::size_t>(stride);
  auto pixel = [&](int x, int y, int c) {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    return static_cast<float>(image.pixels[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 3 +
                                           static_cast<std::size_t>(c)]);
  };
  for (int oy = 0; oy < kRecHeight; ++oy) {
    double v = (oy + 0.5) / kRecHeight;
    for (int ox = 0; ox < width; ++ox) {
      double u = (ox + 0.5) / width;
      double sx = origin.x + ex.x * u + ey.x * v - 0.5;
      double sy = origin.y + ex.y * u + ey.y * v - 0.5;
      int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
      float fx = static_cast<float>(sx - x0), fy = static_cast<float>(sy - y0);
      for (int c = 0; c < 3; ++c) {
        int channel = 2 - c;  // the models were trained on BGR
        float top = pixel(x0, y0, channel) * (1 - fx) + pixel(x0 + 1, y0, channel) * fx;
        float bottom = pixel(x0, y0 + 1, channel) * (1 - fx) + pixel(x0 + 1, y0 + 1, channel) * fx;
        float value = top * (1 - fy) + bottom * fy;
        out[static_cast<std::size_t>(c) * plane + static_cast<std::size_t>(oy) * static_cast<std::size_t>(stride) +
            static_cast<std::size_t>(ox)] = (value / 255.f - 0.5f) / 0.5f;
      }
    }
  }
}

}  // namespace

namespace ocr_detail {

std::vector<std::string> dictionary_characters(std::string_view dictionary) {
  std::vector<std::string> characters;
  while (!dictionary.empty()) {
    std::size_t end = dictionary.find('\n');
    std::string_view line = dictionary.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    characters.emplace_back(line);
    if (end == std::string_view::npos) break;
    dictionary.remove_prefix(end + 1);
  }
  characters.emplace_back(" ");
  return characters;
}

std::array<OcrPoint, 4> min_area_rect(std::vector<OcrPoint> points) {
  std::vector<OcrPoint> hull = convex_hull(std::move(points));
  if (hull.empty()) return {};
  if (hull.size() == 1) return {hull[0], hull[0], hull[0], hull[0]};
  double best_area = -1;
  std::array<OcrPoint, 4> best{};
  for (std::size_t i = 0; i < hull.size(); ++i) {
    const OcrPoint& a = hull[i];
    const OcrPoint& b = hull[(i + 1) % hull.size()];
    double length = distance(a, b);
    if (length == 0) continue;
    OcrPoint u{(b.x - a.x) / length, (b.y - a.y) / length};
    OcrPoint n{-u.y, u.x};
    double min_u = 0, max_u = 0, min_n = 0, max_n = 0;
    for (const OcrPoint& p : hull) {
      double pu = (p.x - a.x) * u.x + (p.y - a.y) * u.y;
      double pn = (p.x - a.x) * n.x + (p.y - a.y) * n.y;
      min_u = std::min(min_u, pu), max_u = std::max(max_u, pu);
      min_n = std::min(min_n, pn), max_n = std::max(max_n, pn);
    }
    double area = (max_u - min_u) * (max_n - min_n);
    if (best_area >= 0 && area >= best_area) continue;
    best_area = area;
    auto corner = [&](double su, double sn) {
      return OcrPoint{a.x + u.x * su + n.x * sn, a.y + u.y * su + n.y * sn};
    };
    best = {corner(min_u, min_n), corner(max_u, min_n), corner(max_u, max_n), corner(min_u, max_n)};
  }
  return order_corners(best);
}

void sort_reading_order(std::vector<OcrRegion>& regions) {
  std::stable_sort(regions.begin(), regions.end(), [](const OcrRegion& a, const OcrRegion& b) {
    return a.box[0].y < b.box[0].y || (a.box[0].y == b.box[0].y && a.box[0].x < b.box[0].x);
  });
  for (std::size_t i = 0; i + 1 < regions.size(); ++i) {
    for (std::size_t j = i + 1; j-- > 0;) {
      if (std::abs(regions[j + 1].box[0].y - regions[j].box[0].y) < 10 &&
          regions[j + 1].box[0].x < regions[j].box[0].x) {
        std::swap(regions[j], regions[j + 1]);
      } else {
        break;
      }
    }
  }
}

std::pair<std::string, float> ctc_decode(const float* probabilities, std::size_t steps, std::size_t classes,
                                         const std::vector<std::string>& characters) {
  std::string text;
  double sum = 0;
  std::size_t kept = 0;
  std::size_t previous = 0;
  for (std::size_t t = 0; t < steps; ++t) {
    const float* row = probabilities + t * classes;
    std::size_t best = static_cast<std::size_t>(std::max_element(row, row + classes) - row);
    if (best != 0 && best != previous && best - 1 < characters.size()) {
      text += characters[best - 1];
      sum += row[best];
      ++kept;
    }
    previous = best;
  }
  return {std::move(text), kept == 0 ? 0.f : static_cast<float>(sum / static_cast<double>(kept))};
}

}  // namespace ocr_detail

OcrPipeline::~OcrPipeline() = default;

std::unique_ptr<OcrPipeline> OcrPipeline::build(const OcrPipelineSettings& settings) {
  std::unique_ptr<OcrPipeline> pipeline(new OcrPipeline());
  pipeline->runtime_ = OnnxRuntime::load(settings.onnxruntime_library);
  pipeline->runtime_description_ = fmt::format("dlopen C API {}", pipeline->runtime_->version());
  pipeline->region_batch_size_ = std::max<std::size_t>(settings.region_batch_size, 1);

  std::string dictionary;
  {
    std::FILE* file = std::fopen(settings.dictionary.c_str(), "rb");
    if (file == nullptr) throw Error(fmt::format("read dictionary {}", settings.dictionary));
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) dictionary.append(buffer, n);
    std::fclose(file);
  }
  pipeline->characters_ = ocr_detail::dictionary_characters(dictionary);
  pipeline->detector_ = pipeline->runtime_->open(settings.detection_model);
  pipeline->recognizer_ = pipeline->runtime_->open(settings.recognition_model);

  // A recogniser trained for another dictionary would decode every character
  // as a wrong one: its classes must be the blank, the dictionary and the space.
  FloatTensor probe{{1, 3, kRecHeight, kRecHeight},
                    std::vector<float>(3 * static_cast<std::size_t>(kRecHeight * kRecHeight), 0.f)};
  FloatTensor out = pipeline->recognizer_->run(std::move(probe));
  if (out.shape.size() != 3) throw Error("text recognition model does not output [batch, steps, classes]");
  auto classes = static_cast<std::size_t>(out.shape[2]);
  if (classes != pipeline->characters_.size() + 1) {
    throw Error(fmt::format("text recognition model has {} classes but the dictionary needs {}", classes,
                            pipeline->characters_.size() + 1));
  }
  return pipeline;
}

std::vector<OcrRegion> OcrPipeline::predict(const RgbImage& image) const {
  if (image.width == 0 || image.height == 0) return {};
  std::vector<OcrRegion> regions = detect(image);
  ocr_detail::sort_reading_order(regions);
  recognize(image, regions);
  return regions;
}

std::vector<OcrRegion> OcrPipeline::detect(const RgbImage& image) const {
  const double src_w = image.width, src_h = image.height;
  double ratio = std::max(src_w, src_h) > kDetMaxSide ? kDetMaxSide / std::max(src_w, src_h) : 1.0;
  int det_w = std::max(32, static_cast<int>(std::lround(src_w * ratio / 32)) * 32);
  int det_h = std::max(32, static_cast<int>(std::lround(src_h * ratio / 32)) * 32);

  std::vector<std::uint8_t> resized(static_cast<std::size_t>(det_w) * static_cast<std::size_t>(det_h) * 3);
  if (stbir_resize_uint8(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height), 0,
                         resized.data(), det_w, det_h, 0, 3) == 0) {
    throw Error("resize image for text detection");
  }
  const std::size_t plane = static_cast<std::size_t>(det_w) * static_cast<std::size_t>(det_h);
  FloatTensor input{{1, 3, det_h, det_w}, std::vector<float>(plane * 3)};
  for (std::size_t i = 0; i < plane; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      float value = resized[i * 3 + (2 - c)] / 255.f;  // BGR planes
      input.values[c * plane + i] = (value - kDetMean[c]) / kDetStd[c];
    }
  }
  FloatTensor output = detector_->run(std::move(input));
  if (output.shape.size() != 4 || output.shape[2] != det_h || output.shape[3] != det_w) {
    throw Error("text detection model returned an unexpected shape");
  }
  const std::vector<float>& map = output.values;

  // Connected text pixels (8-neighbourhood); each row's extremes bound the
  // component's outline well enough for its minimum-area rectangle.
  std::vector<std::uint8_t> seen(plane, 0);
  std::vector<OcrRegion> regions;
  std::vector<std::size_t> stack, pixels;
  std::vector<std::pair<int, int>> row_extent;
  const auto stride = static_cast<std::size_t>(det_w);
  for (std::size_t start = 0; start < plane && regions.size() < kMaxCandidates; ++start) {
    if (seen[start] != 0 || map[start] <= kDetThreshold) continue;
    seen[start] = 1;
    stack.assign(1, start);
    pixels.clear();
    while (!stack.empty()) {
      std::size_t at = stack.back();
      stack.pop_back();
      pixels.push_back(at);
      int x = static_cast<int>(at % stride), y = static_cast<int>(at / stride);
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= det_w || ny >= det_h) continue;
          std::size_t next = static_cast<std::size_t>(ny) * stride + static_cast<std::size_t>(nx);
          if (seen[next] != 0 || map[next] <= kDetThreshold) continue;
          seen[next] = 1;
          stack.push_back(next);
        }
      }
    }
    // The component is scanned from its first pixel in row order, so that
    // pixel is on its top row.
    const std::size_t top = start / stride;
    std::size_t bottom = top;
    for (std::size_t at : pixels) bottom = std::max(bottom, at / stride);
    row_extent.assign(bottom - top + 1, {det_w, -1});
    for (std::size_t at : pixels) {
      auto& extent = row_extent[at / stride - top];
      int x = static_cast<int>(at % stride);
      extent.first = std::min(extent.first, x);
      extent.second = std::max(extent.second, x);
    }
    std::vector<OcrPoint> outline;
    for (std::size_t r = 0; r < row_extent.size(); ++r) {
      const auto& extent = row_extent[r];
      if (extent.second < 0) continue;
      double y = static_cast<double>(top + r);
      outline.push_back({static_cast<double>(extent.first), y});
      outline.push_back({static_cast<double>(extent.second), y});
    }
    std::array<OcrPoint, 4> box = ocr_detail::min_area_rect(outline);
    if (short_side(box) < kMinBoxSide) continue;
    if (box_score(map, det_w, det_h, box) < kDetBoxScore) continue;
    box = unclip(box);
    if (short_side(box) < kMinBoxSide + 2) continue;
    OcrRegion region;
    for (std::size_t i = 0; i < 4; ++i) {
      region.box[i].x = std::clamp(std::round(box[i].x * src_w / det_w), 0.0, src_w);
      region.box[i].y = std::clamp(std::round(box[i].y * src_h / det_h), 0.0, src_h);
    }
    region.box = order_corners(region.box);
    if (distance(region.box[0], region.box[1]) <= 3 || distance(region.box[0], region.box[3]) <= 3) continue;
    regions.push_back(region);
  }
  return regions;
}

void OcrPipeline::recognize(const RgbImage& image, std::vector<OcrRegion>& regions) const {
  struct Crop {
    std::size_t region;
    bool turned;
    double ratio;  // width / height as read
  };
  std::vector<Crop> crops;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const auto& box = regions[i].box;
    double w = std::max(distance(box[0], box[1]), distance(box[2], box[3]));
    double h = std::max(distance(box[0], box[3]), distance(box[1], box[2]));
    if (w < 1 || h < 1) continue;
    bool turned = h / w >= 1.5;
    crops.push_back({i, turned, turned ? h / w : w / h});
  }
  // Similar shapes share a batch, so little of it is padding.
  std::stable_sort(crops.begin(), crops.end(), [](const Crop& a, const Crop& b) { return a.ratio < b.ratio; });
  for (std::size_t first = 0; first < crops.size(); first += region_batch_size_) {
    std::size_t count = std::min(region_batch_size_, crops.size() - first);
    double max_ratio = static_cast<double>(kRecMinWidth) / kRecHeight;
    for (std::size_t i = 0; i < count; ++i) max_ratio = std::max(max_ratio, crops[first + i].ratio);
    int batch_width = static_cast<int>(kRecHeight * max_ratio);
    const std::size_t item = 3 * static_cast<std::size_t>(kRecHeight) * static_cast<std::size_t>(batch_width);
    FloatTensor input{{static_cast<std::int64_t>(count), 3, kRecHeight, batch_width},
                      std::vector<float>(item * count, 0.f)};
    for (std::size_t i = 0; i < count; ++i) {
      const Crop& crop = crops[first + i];
      int width = std::min(batch_width, static_cast<int>(std::ceil(kRecHeight * crop.ratio)));
      sample_crop(image, regions[crop.region].box, crop.turned, std::max(width, 1), batch_width,
                  input.values.data() + i * item);
    }
    FloatTensor output = recognizer_->run(std::move(input));
    if (output.shape.size() != 3 || output.shape[0] != static_cast<std::int64_t>(count)) {
      throw Error("text recognition model returned an unexpected shape");
    }
    auto steps = static_cast<std::size_t>(output.shape[1]), classes = static_cast<std::size_t>(output.shape[2]);
    for (std::size_t i = 0; i < count; ++i) {
      auto [text, score] =
          ocr_detail::ctc_decode(output.values.data() + i * steps * classes, steps, classes, characters_);
      OcrRegion& region = regions[crops[first + i].region];
      region.score = score;
      if (score >= kRecMinScore) region.text = std::move(text);
    }
  }
}

}  // namespace norva::runtime
